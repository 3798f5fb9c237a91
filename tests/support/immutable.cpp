#include "support/immutable.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace hq::test {

namespace {

bool set_immutable(const std::filesystem::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

Immutable::Immutable(std::filesystem::path path) : path_(std::move(path)) { pinned_ = set_immutable(path_, true); }

Immutable::~Immutable() { release(); }

void Immutable::release() {
  if (pinned_ && set_immutable(path_, false)) pinned_ = false;
}

}  // namespace hq::test
