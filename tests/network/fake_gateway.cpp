/*
 * A fake UPnP internet gateway for tests, run inside a network namespace. It answers SSDP M-SEARCH
 * multicast over UDP, and serves its device description and WANIPConnection SOAP actions over
 * HTTP. The constructor opens three sockets in the namespace and, only if all of them work, starts
 * one thread for searches and one for accepting connections; each connection is then served on its
 * own thread. Tests change its behaviour with answer, refuse and answer_searches_for, and read
 * what was asked through searches, exchanges and the queries built on them. mutex_ guards every
 * shared list.
 */
#include "network/fake_gateway.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace hq::server::testing {
namespace {

using namespace std::chrono_literals;

// The one service the gateway offers. It appears in the description and as the namespace of each
// SOAP answer.
constexpr const char* kService = "urn:schemas-upnp-org:service:WANIPConnection:1";

// A root gateway device holding a WAN device, which holds a connection device with the service
// above, whose control URL is /ctl/IPConn.
std::string description_xml() {
  return std::string(
             "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
             "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
             "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
             "<friendlyName>Slow gateway</friendlyName><UDN>uuid:5b0c1e0a-6a8f-4c55-9d38-2f0c7f3b9a11</UDN>"
             "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
             "<UDN>uuid:5b0c1e0a-6a8f-4c55-9d38-2f0c7f3b9a12</UDN><serviceList><service>"
             "<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
             "<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL>"
             "<eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList>"
             "<deviceList><device>"
             "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
             "<UDN>uuid:5b0c1e0a-6a8f-4c55-9d38-2f0c7f3b9a13</UDN><serviceList><service><serviceType>") +
         kService +
         "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
         "<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL>"
         "<SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList></device></deviceList></device></deviceList>"
         "</device></root>\r\n";
}

// Only status 200 is labelled OK; any other status is labelled Internal Server Error. Connection:
// close, so each exchange uses its own connection.
std::string http_answer(int status, const std::string& body) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: {}\r\n"
                     "Connection: close\r\n\r\n{}",
                     status, status == 200 ? "OK" : "Internal Server Error", body.size(), body);
}

// A refusal of an action: a SOAP fault naming a UPnP error.
std::string soap_fault(int code, const std::string& description) {
  // The code and description are inserted without escaping.
  return http_answer(500,
                     fmt::format("<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                                 "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
                                 "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>{}</errorCode>"
                                 "<errorDescription>{}</errorDescription></UPnPError></detail></s:Fault></s:Body>"
                                 "</s:Envelope>\r\n",
                                 code, description));
}

// GetStatusInfo and GetExternalIPAddress return values. AddPortMapping and DeletePortMapping
// return an empty response. Any other action gets fault 401. Example: "GetExternalIPAddress" gives
// a 200 carrying NewExternalIPAddress.
std::string soap_answer(const std::string& action) {
  std::string values;
  if (action == "GetStatusInfo") {
    values = "<NewConnectionStatus>Connected</NewConnectionStatus><NewLastConnectionError>ERROR_NONE"
             "</NewLastConnectionError><NewUptime>100</NewUptime>";
  } else if (action == "GetExternalIPAddress") {
    values = "<NewExternalIPAddress>5.6.7.8</NewExternalIPAddress>";
  } else if (action != "AddPortMapping" && action != "DeletePortMapping") {
    return soap_fault(401, "Invalid Action");
  }
  return http_answer(
      200, fmt::format("<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:{0}Response "
                       "xmlns:u=\"{1}\">{2}</u:{0}Response></s:Body></s:Envelope>\r\n",
                       action, kService, values));
}

