#include "server/players/player_lists.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "core/codec/read.hpp"
#include "core/log.hpp"
#include "platform/bounded_read.hpp"

namespace hq::server::players {
namespace {

// The file's text, when it is a regular file of at most kListMaxBytes (opened
// without following a link and without waiting on a FIFO).
std::optional<std::string> read_list_file(const std::filesystem::path& path) {
  auto read = platform::read_head(path.parent_path(), path.filename(), kListMaxBytes);
  if (!read.ok()) return std::nullopt;
  if (!read.whole()) {
    log::get(log::kServerManager)
        .warn("a player list file is larger than 8 MiB and is read as empty", {{"file", path.string()}});
    return std::nullopt;
  }
  return std::move(read.bytes);
}

core::Task<std::vector<std::string>> read_names(std::filesystem::path path) {
  auto work = [path = std::move(path)] { return read_list_file(path); };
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
  // The game's JSON reader skips a byte-order mark before the text (Notepad
  // and PowerShell write one).
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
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
