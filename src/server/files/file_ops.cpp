/*
 * Checks uploaded and renamed names against the platform name rule, measures free disk room, and
 * writes uploads through a temporary file. write_upload creates a PendingFile under a reserved
 * name on a blocking thread and appends each chunk as it arrives, checking the disk floors before
 * every write. It then either hands the file to `take` or, holding the folder's turn, renames it
 * over the target name. PendingFile's destructor removes the temporary file on any path that did
 * not rename it, so an early return leaves nothing behind. open_for_download opens only regular
 * files and does not follow links.
 */
#include "server/files/file_ops.hpp"

#include "core/http/os_error.hpp"
#include "core/reserved_names.hpp"
#include "platform/name_rule.hpp"
#include "server/files/folder_access.hpp"
#include "server/manager/path_guard.hpp"
#include "server/settings/properties_file.hpp"
#include "server/settings/server_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace hq::server::files {

namespace fs = std::filesystem;

namespace {

core::Status write_all(int fd, std::string_view data, const core::disk::FloorSentences& floors) {
  // write may take fewer bytes than asked, so the loop drops what was written and tries again, and
  // it retries a write interrupted by EINTR.
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return core::disk::failure(errno, floors);
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return core::success();
}

// The temporary file of one upload; removed unless it was renamed into place.
class PendingFile {
 public:
  PendingFile(platform::UniqueFd folder, std::string name, const core::disk::FloorSentences& floors)
      : folder_(std::move(folder)), name_(std::move(name)), floors_(floors), keeper_(folder_.get()) {}
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    // The file is closed before its name is unlinked. A placed file is left under its new name.
    file_.reset();
    if (!placed_) ::unlinkat(folder_.get(), name_.c_str(), 0);
  }

  core::Status create() {
    if (auto room = core::disk::refusal(keeper_.before_entry(), floors_); !room) return room;
    // O_CREAT with O_EXCL refuses a name that already exists, link or not, so the temporary name
    // never writes into another file.
    file_.reset(::openat(folder_.get(), name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file_) return core::disk::failure(errno, floors_);
    return core::success();
  }
  core::Status append(std::string_view data) {
    if (auto room = core::disk::refusal(keeper_.before_write(data.size()), floors_); !room) return room;
    return write_all(file_.get(), data, floors_);
  }
  core::Result<std::string> text() const { return properties::read_text_at(folder_.get(), name_); }
  core::Status place_as(const std::string& name) {
    // The data is flushed before the rename, so the content is on disk before the new name can
    // refer to it. The descriptor is closed before renameat.
    if (::fsync(file_.get()) != 0) return core::disk::failure(errno, floors_);
    file_.reset();
    if (::renameat(folder_.get(), name_.c_str(), folder_.get(), name.c_str()) != 0) {
      return core::disk::failure(errno, floors_);
    }
    placed_ = true;
    return core::success();
  }

 private:
  platform::UniqueFd folder_;
  platform::UniqueFd file_;
  std::string name_;
  const core::disk::FloorSentences& floors_;
  core::disk::FloorKeeper keeper_;
  bool placed_ = false;
};

// A finished upload of the server's own server.properties.
class PendingProperties final : public GivenProperties {
 public:
  // Holds references only, so the PendingFile and the name must outlive it, as they do in
  // write_upload's take branch.
  PendingProperties(PendingFile& pending, const std::string& name) : pending_(pending), name_(name) {}
  core::Result<std::string> text() override { return pending_.text(); }
  core::Status place() override { return pending_.place_as(name_); }

 private:
  PendingFile& pending_;
  const std::string& name_;
};

// The sentences of the name rule for uploaded names: `label` opens the
// sentence ("invalid filename"), `names` says of what ("file names").
std::string upload_name_refusal(platform::NameFault fault, std::string_view label, std::string_view names) {
  const std::string start = std::string(label) + ": ";
  switch (fault) {
    case platform::NameFault::control_character:
      return start + std::string(names) + " may not hold control characters";
    case platform::NameFault::not_utf8:
      return start + std::string(names) + " must be valid UTF-8";
    case platform::NameFault::invisible_character:
      return start + std::string(names) + " may not hold invisible or direction-changing characters";
    case platform::NameFault::reserved:
      return start + "names that begin with " + std::string(core::reserved::kMarker) +
             " are kept for Hollowquill's own working files";
    // The callers here test for none first and never pass it; it yields an empty text.
    case platform::NameFault::none:
      break;
  }
  return {};
}

}  // namespace

core::Status check_upload_name(std::string_view name) {
  if (const auto fault = platform::name_fault(name); fault != platform::NameFault::none) {
    return core::Error(upload_name_refusal(fault, kInvalidFilename, "file names"));
  }
  if (name.find_first_of("/\\:") != std::string_view::npos || name == "..") {
    return core::Error(std::string(kInvalidFilename));
  }
  return core::success();
}

core::Status check_upload_dir(std::string_view dir) {
  for (const auto& part : fs::path(dir)) {
    const std::string name = part.string();
    // Empty, ".", ".." and root parts are skipped and left to the path guard, so "a/./b" checks
    // only "a" and "b".
    if (name.empty() || name == "." || name == ".." || name == "/") continue;
    if (const auto fault = platform::name_fault(name); fault != platform::NameFault::none) {
      return core::Error(upload_name_refusal(fault, "invalid folder name", "folder names"));
    }
  }
  return core::success();
}

