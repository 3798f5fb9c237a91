#pragma once
// The LAN announcers: one task per announced server that sends the server's
// LAN announcements every 1.5 s, the first at once. Java servers announce by
// multicast, Bedrock servers by broadcast, Java servers with Geyser both ways
// (the Bedrock one only with a Bedrock port). Best effort: a socket that
// cannot be opened or a refused send drops that one announcement.
//
// At most one announcer runs per server: a start replaces the running one
// (with a new GUID), and a stop returns once the announcer has ended, so
// nothing more is sent for the server after it.

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/rw_lock.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"
#include "platform/udp_send.hpp"
#include "server/model/server_config.hpp"
#include "server/model/server_instance.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace hq::server::lan_broadcast {

inline constexpr std::chrono::milliseconds kPeriod{1500};

// Sends one datagram from a fresh socket (tests replace it).
class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  virtual core::Status send(const platform::DatagramTarget& target, std::string_view bytes) = 0;
};

std::shared_ptr<DatagramSender> system_sender();

// What an announcer announces, fixed when it starts.
struct Announced {
  std::string name;
  Edition edition = Edition::java;
  std::uint16_t port = 0;
  std::optional<std::uint16_t> bedrock_port;
  std::uint32_t max_players = 0;

  static Announced of(const ServerInstance& server);
};

// One round of announcements (one tick of an announcer).
void announce_once(DatagramSender& sender, const Announced& announced, std::uint64_t guid,
                   std::chrono::system_clock::time_point now);

// The announcer table. Tasks run on `executor`; the clock paces them and gives
// the GUID and the time in the Bedrock pong.
class LanBroadcaster {
 public:
  LanBroadcaster(core::Executor executor, std::shared_ptr<DatagramSender> sender = system_sender(),
                 std::shared_ptr<core::Clock> clock = core::default_clock());
  ~LanBroadcaster();
  LanBroadcaster(const LanBroadcaster&) = delete;
  LanBroadcaster& operator=(const LanBroadcaster&) = delete;

  // Replaces any announcer of `id` with a new one.
  core::Task<void> start(ServerId id, Announced announced);
  // Ends the announcer of `id`, if any, and waits until it has ended.
  core::Task<void> stop(ServerId id);
  // The number of announcers in the table.
  core::Task<std::size_t> count();

 private:
  core::Executor executor_;
  std::shared_ptr<DatagramSender> sender_;
  std::shared_ptr<core::Clock> clock_;
  core::RwLock lock_;
  std::unordered_map<ServerId, core::TaskHandle> table_;
};

}  // namespace hq::server::lan_broadcast
