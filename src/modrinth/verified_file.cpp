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
#include <utility>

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

}  // namespace

core::Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return core::os_error(errno);
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return core::success();
}

PartFile::PartFile(PartFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})) {}

PartFile::~PartFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

core::Result<PartFile> PartFile::beside(const std::filesystem::path& destination) {
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto candidate = destination.parent_path() /
                     ("." + destination.filename().string() + "." + std::to_string(random()) + ".part");
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      PartFile file;
      file.fd_ = fd;
      file.path_ = std::move(candidate);
      return file;
    }
    if (errno != EEXIST) return write_error(destination, errno);
  }
  return write_error(destination, EEXIST);
}

int PartFile::flush_and_close() {
  if (::fsync(fd_) != 0) return errno;
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return errno;
  return 0;
}

core::Status PartFile::commit(const std::filesystem::path& destination) {
  int error = flush_and_close();
  if (error == 0 && ::rename(path_.c_str(), destination.c_str()) != 0) error = errno;
  if (error != 0) return write_error(destination, error);
  path_.clear();
  return core::success();
}

core::Result<bool> PartFile::commit_new(const std::filesystem::path& destination) {
  if (const int error = flush_and_close(); error != 0) return write_error(destination, error);
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
    path_.clear();
    return true;
  }
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) return write_error(destination, errno);
  // File systems without the flag: a hard link fails just the same on an
  // existing name, and the temporary name goes with the destructor.
  if (::link(path_.c_str(), destination.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return write_error(destination, errno);
  }
  return true;
}

bool has_digest(const VersionFile& file) noexcept { return file.hashes.sha512 || file.hashes.sha1; }

core::Status verify_download(const VersionFile& file, std::string_view bytes) {
  DigestCheck check(file);
  check.update(bytes);
  return check.finish();
}

DigestCheck::DigestCheck(const VersionFile& file) : file_(file) {
  if (file.hashes.sha512) sha512_.emplace(core::DigestAlgorithm::sha512);
  if (file.hashes.sha1) sha1_.emplace(core::DigestAlgorithm::sha1);
}

void DigestCheck::update(std::string_view piece) {
  if (sha512_) sha512_->update(piece);
  if (sha1_) sha1_->update(piece);
}

core::Status DigestCheck::finish() {
  if (!has_digest(file_)) {
    return core::Error{"Modrinth lists no digest for " + file_.filename + ", so its download cannot be checked"};
  }
  if (sha512_ && !same_hex(sha512_->finish(), *file_.hashes.sha512)) {
    return core::Error{"the download of " + file_.filename + " does not match its SHA-512 digest"};
  }
  if (sha1_ && !same_hex(sha1_->finish(), *file_.hashes.sha1)) {
    return core::Error{"the download of " + file_.filename + " does not match its SHA-1 digest"};
  }
  return core::success();
}

core::Result<bool> write_new_file(const std::filesystem::path& destination, std::string_view bytes) {
  auto file = PartFile::beside(destination);
  if (!file) return std::move(file).error();
  if (auto written = write_all(file->fd(), bytes); !written) return core::wrap("could not write " + destination.string(), written.error());
  return file->commit_new(destination);
}

core::Status write_file_replacing(const std::filesystem::path& destination, std::string_view bytes) {
  auto file = PartFile::beside(destination);
  if (!file) return std::move(file).error();
  if (auto written = write_all(file->fd(), bytes); !written) return core::wrap("could not write " + destination.string(), written.error());
  return file->commit(destination);
}

}  // namespace hq::modrinth