core::Status check_new_name(std::string_view name, std::string_view new_name, bool enabled) {
  for (const auto fault : platform::kNameFaults) {
    if (!platform::has_fault(new_name, fault)) continue;
    // The reserved fault is refused whenever new_name has it. Any other fault is refused only when
    // new_name gains it, so "x\x01.jar" can still become "x\x01.jar.disabled".
    if (fault != platform::NameFault::reserved && platform::has_fault(name, fault)) continue;
    return core::Error(std::string("the file cannot be ") + (enabled ? "enabled" : "disabled") + ": its new name " +
                       std::string(platform::describe(fault)));
  }
  return core::success();
}

core::disk::FloorSentences upload_floor_sentences(std::string_view name) {
  return core::disk::FloorSentences{
      "not enough free disk space to upload " + std::string(name),
      "too few free file entries (inodes) left on the disk to upload " + std::string(name)};
}

core::Status check_room_near(fs::path path, std::uint64_t bytes, std::uint64_t entries,
                             const core::disk::FloorSentences& sentences) {
  for (;;) {
    // Climbs to each parent until the room of an existing path can be read. Once no relative part
    // is left (the root, or an empty path), an unreadable room passes.
    auto room = core::disk::room_of(path);
    if (room) return core::disk::refusal(core::disk::shortage(*room, bytes, entries), sentences);
    if (!path.has_relative_path()) return core::success();
    path = path.parent_path();
  }
}

std::string enabled_name(std::string_view name, bool enabled) {
  // For example, "a.jar.disabled" enabled gives "a.jar", and "a.jar" disabled gives
  // "a.jar.disabled". A name already in the asked state is returned as it is.
  const bool disabled = name.ends_with(kDisabledSuffix);
  if (enabled && disabled) return std::string(name.substr(0, name.size() - kDisabledSuffix.size()));
  if (!enabled && !disabled) return std::string(name) + std::string(kDisabledSuffix);
  return std::string(name);
}

core::Task<core::Status> write_upload(platform::UniqueFd folder, std::string name, UploadContent& content,
                                      const core::disk::FloorSentences& floors, std::shared_ptr<core::Mutex> turn,
                                      std::optional<TakeProperties> take,
                                      std::optional<core::FunctionRef<core::Task<core::Status>()>> before_rename) {
  std::optional<PendingFile> pending;
  auto prepare = [&pending, &folder, &floors] {
    // The folder descriptor moves into the PendingFile, which then owns it along with the
    // temporary name.
    pending.emplace(std::move(folder), core::reserved::make(core::reserved::kind::kUpload), floors);
    return pending->create();
  };
  if (auto prepared = co_await core::spawn_blocking(prepare); !prepared) {
    // Destroyed at once, so the failed file's cleanup runs before the error is returned.
    pending.reset();
    co_return prepared;
  }
  for (;;) {
    auto chunk = co_await content.next_chunk();
    if (!chunk) co_return chunk.error();  // the pending file goes with its owner
    // An empty optional marks the end of the content.
    if (!chunk->has_value()) break;
    const std::string& data = **chunk;
    auto append = [&pending, &data] { return pending->append(data); };
    if (auto written = co_await core::spawn_blocking(append); !written) co_return written;
  }
  if (take) {
    PendingProperties given(*pending, name);
    // take decides whether to place the file. Resetting pending afterwards removes the file unless
    // take placed it through place().
    const core::Status taken = co_await (*take)(given);
    pending.reset();
    co_return taken;
  }
  std::optional<core::MutexGuard> held;
  // The turn is taken only now, after all the content has arrived. held is declared after pending,
  // so on any return the turn is released before the temporary file is removed.
  if (turn) held = co_await turn->lock();
  if (before_rename) {
    if (auto allowed = co_await (*before_rename)(); !allowed) co_return allowed;  // the pending file goes with its owner
  }
  auto place = [&pending, &name] { return pending->place_as(name); };
  auto placed = co_await core::spawn_blocking(place);
  pending.reset();
  co_return placed;
}

core::Task<core::Status> write_upload(fs::path base, fs::path folder, std::string name, UploadContent& content,
                                      const core::disk::FloorSentences& floors) {
  // open_beneath runs on a blocking thread. The folder it returns is handed to the first overload
  // without a turn or a take.
  auto open = [&base, &folder] { return open_beneath(base, folder, false); };
  auto dir = co_await core::spawn_blocking(open);
  if (!dir) co_return dir.error();
  co_return co_await write_upload(std::move(*dir), std::move(name), content, floors);
}

core::Result<OpenedFile> open_for_download(int folder_fd, const std::string& name) {
  if (name.empty()) return core::Error(std::string(kFolderNotFile));
  // O_NONBLOCK keeps the open from waiting on a FIFO or a device, and O_NOFOLLOW makes a final
  // link fail instead of being followed.
  platform::UniqueFd fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    const int error = errno;
    // errno is saved first because entry_kind_at may change it. A failed open of a link is
    // reported as an escape, not as the system's error.
    if (entry_kind_at(folder_fd, name) == EntryKind::link) return core::Error(std::string(kPathEscapes));
    return core::os_error(error);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return core::os_error(errno);
  if (S_ISDIR(info.st_mode)) return core::Error(std::string(kFolderNotFile));
  // Anything that is neither a folder nor a regular file, such as a FIFO or a socket, is refused
  // with EINVAL.
  if (!S_ISREG(info.st_mode)) return core::os_error(EINVAL);
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

}  // namespace hq::server::files
