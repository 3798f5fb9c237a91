#include "server/manager/properties_file.hpp"

#include "core/rw_lock.hpp"
#include "platform/bounded_read.hpp"
#include "server/manager/registry_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace hq::server::properties {
namespace fs = std::filesystem;

namespace {

struct FileLocks {
  std::mutex blocking;  // held by each rewrite of the file
  std::shared_ptr<core::Mutex> turn = std::make_shared<core::Mutex>();  // held across a change's rewrite
};

// The locks of one file, made on first use and kept (one per server folder).
std::shared_ptr<FileLocks> lock_of(const fs::path& file) {
  static std::mutex table_mutex;
  static std::map<fs::path, std::shared_ptr<FileLocks>> table;
  std::error_code ec;
  fs::path key = fs::absolute(file, ec);
  if (ec) key = file;
  key = key.lexically_normal();
  const std::lock_guard guard(table_mutex);
  auto& entry = table[key];
  if (!entry) entry = std::make_shared<FileLocks>();
  return entry;
}

std::string system_text(int error_number) { return std::system_category().message(error_number); }

// A failure of the system, told with the file's name.
core::Error not_written(const fs::path& file, const std::string& text) {
  return core::Error(file.filename().string() + " could not be written (" + text + ")");
}

struct Current {
  std::string text;
  std::optional<mode_t> mode;  // none when the file does not exist yet
};

// A game server's settings file is a few kilobytes; anything near this size is not one.
constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

// The whole file, opened without following a link and without waiting on a
// FIFO; a file that does not exist is empty text. A link, FIFO, device or
// folder at its name, or a file larger than kMaxFileBytes, refuses the
// rewrite and is left as it is; any other failure is the system's sentence.
core::Result<Current> read_current(const fs::path& file) {
  const fs::path folder_path = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  const std::string name = file.filename().string();
  const auto folder = platform::open_folder_beneath(folder_path, {});
  if (folder.fault == platform::ReadFault::missing) return Current{};
  if (!folder.ok()) return not_written(file, system_text(folder.error != 0 ? folder.error : ENOTDIR));
  auto read = platform::read_head_at(folder.fd.get(), name, kMaxFileBytes + 1);
  switch (read.fault) {
    case platform::ReadFault::none: break;
    case platform::ReadFault::missing: return Current{};
    case platform::ReadFault::not_regular: {
      struct stat info {};
      if (::fstatat(folder.fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
        return not_written(file, system_text(EISDIR));
      }
      return core::Error(name + " is not a regular file (a link, FIFO or device); it was left as it is");
    }
    case platform::ReadFault::failed: return not_written(file, system_text(read.error));
  }
  if (!read.whole() || read.bytes.size() > kMaxFileBytes) {
    return core::Error(name + " is larger than 1 MiB; it was left as it is");
  }
  Current current;
  current.text = std::move(read.bytes);
  struct stat info {};
  if (::fstatat(folder.fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) current.mode = info.st_mode & 07777;
  return current;
}

}  // namespace

bool is_difficulty(std::string_view text) noexcept {
  return std::find(kDifficulties.begin(), kDifficulties.end(), text) != kDifficulties.end();
}

bool holds_line_break(std::string_view text) noexcept { return text.find_first_of("\r\n") != std::string_view::npos; }

core::Status check_lines(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    if (holds_line_break(line)) return core::Error("a line of server.properties cannot hold a line break");
  }
  return core::success();
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool sets_key(std::string_view line, std::string_view key) noexcept {
  return line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=';
}

std::string rewritten(std::string_view text, const std::vector<std::string>& keys,
                      const std::vector<std::string>& appended) {
  std::string out;
  out.reserve(text.size() + 64 * appended.size());
  for (const auto& line : split_lines(text)) {
    bool owned = false;
    for (const auto& key : keys) owned = owned || sets_key(line, key);
    if (owned) continue;
    out += line;
    out += '\n';
  }
  for (const auto& line : appended) {
    out += line;
    out += '\n';
  }
  return out;
}

std::shared_ptr<core::Mutex> turn_of(const fs::path& file) { return lock_of(file)->turn; }

core::Status rewrite_file(const fs::path& file, const std::vector<std::string>& keys,
                          const std::vector<std::string>& appended, const BeforeRename& before_rename) {
  if (auto checked = check_lines(appended); !checked) return checked;
  const auto lock = lock_of(file);
  const std::lock_guard guard(lock->blocking);
  auto current = read_current(file);
  if (!current) return current.error();
  const std::string text = rewritten(current->text, keys, appended);
  // The replacement keeps the old file's permissions; a new file stays
  // readable by its owner only, as it may come to hold the RCON password.
  const std::optional<mode_t> mode = current->mode;
  auto keep_mode = [mode, &before_rename](const fs::path& temp) -> core::Status {
    if (mode && ::chmod(temp.c_str(), *mode) != 0) return core::Error(system_text(errno));
    if (before_rename) return before_rename(temp);
    return core::success();
  };
  if (auto replaced = registry::replace_file(file, text, keep_mode); !replaced) {
    return not_written(file, replaced.error().message);
  }
  return core::success();
}

namespace {

core::Task<core::Status> rewrite_on_pool(fs::path file, std::vector<std::string> keys,
                                         std::vector<std::string> appended) {
  auto work = [file = std::move(file), keys = std::move(keys), appended = std::move(appended)] {
    return rewrite_file(file, keys, appended);
  };
  co_return co_await core::spawn_blocking(work);
}

}  // namespace

// A plain function in front of the coroutine: g++ 12 destroys some by-value
// temporaries handed straight into a coroutine twice.
core::Task<core::Status> rewrite(fs::path file, std::vector<std::string> keys, std::vector<std::string> appended) {
  return rewrite_on_pool(std::move(file), std::move(keys), std::move(appended));
}

}  // namespace hq::server::properties
