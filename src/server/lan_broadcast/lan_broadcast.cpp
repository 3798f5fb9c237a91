/*
 * Runs one periodic announcer task per server and keeps their handles in a table guarded by a
 * read-write lock. start and stop take entries out of the table under the write lock and end the
 * removed announcer only after the lock is released; end aborts a task and waits for it to finish.
 * Each tick calls announce_once, which picks the Java announcement, the Bedrock one or both by
 * edition and hands them to the shared DatagramSender, ignoring its status.
 */
#include "server/lan_broadcast/lan_broadcast.hpp"

#include "core/interval.hpp"
#include "server/lan_broadcast/announcements.hpp"

#include <utility>

namespace hq::server::lan_broadcast {
namespace {

class SystemSender final : public DatagramSender {
 public:
  core::Status send(const platform::DatagramTarget& target, std::string_view bytes) override {
    return platform::send_datagram(target, bytes);
  }
};

void send_java(DatagramSender& sender, const Announced& announced) {
  const std::string text = java_announcement(announced.name, announced.port);
  (void)sender.send(platform::DatagramTarget{kJavaGroup, kJavaPort, false}, text);
}

void send_bedrock(DatagramSender& sender, const Announced& announced, std::uint64_t guid, std::uint16_t port,
                  std::chrono::system_clock::time_point now) {
  const std::string packet = bedrock_announcement(announced.name, guid, announced.max_players, port, now);
  (void)sender.send(platform::DatagramTarget{kBedrockBroadcast, kBedrockPort, true}, packet);
}

core::Task<void> announce_loop(Announced announced, std::shared_ptr<DatagramSender> sender,
                               std::shared_ptr<core::Clock> clock) {
  // The GUID is taken once, so it stays fixed across the ticks of one announcer and changes only
  // with a new start. The lambda's copies of the sender and clock pointers keep both alive for the
  // task's life; the loop ends only when the task is aborted.
  const std::uint64_t guid = guid_at(clock->utc_now());
  core::Interval ticks(kPeriod, core::FirstTick::immediately, clock);
  for (;;) {
    co_await ticks.tick();
    announce_once(*sender, announced, guid, clock->utc_now());
  }
}

// Ends an announcer that has left the table and waits for its end.
core::Task<void> end(core::TaskHandle announcer) {
  if (!announcer) co_return;
  announcer.abort();
  (void)co_await announcer.join();
}

}  // namespace

std::shared_ptr<DatagramSender> system_sender() { return std::make_shared<SystemSender>(); }

Announced Announced::of(const ServerInstance& server) {
  const ServerConfig& config = server.config;
  return Announced{config.name, config.edition, config.port, config.bedrock_port, server.max_players};
}

void announce_once(DatagramSender& sender, const Announced& announced, std::uint64_t guid,
                   std::chrono::system_clock::time_point now) {
  switch (announced.edition) {
    case Edition::java:
      send_java(sender, announced);
      break;
    case Edition::bedrock:
      // A pure Bedrock server announces its main port; the Geyser case below uses bedrock_port
      // instead and skips the Bedrock pong when it is unset.
      send_bedrock(sender, announced, guid, announced.port, now);
      break;
    case Edition::javageyser:
      send_java(sender, announced);
      if (announced.bedrock_port) send_bedrock(sender, announced, guid, *announced.bedrock_port, now);
      break;
  }
}

LanBroadcaster::LanBroadcaster(core::Executor executor, std::shared_ptr<DatagramSender> sender,
                               std::shared_ptr<core::Clock> clock)
    : executor_(std::move(executor)), sender_(std::move(sender)), clock_(std::move(clock)) {}

LanBroadcaster::~LanBroadcaster() {
  // Aborts each announcer without waiting for it to end, since a destructor cannot co_await.
  for (auto& [id, announcer] : table_) announcer.abort();
}

core::Task<void> LanBroadcaster::start(ServerId id, Announced announced) {
  co_await stop(id);
  auto loop = [announced = std::move(announced), sender = sender_, clock = clock_] {
    return announce_loop(announced, sender, clock);
  };
  core::TaskHandle started = core::spawn(executor_, std::move(loop));
  core::TaskHandle replaced;
  {
    auto guard = co_await lock_.write();
    // Another start may have recorded an announcer since the stop above.
    if (auto found = table_.find(id); found != table_.end()) replaced = std::move(found->second);
    table_.insert_or_assign(id, std::move(started));
  }
  // Ending the old announcer after the lock is released keeps count, start and stop from waiting
  // while it winds down.
  co_await end(std::move(replaced));
}

core::Task<void> LanBroadcaster::stop(ServerId id) {
  core::TaskHandle removed;
  {
    auto guard = co_await lock_.write();
    if (auto node = table_.extract(id)) removed = std::move(node.mapped());
  }
  co_await end(std::move(removed));
}

core::Task<std::size_t> LanBroadcaster::count() {
  auto guard = co_await lock_.read();
  co_return table_.size();
}

}  // namespace hq::server::lan_broadcast
