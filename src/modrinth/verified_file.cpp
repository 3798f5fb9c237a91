#include "modrinth/verified_file.hpp"

#include "core/http/digest.hpp"
#include "core/http/os_error.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>

namespace hq::modrinth {
namespace {

// Hexadecimal digests compare without regard to letter case.
bool same_hex(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

core::Error write_error(const std::filesystem::path& destination, int error_number) {
  return core::wrap("could not write " + destination.string(), core::os_error(error_number));
}

// An open temporary file that is removed unless it was renamed into place.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int open_beside(const std::filesystem::path& destination) {
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
      auto candidate = destination.parent_path() /
                       ("." + destination.filename().string() + "." + std::to_string(random()) + ".part");
      const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) {
        fd_ = fd;
        path_ = std::move(candidate);
        return 0;
      }
      if (errno != EEXIST) return errno;
    }
    return EEXIST;
  }

  int write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t written = ::write(fd_, data.data(), data.size());
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return errno;
      data.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
  }

  int flush_and_close() {
    if (::fsync(fd_) != 0) return errno;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return errno;
    return 0;
  }

  int commit(const std::filesystem::path& destination) {
    if (const int error = flush_and_close(); error != 0) return error;
    if (::rename(path_.c_str(), destination.c_str()) != 0) return errno;
    path_.clear();
    return 0;
  }

  // Moves the file into place only while nothing exists at the destination;
  // EEXIST when something does.
  int commit_new(const std::filesystem::path& destination) {
    if (const int error = flush_and_close(); error != 0) return error;
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
      path_.clear();
      return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // File systems without the flag: a hard link fails just the same on an
    // existing name, and the temporary name goes with the destructor.
    if (::link(path_.c_str(), destination.c_str()) != 0) return errno;
    return 0;
  }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace

bool has_digest(const VersionFile& file) noexcept { return file.hashes.sha512 || file.hashes.sha1; }

core::Status verify_download(const VersionFile& file, std::string_view bytes) {
  if (!has_digest(file)) {
    return core::Error{"Modrinth lists no digest for " + file.filename + ", so its download cannot be checked"};
  }
  if (file.hashes.sha512 && !same_hex(core::sha512_hex(bytes), *file.hashes.sha512)) {
    return core::Error{"the download of " + file.filename + " does not match its SHA-512 digest"};
  }
  if (file.hashes.sha1 && !same_hex(core::sha1_hex(bytes), *file.hashes.sha1)) {
    return core::Error{"the download of " + file.filename + " does not match its SHA-1 digest"};
  }
  return core::success();
}

core::Result<bool> write_new_file(const std::filesystem::path& destination, std::string_view bytes) {
  TemporaryFile file;
  if (const int error = file.open_beside(destination); error != 0) return write_error(destination, error);
  if (const int error = file.write_all(bytes); error != 0) return write_error(destination, error);
  const int error = file.commit_new(destination);
  if (error == EEXIST) return false;
  if (error != 0) return write_error(destination, error);
  return true;
}

core::Status write_file_replacing(const std::filesystem::path& destination, std::string_view bytes) {
  TemporaryFile file;
  if (const int error = file.open_beside(destination); error != 0) return write_error(destination, error);
  if (const int error = file.write_all(bytes); error != 0) return write_error(destination, error);
  if (const int error = file.commit(destination); error != 0) return write_error(destination, error);
  return core::success();
}

}  // namespace hq::modrinth
