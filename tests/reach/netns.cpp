/*
 * Makes two network namespaces joined by a veth pair, using `ip` commands run through the shell.
 * It also moves the calling thread into a namespace and back by handles from /proc and /run/netns,
 * and opens UDP listeners that poll for one datagram at a time. The destructor of a pair deletes
 * each namespace whose name is still set, so a pair that make gives up on is removed as it goes
 * out of scope.
 */
#include "reach/netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

namespace hq::test {
namespace {

// Output is discarded; success means exit status 0.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

std::optional<NetnsPair> NetnsPair::make(std::string& why_not) {
  static std::atomic<int> counter{0};
  // Including the process id and a counter gives each call its own names, for example
  // "hq-reach-4242-0-s" and "hq-reach-4242-0-l".
  const std::string base = "hq-reach-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  NetnsPair pair(base + "-s", base + "-l");
  // This first command also tests whether namespaces can be made at all. The names are then
  // cleared so the destructor deletes nothing.
  if (!run("ip netns add " + pair.sender_)) {
    why_not = "cannot make network namespaces here (needs root and iproute2)";
    pair.sender_.clear();
    pair.listener_.clear();
    return std::nullopt;
  }
  const std::string s = "ip -n " + pair.sender_ + " ";
  const std::string l = "ip -n " + pair.listener_ + " ";
  const std::vector<std::string> steps = {
      "ip netns add " + pair.listener_,
      s + "link add hqs type veth peer name hql netns " + pair.listener_,
      s + "addr add 10.213.0.1/24 dev hqs",
      l + "addr add " + std::string(kListenerAddress) + "/24 dev hql",
      s + "link set lo up",
      l + "link set lo up",
      s + "link set hqs up",
      l + "link set hql up",
      s + "route add default dev hqs",
      s + "route add 224.0.0.0/4 dev hqs",
  };
  for (const auto& step : steps) {
    if (!run(step)) {
      why_not = "could not set up the test network: " + step;
      return std::nullopt;  // the destructor removes what was made
    }
  }
  return pair;
}

NetnsPair::NetnsPair(NetnsPair&& other) noexcept
    : sender_(std::move(other.sender_)), listener_(std::move(other.listener_)) {
  // Clearing the names keeps the moved-from pair's destructor from deleting the namespaces.
  other.sender_.clear();
  other.listener_.clear();
}

NetnsPair::~NetnsPair() {
  if (!sender_.empty()) run("ip netns delete " + sender_);
  if (!listener_.empty()) run("ip netns delete " + listener_);
}

NetnsEntry::NetnsEntry(const std::string& name) {
  // The thread's own namespace is kept open so the destructor can return to it; setns changes only
  // the calling thread.
  original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (original_ >= 0 && target >= 0) entered_ = ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
}

NetnsEntry::~NetnsEntry() {
  if (entered_) (void)::setns(original_, CLONE_NEWNET);
  if (original_ >= 0) ::close(original_);
}

UdpListener::UdpListener(unsigned short port, const char* group, const char* interface_address) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  const int on = 1;
  (void)::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ready = ::bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
  if (ready && group != nullptr) {
    ip_mreq membership{};
    ::inet_pton(AF_INET, group, &membership.imr_multiaddr);
    ::inet_pton(AF_INET, interface_address, &membership.imr_interface);
    ready = ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0;
  }
  if (!ready) {
    ::close(fd_);
    fd_ = -1;
  }
}

UdpListener::~UdpListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> UdpListener::receive(int timeout_ms) {
  // A timeout of 0 returns at once, and both a timeout and a poll error give none.
  pollfd waiting{fd_, POLLIN, 0};
  if (::poll(&waiting, 1, timeout_ms) <= 0) return std::nullopt;
  // 70000 bytes is larger than any UDP datagram, so a datagram is read whole; the buffer is then
  // cut to the received length.
  std::string buffer(70000, '\0');
  const auto got = ::recv(fd_, buffer.data(), buffer.size(), 0);
  if (got < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(got));
  return buffer;
}

void UdpListener::drain() {
  while (receive(0)) {
  }
}

}  // namespace hq::test