// The value of a header of the request (any letter case), or empty.
std::string header_of(const std::string& request, const std::string& name) {
  // A lowercased copy is used to find the header, and the original text is used to cut out the
  // value, so the value keeps its case. Searching for "\n" plus the name means a header must start
  // a line, so "st" cannot match inside "HOST". Example: "...\r\nST: urn:x\r\n" with "ST" gives
  // "urn:x". Only leading spaces are trimmed.
  std::string lower = request;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string wanted = "\n" + name + ":";
  std::transform(wanted.begin(), wanted.end(), wanted.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto at = lower.find(wanted);
  if (at == std::string::npos) return {};
  const auto start = at + wanted.size();
  const auto end = request.find('\r', start);
  std::string value = request.substr(start, end == std::string::npos ? std::string::npos : end - start);
  value.erase(0, value.find_first_not_of(' '));
  return value;
}

// True when the client has closed its end (or the connection broke).
bool client_gone(int fd, std::chrono::milliseconds wait) {
  // POLLRDHUP is Linux-specific and reports that the peer shut down its writing side.
  pollfd watch{fd, POLLIN | POLLRDHUP, 0};
  // A timeout or a poll error both count as the client still being there.
  if (::poll(&watch, 1, static_cast<int>(wait.count())) <= 0) return false;
  if ((watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
  char byte = 0;
  // Readable without a hang-up flag: a peek that returns 0 bytes means an orderly close. Pending
  // data or no data means the client is still there.
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace

FakeGateway::FakeGateway(std::string netns, std::string address) : netns_(std::move(netns)), address_(std::move(address)) {
  in_namespace(netns_, [&] {
    // SO_REUSEADDR lets this socket share port 1900 with other sockets bound to it in the same
    // namespace.
    ssdp_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(ssdp_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(1900);
    ip_mreq group{};
    ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
    ::inet_pton(AF_INET, address_.c_str(), &group.imr_interface);
    const bool ssdp = ::bind(ssdp_fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
                      ::setsockopt(ssdp_fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The port is left at zero so the kernel picks one. getsockname reads it back into http_port_,
    // which the LOCATION of each search answer uses.
    sockaddr_in here{};
    here.sin_family = AF_INET;
    ::inet_pton(AF_INET, address_.c_str(), &here.sin_addr);
    socklen_t length = sizeof here;
    const bool http = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&here), sizeof here) == 0 &&
                      ::listen(listen_fd_, 16) == 0 &&
                      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&here), &length) == 0;
    http_port_ = ntohs(here.sin_port);
    // Search answers go out from the gateway's own address, as a device's do.
    answer_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, address_.c_str(), &from.sin_addr);
    // Also bound to port zero. Only the source address matters, so answers come from the gateway's
    // unicast address and not from the multicast socket.
    const bool answers = ::bind(answer_fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
    ready_ = ssdp && http && answers;
  });
  // No threads are started. The destructor then only closes the descriptors that were opened.
  if (!ready_) return;
  ssdp_thread_ = std::thread([this] { answer_searches(ssdp_fd_); });
  http_thread_ = std::thread([this] { accept_connections(listen_fd_); });
}

// stopping_ is set first because every loop polls with a timeout of at most 100 ms (1 s while
// dripping) and checks it. Connection threads are joined only after the accept thread, so none are
// added while connections_ is iterated.
FakeGateway::~FakeGateway() {
  stopping_ = true;
  if (ssdp_thread_.joinable()) ssdp_thread_.join();
  if (http_thread_.joinable()) http_thread_.join();
  for (auto& connection : connections_) connection.join();
  if (ssdp_fd_ >= 0) ::close(ssdp_fd_);
  if (answer_fd_ >= 0) ::close(answer_fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// Answers are queued with a due time. Each pass sends the ones that are due, then waits for a
// search until the next due time, but no more than 100 ms. Example: with a 2500 ms delay, a search
// at time t gets its answer at about t+2.5 s, and the waits shrink as that time nears.
void FakeGateway::answer_searches(int fd) {
  struct Reply {
    Clock::time_point due;
    std::string text;
    sockaddr_in to;
  };
  std::vector<Reply> waiting;
  std::array<char, 2048> buffer{};
  while (!stopping_) {
    const auto now = Clock::now();
    for (auto reply = waiting.begin(); reply != waiting.end();) {
      if (reply->due > now) {
        ++reply;
        continue;
      }
      ::sendto(answer_fd_, reply->text.data(), reply->text.size(), 0, reinterpret_cast<const sockaddr*>(&reply->to),
               sizeof reply->to);
      reply = waiting.erase(reply);
    }
    auto wait = 100ms;
    for (const auto& reply : waiting) {
      // Rounding up means poll does not wake just before a reply is due.
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(reply.due - now));
    }
    pollfd watch{fd, POLLIN, 0};
    // The wait is kept to at least 1 ms. A timeout or error goes back to the top so queued answers
    // are still sent.
    if (::poll(&watch, 1, static_cast<int>(std::max(wait, 1ms).count())) <= 0) continue;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const auto got = ::recvfrom(fd, buffer.data(), buffer.size() - 1, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (got <= 0) continue;
    const std::string request(buffer.data(), static_cast<std::size_t>(got));
    // Only searches are handled; any other datagram on the port is ignored.
    if (!request.starts_with("M-SEARCH")) continue;
    const std::string target = header_of(request, "ST");
    std::chrono::milliseconds delay{0};
    {
      const std::lock_guard lock(mutex_);
      // Every search is recorded, with its MX, before filtering, including searches the gateway
      // will not answer.
      searches_.push_back(Search{target, header_of(request, "MX")});
      // An empty target list means every search target is answered. Leaving the block through
      // continue releases the lock.
      if (!search_targets_.empty() &&
          std::find(search_targets_.begin(), search_targets_.end(), target) == search_targets_.end()) {
        continue;
      }
      delay = search_delay_;
    }
    // The answer repeats the target that was asked for, and its LOCATION points at the HTTP
    // listener.
    std::string reply = fmt::format(
        "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: {0}\r\nUSN: uuid:5b0c1e0a-6a8f-4c55-9d38-2f0c7f3b9a11::{0}"
        "\r\nEXT:\r\nSERVER: Linux UPnP/1.1 SlowGateway/1.0\r\nLOCATION: http://{1}:{2}/rootDesc.xml\r\n\r\n",
        target, address_, http_port_);
    // Sent later, to the address the search came from.
    waiting.push_back(Reply{Clock::now() + delay, std::move(reply), from});
  }
}

void FakeGateway::accept_connections(int fd) {
  while (!stopping_) {
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, 100) <= 0) continue;
    const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    const std::lock_guard lock(mutex_);
    // Each connection runs on its own thread, which closes the socket when serving ends. The list
    // is changed under mutex_.
    connections_.emplace_back([this, connection] {
      serve(connection);
      ::close(connection);
    });
  }
}

void FakeGateway::serve(int fd) {
  // The request: its head, then as much body as it announces.
  std::string request;
  std::array<char, 4096> chunk{};
  // The request has 5 s to arrive whole. If it does not, or if the gateway is stopping or the
  // client closes, no exchange is recorded.
  const auto deadline = Clock::now() + 5s;
  for (;;) {
    const auto head_end = request.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::string announced = header_of(request, "Content-Length");
      const std::size_t body = announced.empty() ? 0 : std::stoul(announced);
      // Done once the head and the number of body bytes in Content-Length are in. Without
      // Content-Length, the head alone is enough.
      if (request.size() >= head_end + 4 + body) break;
    }
    if (stopping_ || Clock::now() > deadline) return;
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, 100) <= 0) continue;
    const auto got = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (got <= 0) return;
    request.append(chunk.data(), static_cast<std::size_t>(got));
  }

  std::string what;
  std::string answer;
  // Any GET, whatever its path, is treated as the description request.
  if (request.starts_with("GET ")) {
    what = "description";
    answer = http_answer(200, description_xml());
  } else {
    const std::string action = header_of(request, "SOAPAction");
    const auto hash = action.find('#');
    // The action name is taken from after '#' in SOAPAction, with quotes removed. Example:
    // "urn:...:1#AddPortMapping" gives AddPortMapping.
    what = hash == std::string::npos ? action : action.substr(hash + 1);
    what.erase(std::remove(what.begin(), what.end(), '"'), what.end());
    answer = soap_answer(what);
  }
  bool drip = false;
  bool refuse = false;
  {
    const std::lock_guard lock(mutex_);
    drip = std::find(dripping_.begin(), dripping_.end(), what) != dripping_.end();
    refuse = std::find(refused_.begin(), refused_.end(), what) != refused_.end();
  }
  // A refused name gets fault 714 in place of its normal answer.
  if (refuse) answer = soap_fault(714, "NoSuchEntryInArray");
  // Recorded before sending, so the exchange's start time comes before any of its bytes go out.
  // Tests compare that time with other devices' requests.
  const std::size_t index = record(what);
  if (!drip) {
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    finish(index, false);
    return;
  }
  // Sent one byte at a time. After each byte the gateway waits up to 1 s to see whether the client
  // has left, so while the client stays open and silent, each byte takes about a second. A client
  // that leaves part way through is recorded as having closed.
  for (const char byte : answer) {
    // Stopping ends the drip. finish then records the exchange as not answered, because stopping_
    // is set.
    if (stopping_) break;
    if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1 || client_gone(fd, 1000ms)) {
      finish(index, true);
      return;
    }
  }
  finish(index, false);
}

