// LAN announcements on a real (namespaced) network: the bytes a client on the
// LAN receives, and an announcer that lives exactly as long as its server's
// process and its LAN switch.

#include "reach/netns.hpp"
#include "reach/reach_fakes.hpp"
#include "server/fakes.hpp"
#include "server/lan_broadcast/announcements.hpp"
#include "server/manager/local_network.hpp"
#include "server/manager_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace hq::server {
namespace {

using namespace std::chrono_literals;
using lan_broadcast::kPeriod;
using test::NetnsPair;

// Returns the low `bytes` bytes of `value`, most significant first, as the announcements carry
// their numbers; for example be(258, 2) gives the two bytes 0x01 0x02.
std::string be(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

// The two listeners on the listener side, and the calling thread moved to the
// sender side for the rest of the test (the run time is made after it).
class OnTheLan : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // NetnsPair::make fills `why` when no pair can be made, and the test is then skipped rather
    // than failed.
    if (auto made = NetnsPair::make(why)) net_.emplace(std::move(*made));
    if (!net_) GTEST_SKIP() << why;
    {
      // Listeners opened here stay bound in the listener namespace after this scope returns the
      // thread to its own namespace.
      test::NetnsEntry listener_side(net_->listener());
      ASSERT_TRUE(listener_side.ok());
      java_.emplace(lan_broadcast::kJavaPort, "224.0.2.60", NetnsPair::kListenerAddress);
      bedrock_.emplace(lan_broadcast::kBedrockPort);
      ASSERT_TRUE(java_->ok() && bedrock_->ok());
    }
    // The thread moves to the sender side only after leaving the listener side, and the run time
    // is built after that, so that its worker threads start in the sender namespace.
    sender_side_.emplace(net_->sender());
    ASSERT_TRUE(sender_side_->ok());
    runtime_.emplace(3);
  }
  void TearDown() override {
    // Leaving the sender side comes after this. Members are destroyed in reverse order, so the
    // listeners close before `net_` deletes the namespaces.
    runtime_.reset();  // its workers leave the namespace with it
    sender_side_.reset();
  }

  template <class T>
  T run(core::Task<T> task) {
    return testing::run(*runtime_, std::move(task));
  }

  // Moves the announcers' clock on by `periods` once one is asleep.
  void tick(int periods = 1) {
    // Advancing before an announcer sleeps could leave the new time unseen by it, so this waits
    // for at least one sleeper, for up to 10 s.
    ASSERT_TRUE(clock_->wait_for_sleepers(1, 10s));
    clock_->advance(periods * kPeriod);
  }
  // Nothing arrives even after a few periods.
  void expect_silence() {
    clock_->advance(3 * kPeriod);
    // Only the Java wait lasts 300 ms; by the time the Bedrock check runs that time has already
    // passed, so it does not wait.
    EXPECT_EQ(java_->receive(300), std::nullopt);
    EXPECT_EQ(bedrock_->receive(0), std::nullopt);
  }

  std::optional<NetnsPair> net_;
  std::optional<test::UdpListener> java_;
  std::optional<test::UdpListener> bedrock_;
  std::optional<test::NetnsEntry> sender_side_;
  std::optional<core::Runtime> runtime_;
  // A fixed starting time in milliseconds, so the time and GUID fields of the Bedrock bytes can be
  // written out exactly.
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(
      std::chrono::system_clock::time_point{std::chrono::milliseconds(1'765'800'000'250)});
};

TEST_F(OnTheLan, ClientsReceiveBothAnnouncementsByteForByte) {
  lan_broadcast::LanBroadcaster table(runtime_->executor(), lan_broadcast::system_sender(), clock_);
  const ServerId id = ServerId::random();
  // The name holds square brackets and a semicolon. The Java text is expected without the
  // brackets, and the Bedrock text with the semicolon turned into a comma, since semicolons
  // separate its fields.
  run(table.start(id, lan_broadcast::Announced{"[EU] Café; Ωmega", Edition::javageyser, 25565, 19133, 40}));

  EXPECT_EQ(java_->receive(5000), "[MOTD]EU Café; Ωmega[/MOTD][AD]25565[/AD]");
  // The long number is the starting time in milliseconds times one million, which is the same
  // value as the GUID field built below.
  const std::string text = "MCPE;[EU] Café, Ωmega;686;1.21.50;0;40;1765800000250000000;Hollowquill;Survival;1;19133;19133;";
  const std::string expected = std::string("\x1C", 1) + be(1'765'800'000'250ULL, 8) + be(1'765'800'000'250'000'000ULL, 8) +
                               std::string("\x00\xFF\xFF\x00\xFE\xFE\xFE\xFE\xFD\xFD\xFD\xFD\x12\x34\x56\x78", 16) +
                               be(text.size(), 2) + text;
  EXPECT_EQ(bedrock_->receive(5000), expected);

  tick();
  const auto second = bedrock_->receive(5000);
  ASSERT_TRUE(second.has_value());
  // 1'765'800'001'750 is the starting time plus 1500 ms, which the test expects after one tick of
  // kPeriod.
  EXPECT_EQ(second->substr(1, 8), be(1'765'800'001'750ULL, 8));  // the time of sending
  EXPECT_EQ(second->substr(9), expected.substr(9));              // the same GUID and text
  // Drops the Java datagram of the second round, so that expect_silence counts only what follows
  // the stop.
  java_->drain();

  run(table.stop(id));
  expect_silence();
}

