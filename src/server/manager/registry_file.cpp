/*
 * Loads the servers folder's registry file. A missing path or one that is not a regular file gives
 * an empty outcome. A file that reads and parses has its entries settled: legacy folders are
 * renamed to id folders and the run-time fields are reset. A file that fails to open or parse is
 * renamed aside under a UTC-stamped name, and the outcome is empty and marked unreadable.
 */
#include "server/manager/registry_file.hpp"

#include "core/codec/codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

namespace hq::server::registry {
namespace fs = std::filesystem;

namespace {

bool exists_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}


// Moves an unreadable registry aside under a name that is not taken yet.
std::optional<fs::path> move_aside(const fs::path& file) {
  const std::string base = file.string() + ".unreadable-" + utc_stamp();
  // Tries the bare base name, then base-1 through base-99, and gives up with none once all 100
  // names are taken. symlink_status does not follow links, so even a dangling link at a candidate
  // name makes that name count as taken.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = attempt == 0 ? fs::path(base) : fs::path(fmt::format("{}-{}", base, attempt));
    std::error_code ec;
    if (fs::exists(fs::symlink_status(candidate, ec))) continue;
    fs::rename(file, candidate, ec);
    if (!ec) return candidate;
    // A failed rename ends the search at once instead of trying the next name, and the file stays
    // where it was.
    return std::nullopt;
  }
  return std::nullopt;
}


}  // namespace

std::optional<fs::path> legacy_folder(const fs::path& servers_dir, std::string_view name) {
  std::string folder(name);
  // Example: "My World" becomes "My_World", giving servers_dir/My_World.
  std::replace(folder.begin(), folder.end(), ' ', '_');
  if (folder.empty() || folder == ".") return std::nullopt;
  const fs::path relative(folder);
  if (relative.has_root_path()) return std::nullopt;
  // A drive letter ("C:...") names another volume where the registry came from.
  if (folder.size() >= 2 && folder[1] == ':' && std::isalpha(static_cast<unsigned char>(folder[0])) != 0) {
    return std::nullopt;
  }
  // Any ".." component refuses the name, even "a/../b", which would normalize back inside the
  // folder.
  for (const auto& part : relative) {
    if (part == "..") return std::nullopt;
  }
  // Only "." components would leave the servers folder itself.
  if (relative.lexically_normal() == "." || relative.lexically_normal().empty()) return std::nullopt;
  return servers_dir / relative;
}

void settle_loaded_entries(const fs::path& servers_dir, Entries& entries) {
  for (auto& [key, server] : entries) {
    const fs::path id_folder = servers_dir / server.id.to_string();
    if (auto legacy = legacy_folder(servers_dir, server.config.name)) {
      if (!exists_following_links(id_folder) && exists_following_links(*legacy) &&
          id_folder.lexically_normal() != legacy->lexically_normal()) {
        std::error_code ignored;
        // A failed rename is ignored, and the entry still points at the id folder below.
        fs::rename(*legacy, id_folder, ignored);
      }
    }
    server.dir = id_folder;
    server.status = ServerStatus::offline;
    server.player_count = 0;
    server.online_players.clear();
    server.cpu_percent = 0.0F;
    server.ram_used_mb = 0;
  }
}

LoadOutcome load(const fs::path& servers_dir) {
  LoadOutcome outcome;
  const fs::path file = servers_dir / kFileName;
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (ec || !fs::is_regular_file(status)) return outcome;  // missing, or not a file: nothing to protect

  std::ifstream in(file, std::ios::binary);
  std::string text;
  if (in) text.assign(std::istreambuf_iterator<char>(in), {});
  // Only a failed stream that did not reach end of file counts as a read failure, such as one that
  // never opened; its empty text is not parsed.
  if (!in && !in.eof()) {
    outcome.reason = "the file could not be read";
  } else {
    auto parsed = codec::read<Entries>(text);
    if (parsed) {
      outcome.entries = std::move(parsed).value();
      settle_loaded_entries(servers_dir, outcome.entries);
      return outcome;
    }
    outcome.reason = parsed.error().message;
  }
  // Both failure paths reach here, so an unopenable file is moved aside just like one that does
  // not parse.
  outcome.unreadable = true;
  outcome.set_aside = move_aside(file);
  return outcome;
}

}  // namespace hq::server::registry
