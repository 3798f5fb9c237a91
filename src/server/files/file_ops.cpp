#include "server/files/file_ops.hpp"

#include "core/http/os_error.hpp"
#include "core/reserved_names.hpp"
#include "server/files/folder_access.hpp"
#include "server/manager/path_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace hq::server::files {

namespace fs = std::filesystem;

namespace {

core::Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return core::os_error(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return core::success();
}

// The temporary file of one upload; removed unless it was renamed into place.
class PendingFile {
 public:
  PendingFile(platform::UniqueFd folder, std::string name) : folder_(std::move(folder)), name_(std::move(name)) {}
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    file_.reset();
    if (!placed_) ::unlinkat(folder_.get(), name_.c_str(), 0);
  }

  core::Status create() {
    file_.reset(::openat(folder_.get(), name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file_) return core::os_error(errno);
    return core::success();
  }
  core::Status append(std::string_view data) { return write_all(file_.get(), data); }
  core::Status place_as(const std::string& name) {
    if (::fsync(file_.get()) != 0) return core::os_error(errno);
    file_.reset();
    if (::renameat(folder_.get(), name_.c_str(), folder_.get(), name.c_str()) != 0) return core::os_error(errno);
    placed_ = true;
    return core::success();
  }

 private:
  platform::UniqueFd folder_;
  platform::UniqueFd file_;
  std::string name_;
  bool placed_ = false;
};

}  // namespace

core::Status check_upload_name(std::string_view name) {
  if (name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos || name == "..") {
    return core::Error(std::string(kInvalidFilename));
  }
  return core::success();
}

std::string enabled_name(std::string_view name, bool enabled) {
  const bool disabled = name.ends_with(kDisabledSuffix);
  if (enabled && disabled) return std::string(name.substr(0, name.size() - kDisabledSuffix.size()));
  if (!enabled && !disabled) return std::string(name) + std::string(kDisabledSuffix);
  return std::string(name);
}

core::Task<core::Status> write_upload(fs::path base, fs::path folder, std::string name, UploadContent& content) {
  std::optional<PendingFile> pending;
  auto prepare = [&]() -> core::Status {
    auto dir = open_beneath(base, folder, false);
    if (!dir) return dir.error();
    pending.emplace(std::move(*dir), core::reserved::make(core::reserved::kind::kUpload));
    return pending->create();
  };
  if (auto prepared = co_await core::spawn_blocking(prepare); !prepared) {
    pending.reset();
    co_return prepared;
  }
  for (;;) {
    auto chunk = co_await content.next_chunk();
    if (!chunk) co_return chunk.error();  // the pending file goes with its owner
    if (!chunk->has_value()) break;
    const std::string& data = **chunk;
    auto append = [&pending, &data] { return pending->append(data); };
    if (auto written = co_await core::spawn_blocking(append); !written) co_return written;
  }
  auto place = [&pending, &name] { return pending->place_as(name); };
  auto placed = co_await core::spawn_blocking(place);
  pending.reset();
  co_return placed;
}

core::Status remove_entry(const fs::path& base, const fs::path& folder, const std::string& name) {
  auto dir = open_beneath(base, folder, false);
  if (!dir) return dir.error();
  return remove_entry_at(dir->get(), name);
}

core::Status rename_entry(const fs::path& base, const fs::path& folder, const std::string& name,
                          const std::string& new_name) {
  auto dir = open_beneath(base, folder, false);
  if (!dir) return dir.error();
  if (::renameat(dir->get(), name.c_str(), dir->get(), new_name.c_str()) != 0) return core::os_error(errno);
  return core::success();
}

bool is_real_folder(const fs::path& base, const fs::path& folder, const std::string& name) {
  auto dir = open_beneath(base, folder, false);
  return dir && entry_kind_at(dir->get(), name) == EntryKind::folder;
}

core::Result<OpenedFile> open_for_download(const fs::path& base, const fs::path& path) {
  if (path == base) return core::Error(std::string(kFolderNotFile));
  auto dir = open_beneath(base, path.parent_path(), false);
  if (!dir) return dir.error();
  const std::string name = path.filename().string();
  platform::UniqueFd fd(::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    const int error = errno;
    if (entry_kind_at(dir->get(), name) == EntryKind::link) return core::Error(std::string(kPathEscapes));
    return core::os_error(error);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return core::os_error(errno);
  if (S_ISDIR(info.st_mode)) return core::Error(std::string(kFolderNotFile));
  if (!S_ISREG(info.st_mode)) return core::os_error(EINVAL);
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

}  // namespace hq::server::files
