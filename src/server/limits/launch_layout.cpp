/*
 * Reads, checks and writes a server folder's launch layout file, and lists and checks the files a
 * layout names. Reading takes at most 64 KiB, parses the bytes through the codec, and then
 * requires every named path to be plain and relative. Writing applies the same name check, writes
 * a temporary file and renames it over the target. launch_files feeds both the name check and the
 * presence check. Both checks therefore see only the jar for server_jar and launcher_jar, and only
 * the list for argument_files.
 */
#include "server/limits/launch_layout.hpp"

#include "core/codec/read.hpp"
#include "core/codec/write.hpp"
#include "core/http/os_error.hpp"
#include "core/reserved_names.hpp"
#include "platform/bounded_read.hpp"

#include <unistd.h>

#include <fstream>
#include <system_error>

namespace hq::server::launch {
namespace {

namespace fs = std::filesystem;

// A layout names a few files; anything near this size is not one.
constexpr std::size_t kLayoutMaxBytes = std::size_t{64} << 10;

// A plain relative path that cannot leave the folder: no root, no "..", no
// empty or "." component.
bool stays_inside(std::string_view name) {
  const fs::path path(name);
  // Absolute paths such as "/opt/x" have a root and are refused.
  if (name.empty() || path.has_root_path()) return false;
  for (const auto& part : path) {
    // A trailing separator, as in "libraries/", yields an empty last part and is refused. "a/../b"
    // is refused for its "..".
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

core::Status check_names(const LaunchLayout& layout) {
  const auto names = launch_files(layout);
  // This catches an argument_files layout with an empty list. An empty jar name yields [""], which
  // stays_inside refuses.
  if (names.empty()) return core::Error(std::string(kLayoutFileName) + " names no file to start");
  for (const auto& name : names) {
    if (!stays_inside(name)) {
      return core::Error(std::string(kLayoutFileName) + " names a file outside the server folder: " + name);
    }
  }
  return core::success();
}

}  // namespace

std::vector<std::string> launch_files(const LaunchLayout& layout) {
  if (layout.kind == LaunchKind::argument_files) return layout.files;
  return {layout.jar};
}

core::Result<LaunchLayout> read_launch_layout(const fs::path& server_dir) {
  const std::string file(kLayoutFileName);
  auto read = platform::read_head(server_dir, file, kLayoutMaxBytes);
  switch (read.fault) {
    case platform::ReadFault::none: break;
    // An absent file is not an error: it means the default server.jar layout.
    case platform::ReadFault::missing: return LaunchLayout{};
    case platform::ReadFault::not_regular:
      return core::Error(file + " in the server folder is not a regular file (a link, a folder or a special file); "
                                "remove it, or create the server again");
    case platform::ReadFault::failed: return core::wrap(file + " cannot be read", core::os_error(read.error));
  }
  // Not whole means the file held more than the cap, so only a truncated head was read.
  if (!read.whole()) {
    return core::Error(file + " is larger than " + std::to_string(kLayoutMaxBytes / 1024) +
                       " KiB, too large for a launch layout; remove it, or create the server again");
  }
  auto layout = codec::read<LaunchLayout>(read.bytes);
  if (!layout) return core::Error(file + " cannot be read: " + layout.error().message);
  // Names are checked after parsing, so a hand-edited file cannot point outside the folder.
  if (auto named = check_names(*layout); !named) return named.error();
  return std::move(layout).value();
}

core::Status write_launch_layout(const fs::path& server_dir, const LaunchLayout& layout) {
  if (auto named = check_names(layout); !named) return named;
  const fs::path target = server_dir / kLayoutFileName;
  // The temporary file sits in the same folder, so the rename stays on one filesystem and replaces
  // the target in one step.
  const fs::path temp = server_dir / core::reserved::make(core::reserved::kind::kWrite);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << codec::write_pretty(layout);
    out.close();
    // The check comes after close, so a failed final flush also counts as a failed write.
    if (!out) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      return core::Error("could not write " + std::string(kLayoutFileName));
    }
  }
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    // Removing the temporary file on failure leaves the folder as it was, with any old layout file
    // untouched.
    fs::remove(temp, ignored);
    return core::os_error(ec);
  }
  return core::success();
}

core::Status check_launch_files(const fs::path& server_dir, const LaunchLayout& layout) {
  for (const auto& name : launch_files(layout)) {
    std::error_code ec;
    // An error while checking counts the same as a missing file.
    if (!fs::is_regular_file(server_dir / name, ec)) return core::Error(name + " is missing from the server folder");
  }
  return core::success();
}

}  // namespace hq::server::launch
