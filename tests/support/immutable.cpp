/*
 * Opens the path once without following a final link, and sets or clears only the immutable flag
 * through that descriptor with the get and set flags ioctls, keeping the other flags. release
 * clears the flag only while it is pinned, so a second call, or the call from the destructor, does
 * nothing.
 */
#include "support/immutable.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace hq::test {

namespace {

bool set_immutable(int fd, bool on) {
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  return ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
}

}  // namespace

Immutable::Immutable(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) {
  pinned_ = fd_ >= 0 && set_immutable(fd_, true);
}

Immutable::~Immutable() {
  release();
  if (fd_ >= 0) ::close(fd_);
}

void Immutable::release() {
  if (pinned_ && set_immutable(fd_, false)) pinned_ = false;
}

}  // namespace hq::test
