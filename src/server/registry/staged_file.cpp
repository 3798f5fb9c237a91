/*
 * Writes a file's new bytes to a fresh file in the same folder and flushes them, then renames that
 * file over the target and flushes the folder. A StagedFile owns the staged path until
 * put_in_place succeeds or discard runs. Its destructor and move assignment discard whatever is
 * still staged. replace_file chains these steps: write, an optional check on the staged path, then
 * put_in_place.
 */
#include "server/registry/staged_file.hpp"

#include "core/reserved_names.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace hq::server::registry {
namespace fs = std::filesystem;

namespace {

std::string system_text(int error_number) { return std::system_category().message(error_number); }

// A single write may take fewer bytes than asked, so it loops. EINTR is retried, and a zero-byte
// write counts as failure so the loop cannot spin forever.
core::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return core::Error(system_text(errno));
    }
    if (written == 0) return core::Error("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return core::success();
}

}  // namespace

core::Result<StagedFile> StagedFile::write(const fs::path& target, std::string_view bytes) {
  // A bare name has an empty parent, so "." stands in. Staging in the target's own folder keeps
  // the later rename on one filesystem.
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  fs::path staged = folder / core::reserved::make(core::reserved::kind::kWrite);
  // O_EXCL refuses an existing name, so no other file is ever overwritten.
  const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return core::Error(system_text(errno));
  // Made before writing, so any failure below removes the staged file when this object goes.
  StagedFile file(target, std::move(staged));
  core::Status written = write_all(fd, bytes);
  if (written && ::fsync(fd) != 0) written = core::Error(system_text(errno));
  // A close error is kept only when nothing failed earlier, so the first cause is reported.
  if (::close(fd) != 0 && written) written = core::Error(system_text(errno));
  if (!written) return written.error();  // the object removes what was staged
  return file;
}

StagedFile::StagedFile(fs::path target, fs::path staged) : target_(std::move(target)), staged_(std::move(staged)) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), staged_(std::exchange(other.staged_, {})) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    staged_ = std::exchange(other.staged_, {});
  }
  return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() noexcept {
  if (staged_.empty()) return;
  std::error_code ignored;
  fs::remove(staged_, ignored);
  staged_.clear();
}

core::Status StagedFile::put_in_place() {
  if (staged_.empty()) return core::Error("nothing is staged");
  // errno is saved first because discard's remove may change it.
  if (::rename(staged_.c_str(), target_.c_str()) != 0) {
    const int error = errno;
    discard();
    return core::Error(system_text(error));
  }
  staged_.clear();
  const fs::path folder = target_.parent_path().empty() ? fs::path(".") : target_.parent_path();
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return core::success();
}

core::Status replace_file(const fs::path& target, std::string_view bytes,
                          const std::function<core::Status(const fs::path&)>& before_rename) {
  auto staged = StagedFile::write(target, bytes);
  if (!staged) return staged.error();
  if (before_rename) {
    // Returning here drops the staged object, whose destructor removes the file.
    if (auto held = before_rename(staged->path()); !held) return held;  // removed with the object
  }
  return staged->put_in_place();
}

}  // namespace hq::server::registry
