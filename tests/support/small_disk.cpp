/*
 * Gives a child process its own tmpfs. The setup step run by in_child first makes the child's
 * mounts private, then mounts the tmpfs over the folder, and reports whether both steps succeeded.
 */
#include "support/small_disk.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>

namespace hq::test {
namespace {

bool put(const char* file, const std::string& text) {
  const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ::close(fd);
  return ok;
}

// A mount namespace of this (child) process, with its mounts private.
bool own_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) {
    // Without privileges: a user namespace of our own may mount.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    // Maps root inside the new user namespace to the caller's own uid and gid; setgroups must be
    // denied before an unprivileged process may write gid_map.
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return false;
    }
  }
  // Making every mount recursively private keeps the tmpfs mount from propagating back to the
  // parent's namespace.
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace

SmallDiskRun on_small_disk(const std::filesystem::path& at, const std::string& mount_options,
                           const std::function<void()>& work) {
  return in_child(
      [&] { return own_mounts() && ::mount("hq-small-disk", at.c_str(), "tmpfs", 0, mount_options.c_str()) == 0; },
      work);
}

}  // namespace hq::test