// The name is removed first, so it appears in the list at most once. Any pace other than drip just
// returns the name to normal answering.
void FakeGateway::answer(const std::string& what, Pace pace) {
  const std::lock_guard lock(mutex_);
  std::erase(dripping_, what);
  if (pace == Pace::drip) dripping_.push_back(what);
}

// Adding the same action again changes nothing.
void FakeGateway::refuse(const std::string& action) {
  const std::lock_guard lock(mutex_);
  if (std::find(refused_.begin(), refused_.end(), action) == refused_.end()) refused_.push_back(action);
}

// Replaces both settings. Passing an empty list returns to answering every target.
void FakeGateway::answer_searches_for(std::vector<std::string> targets, std::chrono::milliseconds delay) {
  const std::lock_guard lock(mutex_);
  search_targets_ = std::move(targets);
  search_delay_ = delay;
}

std::vector<FakeGateway::Search> FakeGateway::searches() const {
  const std::lock_guard lock(mutex_);
  return searches_;
}

// The returned index stays valid, because exchanges_ only grows.
std::size_t FakeGateway::record(std::string what) {
  const std::lock_guard lock(mutex_);
  exchanges_.push_back(Exchange{std::move(what), Clock::now(), std::nullopt, false});
  return exchanges_.size() - 1;
}