// A manager with the stand-in Java server and the real announcers.
class ServerOnTheLan : public OnTheLan {
 protected:
  void SetUp() override {
    OnTheLan::SetUp();
    // After a skip or a failure the run time may not exist, so nothing more is built.
    if (IsSkipped() || HasFatalFailure()) return;
    LocalNetworkOptions options;
    options.firewall = std::make_shared<test::RecordingFirewall>();
    // The announcers use the manual clock and tick() drives them, while the manager below keeps
    // real time for its watch and stop checks.
    options.clock = clock_;
    network_ = std::make_shared<LocalNetwork>(options);
    ManagerServices services;
    services.provisioning = std::make_shared<testing::FakeProvisioning>();
    services.notices = std::make_shared<testing::RecordingNotices>();
    services.crash_handler = crashes_;
    services.reachability = combined_reachability(nullptr, network_);
    ManagerOptions manager_options;
    manager_options.clock = std::make_shared<core::SystemClock>();
    manager_options.watch_period = 100ms;
    manager_options.stop_check_period = 100ms;
    manager_options.stop_checks = 3;
    manager_ = testing::make_manager(*runtime_, temp_ / "servers", services, manager_options);
    // The "[LAN] Hub" name and port 25565 give the expected "[MOTD]LAN Hub[/MOTD][AD]25565[/AD]".
    server_ = testing::make_server(temp_ / "servers", "[LAN] Hub");
    server_.config.port = 25565;
    server_.config.lan_broadcast_enabled = true;
    testing::prepare_standin_folder(server_);
    run(manager_->upsert(server_));
  }
  void TearDown() override {
    if (manager_) {
      // Servers are stopped while the manager and run time still exist, so their announcers end
      // before those are torn down.
      for (const auto& s : run(manager_->list())) (void)run(manager_->stop(s.id));
      manager_.reset();
    }
    network_.reset();
    OnTheLan::TearDown();
  }

  void start() { ASSERT_TRUE(run(manager_->start(server_.id)).ok()); }
  void switch_lan(bool on) {
    ServerConfigPatch patch;
    patch.lan_broadcast_enabled = on;
    ASSERT_TRUE(run(manager_->update_settings(server_.id, patch)).ok());
  }
  void expect_announced() { EXPECT_EQ(java_->receive(5000), "[MOTD]LAN Hub[/MOTD][AD]25565[/AD]"); }
  std::size_t announcers() { return run(network_->announcers()); }

  hq::test::TempDir temp_;
  std::shared_ptr<testing::RecordingCrashHandler> crashes_ = std::make_shared<testing::RecordingCrashHandler>();
  std::shared_ptr<LocalNetwork> network_;
  std::shared_ptr<ServerManager> manager_;
  ServerInstance server_;
};

TEST_F(ServerOnTheLan, TheLanSwitchStartsAndEndsTheAnnouncerOfARunningServerOnly) {
  switch_lan(false);
  switch_lan(true);  // offline: only stored
  EXPECT_EQ(announcers(), 0U);
  start();
  expect_announced();
  tick();
  expect_announced();

  switch_lan(false);
  EXPECT_EQ(announcers(), 0U);
  expect_silence();
  switch_lan(true);
  expect_announced();
  // With no tick, the receive below waits 300 ms without getting anything, which shows that the
  // unchanged switch made no new announcer.
  switch_lan(true);  // unchanged: the running announcer stays
  EXPECT_EQ(announcers(), 1U);
  EXPECT_EQ(java_->receive(300), std::nullopt);

  ASSERT_TRUE(run(manager_->restart(server_.id)));
  EXPECT_EQ(announcers(), 1U);
  expect_announced();
  ASSERT_TRUE(run(manager_->stop(server_.id)));
  EXPECT_EQ(announcers(), 0U);
  java_->drain();
  expect_silence();
}

TEST_F(ServerOnTheLan, AForcedStopAndACrashEndTheAnnouncer) {
  start();
  expect_announced();
  ASSERT_TRUE(run(manager_->send_command(server_.id, "standin hang")));
  ASSERT_TRUE(run(manager_->stop(server_.id)));  // the stand-in ignores "stop": it is killed
  // The check is made right after the stop returns, without waiting.
  EXPECT_FALSE(manager_->is_running_now(server_.id));
  EXPECT_EQ(announcers(), 0U);
  java_->drain();
  expect_silence();

  start();
  expect_announced();
  ASSERT_TRUE(run(manager_->send_command(server_.id, "standin crash")));
  // Waits until the crash has been handled before counting announcers.
  ASSERT_TRUE(testing::eventually([&] { return crashes_->crashes.load() == 1; }));
  EXPECT_EQ(announcers(), 0U);
  java_->drain();
  expect_silence();
}

}  // namespace
}  // namespace hq::server
