#pragma once
// Helpers of the network tests: a recording gateway client, three loopback
// echo services, and whether this test process has a network namespace of
// its own (made in main) with only the loopback interface.

#include "server/network/igd_client.hpp"
#include "support/fake_http_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace hq::server::testing {

// True when main moved the process into a network namespace of its own: only
// loopback, with 203.0.113.7 (the documentation address the echo fakes
// answer) on it, so probes of that "public" address stay on this machine.
bool isolated_network();
inline constexpr const char* kPublicAddress = "203.0.113.7";

// A gateway that records every call and answers as configured. A search
// finds the gateway at `control_url`; the calls to a gateway record the
// control address they went to (targets()), and a gateway in `silent` gives
// no answer.
class FakeIgd final : public upnp::IgdClient {
 public:
  std::optional<upnp::Gateway> search(const upnp::CallLimit& /*limit*/) override {
    const std::lock_guard lock(mutex_);
    calls_.push_back("search");
    if (!gateway_present) return std::nullopt;
    return upnp::Gateway{control_url, "urn:schemas-upnp-org:service:WANIPConnection:1"};
  }
  bool add_port_mapping(const upnp::Gateway& gateway, upnp::Protocol protocol, std::uint16_t port,
                        const std::string& internal_client, std::chrono::seconds lease,
                        const std::string& description, const upnp::CallLimit& /*limit*/) override {
    const std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("add {} {} {} {} {}", upnp::protocol_name(protocol), port, internal_client,
                                 lease.count(), description));
    targets_.push_back(gateway.control_url);
    return add_succeeds && !silent.contains(gateway.control_url);
  }
  std::optional<std::string> external_address(const upnp::Gateway& gateway, const upnp::CallLimit& /*limit*/) override {
    const std::lock_guard lock(mutex_);
    calls_.push_back("external");
    targets_.push_back(gateway.control_url);
    return external;
  }
  bool delete_port_mapping(const upnp::Gateway& gateway, upnp::Protocol protocol, std::uint16_t port,
                           const upnp::CallLimit& /*limit*/) override {
    const std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("delete {} {}", upnp::protocol_name(protocol), port));
    targets_.push_back(gateway.control_url);
    return !silent.contains(gateway.control_url);
  }

  std::vector<std::string> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> targets() const {
    const std::lock_guard lock(mutex_);
    return targets_;
  }
  void clear() {
    const std::lock_guard lock(mutex_);
    calls_.clear();
    targets_.clear();
  }

  // Configure before use (control_url and silent before a call only).
  bool gateway_present = true;
  bool add_succeeds = true;
  std::optional<std::string> external = std::string(kPublicAddress);
  std::string control_url = "http://192.168.1.1:5000/ctl/IPConn";
  std::set<std::string> silent;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> targets_;
};

// Three echo services on loopback; each answers at the path its place in the
// order gives it ("/", "/ip", "/").
class EchoServices {
 public:
  EchoServices() {
    for (auto& service : services_) service = std::make_unique<test::FakeHttpServer>();
  }
  void answer(std::size_t index, test::Reply reply) {
    services_[index]->route("GET", index == 1 ? "/ip" : "/", std::move(reply));
  }
  // Every service answers `body`.
  void all_answer(const std::string& body) {
    for (std::size_t i = 0; i < services_.size(); ++i) answer(i, test::Reply::text(200, body));
  }
  std::vector<std::string> base_urls() const {
    std::vector<std::string> urls;
    for (const auto& service : services_) urls.push_back(service->base_url());
    return urls;
  }
  test::FakeHttpServer& service(std::size_t index) { return *services_[index]; }
  std::size_t request_count() const {
    std::size_t count = 0;
    for (const auto& service : services_) count += service->requests().size();
    return count;
  }

 private:
  std::array<std::unique_ptr<test::FakeHttpServer>, 3> services_;
};

// An answer that comes only after the clients' time limit.
inline test::Reply too_late(std::chrono::milliseconds delay = std::chrono::milliseconds(3000)) {
  test::Reply reply = test::Reply::text(200, kPublicAddress);
  reply.delay_before_headers = delay;
  return reply;
}

// A socket of `type` bound to `host` (127.0.0.1 unless told) on a port the system picks.
inline int bound_socket(int type, std::uint16_t& port, std::uint32_t host = INADDR_LOOPBACK) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(host);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// Answers the first datagram with `reply` (nothing when none) and keeps
// what it received.
class UdpResponder {
 public:
  explicit UdpResponder(std::optional<std::vector<std::uint8_t>> reply, std::uint32_t host = INADDR_LOOPBACK)
      : fd_(bound_socket(SOCK_DGRAM, port_, host)) {
    thread_ = std::thread([this, reply = std::move(reply)] {
      std::vector<std::uint8_t> buffer(2048);
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const auto got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got < 0) return;
      received_.assign(buffer.begin(), buffer.begin() + got);
      if (reply) ::sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    });
  }
  ~UdpResponder() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::uint8_t> received() {
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  std::uint16_t port_ = 0;
  int fd_;
  std::vector<std::uint8_t> received_;
  std::thread thread_;
};

}  // namespace hq::server::testing
