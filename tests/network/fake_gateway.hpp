#pragma once
// A UPnP gateway that misbehaves on purpose, played by this test process on
// threads inside the gateway namespace of a GatewayNetwork: it answers SSDP
// searches on 239.255.255.250:1900, from its own address, with its
// description's address (every search at once, or only some and late), and
// serves the description and the
// SOAP actions of one WAN IP connection service over HTTP, each either at
// once or one byte a second. Every exchange is recorded with when it began
// and when the client closed it.

#include "network/gateway_network.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hq::server::testing {

enum class Pace {
  prompt,  // the whole answer at once
  drip,    // one byte a second, for as long as the client listens
};

class FakeGateway {
 public:
  using Clock = std::chrono::steady_clock;

  struct Exchange {
    std::string what;  // "description" or the SOAP action
    Clock::time_point began;
    // When the client closed its end; none while it is open, or when the
    // gateway finished the answer first.
    std::optional<Clock::time_point> closed_by_client;
    bool answered = false;  // the whole answer was sent
    bool open = true;       // neither side has ended it yet
  };

  // Starts serving inside `netns` on `address` (its LAN address).
  FakeGateway(std::string netns, std::string address);
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // From now on the answers about `what` (the description or a SOAP action)
  // come at `pace`; everything is answered at once unless told otherwise.
  void answer(const std::string& what, Pace pace);
  // From now on `action` is refused with a SOAP fault (UPnP error 714, no
  // such entry), as a router refuses to delete a mapping it does not hold.
  void refuse(const std::string& action);
  // From now on only searches for one of `targets` are answered, each
  // `delay` after it came; every search is answered at once unless told otherwise.
  void answer_searches_for(std::vector<std::string> targets, std::chrono::milliseconds delay);

  // One search it received.
  struct Search {
    std::string target;  // ST
    std::string mx;      // MX
  };
  std::vector<Search> searches() const;

  bool ready() const { return ready_; }
  std::vector<Exchange> exchanges() const;
  // The exchanges about `what` (the description or an action).
  std::vector<Exchange> exchanges_of(const std::string& what) const;
  // True while an exchange about `what` is open on the gateway's side.
  bool in_flight(const std::string& what) const;
  // The number of exchanges still open.
  std::size_t open_count() const;

 private:
  void answer_searches(int fd);
  void accept_connections(int fd);
  void serve(int fd);
  std::size_t record(std::string what);
  void finish(std::size_t index, bool client_closed);

  std::string netns_;
  std::string address_;
  std::uint16_t http_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ready_{false};
  int ssdp_fd_ = -1;
  int answer_fd_ = -1;
  int listen_fd_ = -1;
  std::thread ssdp_thread_;
  std::thread http_thread_;
  mutable std::mutex mutex_;
  std::vector<Exchange> exchanges_;
  std::vector<std::string> dripping_;
  std::vector<std::string> refused_;
  std::vector<std::string> search_targets_;  // empty: every one
  std::chrono::milliseconds search_delay_{0};
  std::vector<Search> searches_;
  std::vector<std::thread> connections_;
};

// Each test gets a GatewayNetwork with a FakeGateway on the gateway's LAN
// address; a test skips where no network namespaces can be made.
class FakeGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::optional<GatewayNetwork> network_;
  std::optional<FakeGateway> gateway_;
};

}  // namespace hq::server::testing
