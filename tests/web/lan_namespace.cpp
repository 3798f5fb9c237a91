/*
 * Sets up a network namespace for one test process, puts extra addresses on its loopback device
 * and switches the constructing thread into it. It also offers helpers to open TCP connections
 * from a chosen local address and to check whether one is still established. The constructor runs
 * each step only if the step before it succeeded. It records in `created_`, `entered_` and `own_`
 * how far it got, so the destructor undoes exactly that much and in reverse order.
 */
#include "lan_namespace.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace hq::web::testing {

namespace {

// Output is discarded, so a step succeeds only if the shell command exits with status 0.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

EnteredNamespace::EnteredNamespace(const std::string& prefix, int addresses)
    : name_(prefix + "-" + std::to_string(::getpid())) {
  // Without root, or if the namespace cannot be added, every flag stays false and the destructor
  // does nothing.
  if (::geteuid() != 0 || !run("ip netns add " + name_)) return;
  created_ = true;
  const std::string in = "ip -n " + name_ + " ";
  if (!run(in + "link set lo up")) return;
  for (int i = 0; i < addresses; ++i) {
    if (!run(in + "addr add " + lan_address(i) + "/32 dev lo")) return;
  }
  // Small send queues keep the kernel memory that unread answers pin low.
  run("ip netns exec " + name_ + " sysctl -q -w net.ipv4.tcp_wmem='4096 16384 131072'");
  // The thread's current namespace is opened before switching, so the destructor has a handle to
  // return to.
  own_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  // `entered_` is true only if both handles opened and `setns` succeeded.
  entered_ = own_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
}

EnteredNamespace::~EnteredNamespace() {
  // The thread is switched back before the namespace is deleted.
  if (entered_) ::setns(own_, CLONE_NEWNET);
  if (own_ >= 0) ::close(own_);
  if (created_) run("ip netns del " + name_);
}

sockaddr_in address_of(const std::string& ip, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  return address;
}

// Port 0 in the local address lets the kernel pick the source port, so only the source IP is
// fixed.
int connect_from(const std::string& from, const std::string& to, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const auto local = address_of(from, 0);
  const auto remote = address_of(to, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool established(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  // This is false if `getsockopt` fails or the socket is in any other state, such as after the
  // peer closed.
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_ESTABLISHED;
}

}  // namespace hq::web::testing
