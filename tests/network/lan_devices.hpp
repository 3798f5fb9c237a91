#pragma once
// The other devices of a busy home network, beside the gateway of a
// GatewayNetwork: smart TVs, speakers, printers. Each has an address of its
// own on the gateway's LAN side (10.77.0.10 and up), answers every search
// for root devices at once, and serves the description of a media renderer
// (a device without connection services), recording when it was asked.

#include "network/gateway_network.hpp"

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hq::server::testing {

class LanDevices {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `count` devices (at most 200) on the network's LAN.
  LanDevices(const GatewayNetwork& network, int count);
  ~LanDevices();
  LanDevices(const LanDevices&) = delete;
  LanDevices& operator=(const LanDevices&) = delete;

  bool ready() const { return ready_; }
  // The description address of a device.
  std::string location(int device) const;
  // From now on device `from` also answers each search for the gateway's
  // device type, at once, naming the description of device `named`.
  void claim_gateway(int from, int named);
  // When each description was asked for, in the order they were.
  std::vector<Clock::time_point> description_requests() const;

 private:
  struct Device {
    std::string address;
    std::uint16_t port = 0;
    int answer_fd = -1;  // sends its search answers from its own address
    int listen_fd = -1;
  };

  void serve();
  void answer(const std::string& search, const sockaddr_in& from);
  void describe(int listen_fd);

  std::string netns_;
  std::string interface_;
  std::vector<Device> devices_;
  int search_fd_ = -1;
  std::atomic<bool> ready_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::optional<std::pair<int, int>> claim_;
  std::vector<Clock::time_point> requests_;
};

}  // namespace hq::server::testing
