#include "server/limits/launch_layout.hpp"

#include "core/codec/read.hpp"
#include "core/codec/write.hpp"
#include "core/http/os_error.hpp"
#include "core/reserved_names.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <system_error>

namespace hq::server::launch {
namespace {

namespace fs = std::filesystem;

// A plain relative path that cannot leave the folder: no root, no "..", no
// empty or "." component.
bool stays_inside(std::string_view name) {
  const fs::path path(name);
  if (name.empty() || path.has_root_path()) return false;
  for (const auto& part : path) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

core::Status check_names(const LaunchLayout& layout) {
  const auto names = launch_files(layout);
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
  const fs::path file = server_dir / kLayoutFileName;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return LaunchLayout{};
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return core::Error(std::string(kLayoutFileName) + " cannot be read");
  auto layout = codec::read<LaunchLayout>(text);
  if (!layout) return core::Error(std::string(kLayoutFileName) + " cannot be read: " + layout.error().message);
  if (auto named = check_names(*layout); !named) return named.error();
  return std::move(layout).value();
}

core::Status write_launch_layout(const fs::path& server_dir, const LaunchLayout& layout) {
  if (auto named = check_names(layout); !named) return named;
  const fs::path target = server_dir / kLayoutFileName;
  const fs::path temp = server_dir / core::reserved::make(core::reserved::kind::kWrite);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << codec::write_pretty(layout);
    out.close();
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
    fs::remove(temp, ignored);
    return core::os_error(ec);
  }
  return core::success();
}

core::Status check_launch_files(const fs::path& server_dir, const LaunchLayout& layout) {
  for (const auto& name : launch_files(layout)) {
    std::error_code ec;
    if (!fs::is_regular_file(server_dir / name, ec)) return core::Error(name + " is missing from the server folder");
  }
  return core::success();
}

}  // namespace hq::server::launch
