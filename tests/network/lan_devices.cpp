/*
 * Plays a set of non-gateway UPnP devices on the gateway namespace's LAN side, all served by one
 * polling thread. The constructor adds one address per device to the gateway's LAN interface,
 * then, inside the gateway namespace, opens one SSDP socket joined to the multicast group plus,
 * per device, a UDP answer socket and a TCP listener on an ephemeral port. Only when all of these
 * succeed does it set ready and start the thread. The thread answers searches from each device's
 * own address and serves description requests one at a time, recording their arrival times under
 * the mutex the query methods also take.
 */
#include "network/lan_devices.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace hq::server::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGatewayType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";

// The device index is the friendly-name suffix and, padded to four digits, the tail of the UDN, so
// device 7 ends its UDN in 6c5b4a390007 and every device gets a distinct one.
std::string description_xml(int device) {
  return fmt::format(
      "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
      "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
      "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
      "<friendlyName>Living room {0}</friendlyName><UDN>uuid:0e5d4c3b-2a19-4f08-9e7d-6c5b4a39{0:04d}</UDN>"
      "<serviceList><service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>"
      "<serviceId>urn:upnp-org:serviceId:RenderingControl</serviceId><controlURL>/ctl/RC</controlURL>"
      "<eventSubURL>/evt/RC</eventSubURL><SCPDURL>/RC.xml</SCPDURL></service></serviceList>"
      "</device></root>\r\n",
      device);
}

// The ST of a search (any letter case of the name), or empty.
std::string search_target(const std::string& request) {
  // Walks the request line by line and returns the first header named "st" in any case followed
  // directly by a colon; leading spaces and trailing CR or spaces are stripped, so "st:
  // ssdp:all\r" yields "ssdp:all".
  std::size_t start = 0;
  while (start < request.size()) {
    auto end = request.find('\n', start);
    if (end == std::string::npos) end = request.size();
    std::string line = request.substr(start, end - start);
    start = end + 1;
    if (line.size() < 3 || std::tolower(static_cast<unsigned char>(line[0])) != 's' ||
        std::tolower(static_cast<unsigned char>(line[1])) != 't' || line[2] != ':') {
      continue;
    }
    line.erase(0, 3);
    line.erase(0, line.find_first_not_of(' '));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
  }
  return {};
}

// The port is left at zero so bind picks an ephemeral one on the given address; on socket or bind
// failure whatever was opened is closed and -1 returned.
int bound_socket(int type, const std::string& address) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in here{};
  here.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &here.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// A failing getsockname gives 0, the same as no port.
std::uint16_t port_of(int fd) {
  sockaddr_in here{};
  socklen_t length = sizeof here;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&here), &length) != 0) return 0;
  return ntohs(here.sin_port);
}

}  // namespace

