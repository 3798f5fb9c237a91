#include "server/players/player_lists.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

#include "core/codec/read.hpp"

namespace hq::server::players {
namespace {

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

core::Task<std::vector<std::string>> read_names(std::filesystem::path path) {
  auto work = [path = std::move(path)] { return read_whole(path); };
  const auto text = co_await core::spawn_blocking(work);
  if (!text) co_return std::vector<std::string>{};
  co_return parse_player_list(*text);
}

}  // namespace

// A plain function in front of the coroutine: a temporary path handed straight
// into a coroutine by value is destroyed twice by g++ 12.
core::Task<std::vector<std::string>> read_player_list(std::filesystem::path path) { return read_names(std::move(path)); }

std::string_view list_file_name(ListKind kind, Edition edition) noexcept {
  switch (kind) {
    case ListKind::operators:
      return "ops.json";
    case ListKind::banned:
      return "banned-players.json";
    case ListKind::allow_list:
      break;
  }
  return edition == Edition::bedrock ? "allowlist.json" : "whitelist.json";
}

std::vector<std::string> parse_player_list(std::string_view text) {
  auto entries = codec::read<std::vector<NamedEntry>>(text);
  if (!entries) return {};
  return player_names(std::move(entries).value());
}

std::vector<std::string> player_names(std::vector<NamedEntry> entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (auto& entry : entries) names.push_back(std::move(entry.name));
  return names;
}

std::vector<KnownPlayer> offline_players(const std::vector<KnownPlayer>& known,
                                         const std::vector<std::string>& online) {
  std::vector<KnownPlayer> offline;
  std::copy_if(known.begin(), known.end(), std::back_inserter(offline), [&](const KnownPlayer& player) {
    return std::find(online.begin(), online.end(), player.name) == online.end();
  });
  return offline;
}

void remove_name(std::vector<std::string>& names, std::string_view name) { std::erase(names, name); }

}  // namespace hq::server::players