// An exchange finished while the gateway is stopping is not counted as answered. In every case the
// exchange stops being open.
void FakeGateway::finish(std::size_t index, bool client_closed) {
  const std::lock_guard lock(mutex_);
  Exchange& exchange = exchanges_[index];
  if (client_closed) {
    exchange.closed_by_client = Clock::now();
  } else {
    exchange.answered = !stopping_;
  }
  exchange.open = false;
}

std::vector<FakeGateway::Exchange> FakeGateway::exchanges() const {
  const std::lock_guard lock(mutex_);
  return exchanges_;
}

// Filters a copy taken under the lock, so moving elements out of it leaves the gateway's own list
// untouched.
std::vector<FakeGateway::Exchange> FakeGateway::exchanges_of(const std::string& what) const {
  std::vector<Exchange> found;
  for (auto& exchange : exchanges()) {
    if (exchange.what == what) found.push_back(std::move(exchange));
  }
  return found;
}

bool FakeGateway::in_flight(const std::string& what) const {
  const auto found = exchanges_of(what);
  return std::any_of(found.begin(), found.end(), [](const Exchange& exchange) { return exchange.open; });
}

std::size_t FakeGateway::open_count() const {
  const auto all = exchanges();
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const Exchange& e) { return e.open; }));
}

// Skips the test when the network namespaces cannot be built. Otherwise the gateway is placed in
// the network's gateway namespace at kGatewayLan.
void FakeGatewayTest::SetUp() {
  network_.emplace();
  if (network_->skipped()) GTEST_SKIP() << network_->problem();
  ASSERT_EQ(network_->problem(), "");
  gateway_.emplace(network_->gateway(), kGatewayLan);
  ASSERT_TRUE(gateway_->ready());
}

// The gateway is reset first, so its threads stop and its sockets close before the network it
// lives in is taken down.
void FakeGatewayTest::TearDown() {
  gateway_.reset();
  network_.reset();
}

}  // namespace hq::server::testing
