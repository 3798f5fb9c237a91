#include "server/network/ssdp.hpp"

#include "platform/unique_fd.hpp"
#include "server/network/miniupnp_client.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>

namespace hq::server::upnp {
namespace {

// What a gateway answers to: its device type, its two connection services,
// and any root device.
constexpr std::array<const char*, 4> kSearchTargets = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
    "upnp:rootdevice",
};

// The gateway's own types, without their version.
constexpr std::array<std::string_view, 3> kGatewayTypes = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:",
    "urn:schemas-upnp-org:service:WANIPConnection:",
    "urn:schemas-upnp-org:service:WANPPPConnection:",
};

// Answers are gathered this much longer than devices may wait before they answer.
constexpr std::chrono::seconds kLateAnswers{1};

// Longer addresses are not followed (the description parser keeps 128 bytes of each URL).
constexpr std::size_t kMaxLocationBytes = 256;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

// The gateway's device type or one of its connection services, with a version number.
bool gateway_target(std::string_view st) {
  return std::any_of(kGatewayTypes.begin(), kGatewayTypes.end(), [&](std::string_view type) {
    if (!st.starts_with(type) || st.size() == type.size() || st.size() > type.size() + 3) return false;
    const auto version = st.substr(type.size());
    return std::all_of(version.begin(), version.end(), [](char c) { return c >= '0' && c <= '9'; });
  });
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The description addresses of a search's answers: the gateway's apart from
// the others, each list capped on its own.
class Answers {
 public:
  // One answer, from `sender` (dotted IPv4).
  void add(SsdpAnswer answer, const std::string& sender) {
    std::string& location = answer.location;
    // Only the host that the address names can say that it is the gateway:
    // anyone else claiming so is taken as an ordinary device.
    if (gateway_target(answer.st) && url_host(location) == sender) {
      if (contains(gateways_, location) || gateways_.size() >= kMaxSsdpDevices) return;
      std::erase(others_, location);
      gateways_.push_back(std::move(location));
      return;
    }
    if (contains(gateways_, location) || contains(others_, location) || others_.size() >= kMaxSsdpDevices) return;
    others_.push_back(std::move(location));
  }

  // The gateway's first, each in the order of its first answer.
  std::vector<std::string> in_order() && {
    std::vector<std::string> all = std::move(gateways_);
    all.insert(all.end(), std::make_move_iterator(others_.begin()), std::make_move_iterator(others_.end()));
    return all;
  }

 private:
  std::vector<std::string> gateways_;
  std::vector<std::string> others_;
};

// Sends the search out on the interface the settings name.
bool choose_interface(int fd, const std::string& interface) {
  if (interface.empty()) return true;
  in_addr address{};
  if (::inet_pton(AF_INET, interface.c_str(), &address) == 1) {
    return ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address) == 0;
  }
  ip_mreqn request{};
  request.imr_ifindex = static_cast<int>(::if_nametoindex(interface.c_str()));
  return request.imr_ifindex != 0 && ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request) == 0;
}

// An eventfd that becomes readable when the stop is requested.
class StopSignal {
 public:
  explicit StopSignal(const std::stop_token& stop)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), on_stop_(stop, Wake{fd_.get()}) {}
  int fd() const noexcept { return fd_.get(); }

 private:
  struct Wake {
    int fd;
    void operator()() const noexcept {
      if (fd < 0) return;
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
    }
  };
  platform::UniqueFd fd_;
  std::stop_callback<Wake> on_stop_;
};

}  // namespace

std::optional<SsdpAnswer> ssdp_answer(std::string_view datagram) {
  std::optional<std::string_view> location;
  std::optional<std::string_view> st;
  std::size_t start = 0;
  bool first = true;
  while (start < datagram.size()) {
    auto end = datagram.find('\n', start);
    if (end == std::string_view::npos) end = datagram.size();
    const std::string_view line = trim(datagram.substr(start, end - start));
    start = end + 1;
    if (first) {
      // "HTTP/1.1 200 OK": an answer to a search, not a notice or a search of someone else.
      if (!line.starts_with("HTTP/1.") || line.size() < 12 || line.substr(8, 4) != " 200") return std::nullopt;
      first = false;
      continue;
    }
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (!location && boost::algorithm::iequals(name, "LOCATION")) {
      if (!value.starts_with("http://") || value.size() > kMaxLocationBytes || !printable(value)) return std::nullopt;
      location = value;
    } else if (!st && boost::algorithm::iequals(name, "ST")) {
      st = value;
    }
  }
  if (!location) return std::nullopt;
  return SsdpAnswer{std::string(*location), std::string(st.value_or(std::string_view()))};
}

std::string ssdp_location(std::string_view datagram) {
  auto answer = ssdp_answer(datagram);
  return answer ? std::move(answer->location) : std::string();
}

std::vector<std::string> ssdp_search(const SsdpSearch& search, const CallLimit& limit) {
  if (limit.over()) return {};
  const platform::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return {};
  const int ttl = 2;
  ::setsockopt(socket.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  if (!choose_interface(socket.get(), search.interface)) return {};

  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(1900);
  group.sin_addr.s_addr = htonl(0xEFFFFFFAU);  // 239.255.255.250
  const auto seconds = std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(search.wait).count());
  bool sent = false;
  for (const char* target : kSearchTargets) {
    const std::string message = fmt::format(
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: {}\r\nMAN: \"ssdp:discover\"\r\nMX: {}\r\n\r\n",
        target, seconds);
    sent |= ::sendto(socket.get(), message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&group),
                     sizeof group) == static_cast<ssize_t>(message.size());
  }
  if (!sent) return {};

  const StopSignal stopped(limit.stop);
  const auto window_end = std::min(limit.deadline, std::chrono::steady_clock::now() + search.wait + kLateAnswers);
  Answers answers;
  std::array<char, 2048> datagram{};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(window_end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || limit.stop.stop_requested()) break;
    std::array<pollfd, 2> watch{pollfd{socket.get(), POLLIN, 0}, pollfd{stopped.fd(), POLLIN, 0}};
    const int ready = ::poll(watch.data(), watch.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (watch[1].revents & POLLIN) != 0) break;
    // A flood of datagrams is read only until the window closes.
    while (std::chrono::steady_clock::now() < window_end) {
      sockaddr_in from{};
      socklen_t from_size = sizeof from;
      const auto got = ::recvfrom(socket.get(), datagram.data(), datagram.size(), 0,
                                  reinterpret_cast<sockaddr*>(&from), &from_size);
      if (got < 0) break;
      auto answer = ssdp_answer(std::string_view(datagram.data(), static_cast<std::size_t>(got)));
      if (!answer) continue;
      std::array<char, INET_ADDRSTRLEN> sender{};
      if (::inet_ntop(AF_INET, &from.sin_addr, sender.data(), sender.size()) == nullptr) continue;
      answers.add(std::move(*answer), sender.data());
    }
  }
  return std::move(answers).in_order();
}

}  // namespace hq::server::upnp