LanDevices::LanDevices(const GatewayNetwork& network, int count)
    : netns_(network.gateway()), interface_(network.gateway_lan_interface()) {
  // Over 200 the constructor returns with no devices and ready() false.
  if (count > 200) return;
  for (int i = 0; i < count; ++i) {
    Device device;
    device.address = "10.77.0." + std::to_string(10 + i);
    // Any address that cannot be added stops construction; devices already pushed stay in the list
    // but ready stays false.
    if (!sh("ip -n " + netns_ + " addr add " + device.address + "/24 dev " + interface_)) return;
    devices_.push_back(device);
  }
  bool made = true;
  // The sockets are opened on a thread inside the gateway namespace so they can bind to its
  // addresses; made is written there through the reference capture.
  in_namespace(netns_, [&] {
    search_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(search_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(1900);
    ip_mreq group{};
    ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
    ::inet_pton(AF_INET, kGatewayLan, &group.imr_interface);
    // Binding to INADDR_ANY rather than one unicast address keeps the socket able to receive
    // datagrams sent to the group joined on the gateway's LAN address.
    made = ::bind(search_fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
           ::setsockopt(search_fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
    for (auto& device : devices_) {
      device.answer_fd = bound_socket(SOCK_DGRAM, device.address);
      device.listen_fd = bound_socket(SOCK_STREAM, device.address);
      // made accumulates, so one failed socket or listen leaves ready false even though the loop
      // goes on opening the rest.
      made = made && device.answer_fd >= 0 && device.listen_fd >= 0 && ::listen(device.listen_fd, 4) == 0;
      if (device.listen_fd >= 0) device.port = port_of(device.listen_fd);
    }
  });
  if (!made) return;
  ready_ = true;
  // The thread starts last, after devices_ is complete; serve builds its poll list from it once.
  thread_ = std::thread([this] { serve(); });
}

LanDevices::~LanDevices() {
  // The thread checks stopping_ after each poll of at most 100 ms, or after a description it is
  // serving, and the sockets are closed only after it has been joined.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  for (const auto& device : devices_) {
    if (device.answer_fd >= 0) ::close(device.answer_fd);
    if (device.listen_fd >= 0) ::close(device.listen_fd);
  }
  if (search_fd_ >= 0) ::close(search_fd_);
}

std::string LanDevices::location(int device) const {
  // at throws std::out_of_range for an index outside the started devices.
  const Device& one = devices_.at(static_cast<std::size_t>(device));
  return fmt::format("http://{}:{}/description.xml", one.address, one.port);
}

void LanDevices::claim_gateway(int from, int named) {
  // claim_ is read on the serving thread in answer, hence the lock.
  const std::lock_guard lock(mutex_);
  claim_ = std::pair(from, named);
}

std::vector<LanDevices::Clock::time_point> LanDevices::description_requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void LanDevices::serve() {
  std::vector<pollfd> watch;
  // Slot 0 is the search socket and slot i holds device i-1's listener.
  watch.push_back(pollfd{search_fd_, POLLIN, 0});
  for (const auto& device : devices_) watch.push_back(pollfd{device.listen_fd, POLLIN, 0});
  std::array<char, 2048> buffer{};
  while (!stopping_) {
    for (auto& entry : watch) entry.revents = 0;
    // A timeout or an interrupted poll simply goes round again to recheck stopping_.
    if (::poll(watch.data(), watch.size(), 100) <= 0) continue;
    if ((watch[0].revents & POLLIN) != 0) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const auto got =
          ::recvfrom(search_fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      // Each datagram is handled whole; anything beyond 2048 bytes is cut off.
      if (got > 0) answer(std::string(buffer.data(), static_cast<std::size_t>(got)), from);
    }
    for (std::size_t i = 1; i < watch.size(); ++i) {
      if ((watch[i].revents & POLLIN) != 0) describe(watch[i].fd);
    }
  }
}

void LanDevices::answer(const std::string& search, const sockaddr_in& from) {
  // Only M-SEARCH requests are answered; any other datagram arriving on the group is ignored.
  if (!search.starts_with("M-SEARCH")) return;
  const std::string target = search_target(search);
  // Each reply goes out through the sender's own answer socket, so it comes from that device's
  // address, and goes back to the searcher's source address and port.
  const auto send = [&](const Device& sender, const std::string& st, const std::string& location) {
    const std::string reply = fmt::format(
        "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nST: {0}\r\nUSN: uuid:{1}::{0}\r\nEXT:\r\n"
        "SERVER: Linux UPnP/1.0 Renderer/1.0\r\nLOCATION: {2}\r\n\r\n",
        st, sender.address, location);
    ::sendto(sender.answer_fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
  };
  // For ssdp:all or upnp:rootdevice every device answers once, and always with ST upnp:rootdevice.
  if (target == "upnp:rootdevice" || target == "ssdp:all") {
    for (std::size_t i = 0; i < devices_.size(); ++i) send(devices_[i], "upnp:rootdevice", location(static_cast<int>(i)));
  }
  std::optional<std::pair<int, int>> claim;
  {
    const std::lock_guard lock(mutex_);
    claim = claim_;
  }
  if (claim && target == kGatewayType) {
    send(devices_.at(static_cast<std::size_t>(claim->first)), kGatewayType, location(claim->second));
  }
}

void LanDevices::describe(int listen_fd) {
  const int connection = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) return;
  {
    const std::lock_guard lock(mutex_);
    // The time is taken at accept, before the request is read.
    requests_.push_back(Clock::now());
  }
  // The request head, then the description; nobody else is served meanwhile.
  std::string request;
  std::array<char, 2048> chunk{};
  // The head is awaited for at most 2 s, a peer that closes or errors ends the wait early, and the
  // description is sent whether or not the head arrived.
  const auto deadline = Clock::now() + 2s;
  while (request.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
    pollfd watch{connection, POLLIN, 0};
    if (::poll(&watch, 1, 100) <= 0) continue;
    const auto got = ::recv(connection, chunk.data(), chunk.size(), 0);
    if (got <= 0) break;
    request.append(chunk.data(), static_cast<std::size_t>(got));
  }
  // Finds which device owns this listener; device 0 is the fallback.
  int device = 0;
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (devices_[i].listen_fd == listen_fd) device = static_cast<int>(i);
  }
  const std::string body = description_xml(device);
  // An exact Content-Length and Connection: close mark where the body ends; the connection is
  // closed right after the single send.
  const std::string answer = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
  ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
  ::close(connection);
}

}  // namespace hq::server::testing
