// Start, console, stop and the exit watcher, driven with the stand-in server.

#include "fakes.hpp"
#include "manager_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <iterator>

namespace hq::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::run;
using testing::wait_for_line;

// Reads lines until one contains `text`; false when the console ends or lags.
core::Task<std::uint32_t> pid_of(ServerManager& manager, ServerId id) {
  // Asks the manager's process table for the live process id of `id` and unwraps it with value(),
  // so it is only meant for a server that has a running process; the test below uses it to freeze
  // one server with SIGSTOP.
  co_return (co_await manager.processes().pid_of(id)).value();
}

// Each test gets its own four-thread runtime, temporary directory and recording fakes for
// provisioning, notices and crash reports. The manager is built on first use, so a test can still
// change options_ before it touches manager() or add_server().
class LifecycleTest : public ::testing::Test {
 protected:
  // The fakes must be in services_ before the first manager() call, because that call hands
  // services_ to the new manager.
  void SetUp() override {
    services_.provisioning = provisioning_;
    services_.notices = notices_;
    services_.crash_handler = crashes_;
  }

  // A registered Java server whose folder holds the stand-in server.jar.
  ServerInstance add_server(ServerConfig change(ServerConfig) = nullptr) {
    auto server = testing::make_server(temp_.path(), "Stand-in");
    // `change` is a plain function pointer, so only captureless lambdas fit; when it is null the
    // default config from make_server is kept.
    if (change) server.config = change(server.config);
    testing::prepare_standin_folder(server);
    // Registering goes through manager(), so the first add_server in a test is also where the
    // manager is created with the options set so far.
    run(runtime_, manager().upsert(server));
    return server;
  }

  ServerManager& manager() {
    // Created once per test: options_ changed after this call no longer reach the manager.
    if (!manager_) manager_ = testing::make_manager(runtime_, temp_.path(), services_, options_);
    return *manager_;
  }
  // Dereferences the looked-up record, so `id` must already be registered.
  ServerStatus status(ServerId id) { return run(runtime_, manager().get(id))->status; }

  core::Runtime runtime_{4};
  test::TempDir temp_;
  std::shared_ptr<testing::FakeProvisioning> provisioning_ = std::make_shared<testing::FakeProvisioning>();
  std::shared_ptr<testing::RecordingNotices> notices_ = std::make_shared<testing::RecordingNotices>();
  std::shared_ptr<testing::RecordingCrashHandler> crashes_ = std::make_shared<testing::RecordingCrashHandler>();
  ManagerServices services_;
  // Both periods are short on the real clock, so exit detection and stop checks finish quickly;
  // the crash test swaps in a ManualClock and a longer period.
  ManagerOptions options_ = [] {
    ManagerOptions options;
    options.clock = std::make_shared<core::SystemClock>();
    options.watch_period = 100ms;
    options.stop_check_period = 100ms;
    return options;
  }();
  std::shared_ptr<ServerManager> manager_;
};

TEST_F(LifecycleTest, StartReachesOnlineCarriesTheConsoleAndStops) {
  const auto server = add_server([](ServerConfig c) {
    // With a webhook configured, the recording notices are expected to see exactly one online and
    // one offline message for this server further down.
    c.discord_webhook_url = "http://127.0.0.1:9/hook";
    return c;
  });
  // On success start hands back a console receiver; on failure the error message explains why.
  auto rx = run(runtime_, manager().start(server.id));
  ASSERT_TRUE(rx.ok()) << rx.error().message;
  EXPECT_EQ(status(server.id), ServerStatus::online);
  EXPECT_TRUE(run(runtime_, manager().get(server.id))->last_started_at);
  ASSERT_TRUE(run(runtime_, wait_for_line(*rx, "For help, type \"help\"")));

  // A second start only subscribes.
  auto again = run(runtime_, manager().start(server.id));
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(run(runtime_, manager().send_command(server.id, "list")).ok());
  // Both receivers see the same reply, so the console is delivered to every subscriber, not split
  // between them.
  EXPECT_TRUE(run(runtime_, wait_for_line(*rx, "players online")));
  EXPECT_TRUE(run(runtime_, wait_for_line(*again, "players online")));
  ASSERT_TRUE(run(runtime_, manager().send_command(server.id, "standin stderr to the error stream")).ok());
  EXPECT_TRUE(run(runtime_, wait_for_line(*rx, "to the error stream")));

  ASSERT_TRUE(run(runtime_, manager().stop(server.id)).ok());
  EXPECT_EQ(status(server.id), ServerStatus::offline);
  // After stop there is no console left to subscribe to, and commands are refused with a fixed
  // message.
  EXPECT_FALSE(run(runtime_, manager().subscribe_console(server.id)));
  EXPECT_EQ(run(runtime_, manager().send_command(server.id, "list")).error().message, "server is not running");
  EXPECT_EQ(notices_->online, std::vector<std::string>{"Stand-in@this host"});
  // The offline notice may land after stop returns, so it is polled, while the online notice is
  // already recorded once start returns.
  EXPECT_TRUE(eventually([&] { return notices_->offline_count() == 1; }));
  // A stop that was asked for is never counted as a crash.
  EXPECT_EQ(crashes_->crashes, 0);
}

TEST_F(LifecycleTest, RefusedAndFailedStartsLeaveTheServerOffline) {
  // Unknown ids are refused with fixed texts rather than being treated as offline servers.
  EXPECT_EQ(run(runtime_, manager().start(ServerId::random())).error().message, "no such server");
  EXPECT_EQ(run(runtime_, manager().stop(ServerId::random())).error().message, "server is not running");

  // A status written without a game behind it holds no start back: what runs is asked of the processes.
  for (ServerStatus stale : {ServerStatus::starting, ServerStatus::online, ServerStatus::stopping}) {
    auto server = add_server();
    // Only the stored record claims the stale status; no process exists behind it.
    server.status = stale;
    run(runtime_, manager().upsert(server));
    // The start still succeeds and reaches online, because whether a server runs is decided by its
    // process, not by the stored status.
    ASSERT_TRUE(run(runtime_, manager().start(server.id)).ok());
    EXPECT_EQ(status(server.id), ServerStatus::online);
    ASSERT_TRUE(run(runtime_, manager().stop(server.id)).ok());
  }

  struct Case {
    const char* label;
    std::function<void(ServerInstance&)> prepare;
    std::string error;  // how the text begins; empty: any text
  };
  // 511 MB sits just below the 512 minimum; only the missing server.jar case pins the start of the
  // message, the other two accept any non-empty text.
  const std::vector<Case> cases = {
      {"ram below 512", [](ServerInstance& s) { s.config.ram_mb = 511; }, ""},
      {"missing server.jar", [](ServerInstance& s) { fs::remove(s.dir / "server.jar"); },
       "server.jar is missing from the server folder"},
      {"program that cannot run", [this](ServerInstance&) { provisioning_->java = "/nonexistent/bin/java"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto server = add_server();
    // Each case breaks one thing after the folder is prepared, then upsert stores the changed
    // config.
    c.prepare(server);
    run(runtime_, manager().upsert(server));
    auto started = run(runtime_, manager().start(server.id));
    ASSERT_FALSE(started.ok());
    if (!c.error.empty()) {
      EXPECT_TRUE(started.error().message.starts_with(c.error)) << started.error().message;
    }
    EXPECT_FALSE(started.error().message.empty());
    EXPECT_EQ(status(server.id), ServerStatus::offline);
    // A stop of a server without a process keeps its status.
    EXPECT_EQ(run(runtime_, manager().stop(server.id)).error().message, "server is not running");
    EXPECT_EQ(status(server.id), ServerStatus::offline);
    // The Java path is reset after each case so the next one starts from a working provisioning
    // fake.
    provisioning_->java = "java";
  }
}

TEST_F(LifecycleTest, StartFailuresSayWhatIsWrongAndWhatToDo) {
  struct Case {
    const char* label;
    Edition edition;
    std::function<void(LifecycleTest&, ServerInstance&)> prepare;
    std::function<std::string(const ServerInstance&)> sentence;
  };
  // Mode 0644 removes every execute bit, so running the file fails with "Permission denied", which
  // the expected sentences quote.
  const auto no_exec = [](const fs::path& file) { ::chmod(file.c_str(), 0644); };
  const std::vector<Case> cases = {
      {"no server folder", Edition::java, [](LifecycleTest&, ServerInstance& s) { fs::remove_all(s.dir); },
       [](const ServerInstance& s) {
         return "The server folder " + s.dir.string() + " is missing. Restore it, or delete this server and create it again.";
       }},
      {"no server.jar", Edition::java, [](LifecycleTest&, ServerInstance& s) { fs::remove(s.dir / "server.jar"); },
       [](const ServerInstance& s) {
         return "server.jar is missing from the server folder. Put it back into " + s.dir.string() +
                ", or create the server again.";
       }},
      {"no Java runtime", Edition::java,
       [this](LifecycleTest&, ServerInstance&) { provisioning_->java = "/nonexistent/bin/java"; },
       [](const ServerInstance& s) {
         // The Java major version in the advice comes from the server's own config.
         const auto major = std::to_string(s.config.java_major);
         return "Java could not be started: /nonexistent/bin/java is missing. Start the server again to reinstall its "
                "Java " + major + " runtime, or install Java " + major + ".";
       }},
      {"no java in PATH", Edition::java,
       [this](LifecycleTest&, ServerInstance&) { provisioning_->java = "hq-no-such-java"; },
       [](const ServerInstance& s) {
         return "Java could not be started: no \"hq-no-such-java\" program was found in PATH. Install Java " +
                std::to_string(s.config.java_major) + " and start the server again.";
       }},
      {"a Java that is no program", Edition::java,
       [this, no_exec](LifecycleTest&, ServerInstance& s) {
         // The Java path points at a file that exists in the server folder but holds text and
         // cannot be executed.
         provisioning_->java = s.dir / "java";
         std::ofstream(s.dir / "java") << "not a program";
         no_exec(s.dir / "java");
       },
       [](const ServerInstance& s) {
         return "Java could not be started: " + (s.dir / "java").string() + " cannot be run (Permission denied).";
       }},
      {"no bedrock_server", Edition::bedrock, [](LifecycleTest&, ServerInstance&) {},
       [](const ServerInstance& s) {
         return "bedrock_server is missing from the server folder. Put the Bedrock Dedicated Server's files back "
                "into " + s.dir.string() + ", or create the server again.";
       }},
      {"bedrock_server that is no program", Edition::bedrock,
       [no_exec](LifecycleTest&, ServerInstance& s) {
         fs::copy_file(HQ_STANDIN_BEDROCK, s.dir / "bedrock_server");
         no_exec(s.dir / "bedrock_server");
       },
       [](const ServerInstance&) {
         // This sentence names no folder, so it ignores the server it is given.
         return std::string("bedrock_server in the server folder cannot be run (Permission denied). Make it "
                            "executable, for example with chmod +x bedrock_server.");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto server = testing::make_server(temp_.path(), c.label, c.edition);
    if (c.edition == Edition::bedrock) {
      fs::create_directories(server.dir);
    } else {
      testing::prepare_standin_folder(server);
    }
    c.prepare(*this, server);
    run(runtime_, manager().upsert(server));
    auto started = run(runtime_, manager().start(server.id));
    ASSERT_FALSE(started.ok());
    // The whole message must match, including the advice on what to do next.
    EXPECT_EQ(started.error().message, c.sentence(server));
    EXPECT_EQ(status(server.id), ServerStatus::offline);
    provisioning_->java = "java";
  }
}

TEST_F(LifecycleTest, TheRestartAdviceEndsWithTheProcess) {
  const std::vector<std::pair<const char*, std::string>> ends = {{"stop", ""}, {"crash", "standin crash 3"}};
  for (const auto& [label, command] : ends) {
    SCOPED_TRACE(label);
    const auto server = add_server();
    ASSERT_TRUE(run(runtime_, manager().start(server.id)).ok());
    // Marks the running server as needing a restart, with a reason kept in its record.
    run(runtime_, manager().recommend_restart(server.id, "A mod/plugin change needs a restart to take effect."));
    ASSERT_TRUE(run(runtime_, manager().get(server.id))->restart_recommended);
    if (command.empty()) {
      ASSERT_TRUE(run(runtime_, manager().stop(server.id)).ok());
    } else {
      ASSERT_TRUE(run(runtime_, manager().send_command(server.id, command)).ok());
      // The exit is seen by the watcher, not by send_command, so the test waits until the crash
      // handler has been called once.
      ASSERT_TRUE(eventually([&] { return crashes_->crashes == 1; }));
    }
    const auto after = run(runtime_, manager().get(server.id));
    // Both the flag and its reason are cleared whichever way the process ended.
    EXPECT_FALSE(after->restart_recommended);
    EXPECT_FALSE(after->restart_reason);
  }
}

TEST_F(LifecycleTest, AServerThatStopsReadingHoldsUpNoOtherServer) {
  // Each command write may block for up to 5 s; six queued one after another would take the 30 s
  // the later comment mentions.
  options_.command_write_limit = 5s;
  // Two stop checks 100 ms apart are all the frozen process gets before it is ended.
  options_.stop_checks = 2;
  const auto stuck = add_server();
  const auto healthy = add_server();
  for (const auto& server : {stuck, healthy}) {
    auto rx = run(runtime_, manager().start(server.id));
    ASSERT_TRUE(rx.ok()) << rx.error().message;
    ASSERT_TRUE(run(runtime_, wait_for_line(*rx, "For help")));
  }
  // SIGSTOP freezes the stuck server, so it stops reading its input while its process still
  // exists.
  ASSERT_EQ(::kill(static_cast<pid_t>(run(runtime_, pid_of(manager(), stuck.id))), SIGSTOP), 0);
  // Six commands larger than the pipe: the first fills it, five wait their turn.
  std::vector<std::future<core::Status>> pending;
  for (int i = 0; i < 6; ++i) {
    // Each command is spawned on its own with use_future, so all six are queued at once and the
    // test keeps their results for later.
    pending.push_back(boost::asio::co_spawn(runtime_.executor(),
                                            manager().send_command(stuck.id, "say " + std::string(256 * 1024, 'x')),
                                            boost::asio::use_future));
  }
  // Long enough for the six commands to queue, well short of the 5 s write limit.
  std::this_thread::sleep_for(300ms);

  // Written before the first of the stuck server's commands meets its limit.
  ASSERT_TRUE(run(runtime_, manager().send_command(healthy.id, "list")).ok());
  // wait_for(0s) only polls: the first stuck command is still pending, so the healthy server's
  // command did not wait behind it.
  EXPECT_EQ(pending.front().wait_for(0s), std::future_status::timeout) << "the command waited for the stuck server's";
  EXPECT_TRUE(run(runtime_, manager().get(healthy.id)).has_value());

  // "stop" goes ahead of the waiting commands; the process takes nothing, so
  // it is ended, and the commands still waiting are dropped, not written.
  ASSERT_TRUE(run(runtime_, manager().stop(stuck.id)).ok());
  EXPECT_FALSE(manager().is_running_now(stuck.id));
  EXPECT_EQ(status(stuck.id), ServerStatus::offline);
  // One was being written (whichever took the turn first: they were asked
  // at once); the five behind it failed once the process was gone, none of
  // them waiting out its own limit (one after another, that would take 30 s).
  int timed_out = 0;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    SCOPED_TRACE("command " + std::to_string(i));
    // 10 s is far below the 30 s that six limits one after another would need, so a queue that
    // waited out each limit fails here.
    ASSERT_EQ(pending[i].wait_for(10s), std::future_status::ready);
    const auto sent = pending[i].get();
    EXPECT_FALSE(sent.ok());
    // Only time-outs are counted; any other failure is allowed once the process is gone.
    if (!sent.ok() && sent.error().message.find("did not read its input") != std::string::npos) ++timed_out;
  }
  EXPECT_LE(timed_out, 1) << "a command behind the one being written waited out its own limit";
  EXPECT_EQ(crashes_->crashes, 0);
  ASSERT_TRUE(run(runtime_, manager().send_command(healthy.id, "list")).ok());
  ASSERT_TRUE(run(runtime_, manager().stop(healthy.id)).ok());
}

TEST_F(LifecycleTest, StopThatTimesOutKillsTheProcessAndResetsTheRecord) {
  // Three checks 100 ms apart before the hanging process is ended.
  options_.stop_checks = 3;
  const auto server = add_server([](ServerConfig c) {
    c.discord_webhook_url = "http://127.0.0.1:9/hook";
    return c;
  });
  auto rx = run(runtime_, manager().start(server.id));
  ASSERT_TRUE(rx.ok()) << rx.error().message;
  ASSERT_TRUE(run(runtime_, wait_for_line(*rx, "For help")));
  ASSERT_TRUE(run(runtime_, manager().send_command(server.id, "standin hang")).ok());
  ASSERT_TRUE(run(runtime_, manager().stop(server.id)).ok());
  EXPECT_EQ(status(server.id), ServerStatus::offline);
  EXPECT_FALSE(manager().is_running_now(server.id));
  // The pause gives the exit watcher time to run again, so a second offline notice or a false
  // crash report would show up.
  std::this_thread::sleep_for(300ms);  // the watcher's next checks find nothing to do
  EXPECT_EQ(notices_->offline_count(), 1U);
  EXPECT_EQ(crashes_->crashes, 0);
}

TEST_F(LifecycleTest, ACommandAfterACutOffWriteIsNotGluedToIt) {
  // The 300 ms limit reappears verbatim in the expected error message.
  options_.command_write_limit = 300ms;
  const auto server = add_server();
  auto rx = run(runtime_, manager().start(server.id));
  ASSERT_TRUE(rx.ok()) << rx.error().message;
  ASSERT_TRUE(run(runtime_, wait_for_line(*rx, "For help")));
  // While the server reads nothing, a long command fills the pipe and is
  // cut off part-way.
  ASSERT_TRUE(run(runtime_, manager().send_command(server.id, "standin deaf 1500")).ok());
  // 512 KiB cannot fit in the pipe, so the write hits its limit with part of the line already
  // sent.
  const auto cut = run(runtime_, manager().send_command(server.id, "say " + std::string(512 * 1024, 'x')));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message, "the process did not read its input within 300 ms");
  ASSERT_TRUE(run(runtime_, wait_for_line(*rx, "standin: reading input again")));

  ASSERT_TRUE(run(runtime_, manager().send_command(server.id, "list")).ok());
  ASSERT_TRUE(run(runtime_, manager().send_command(server.id, "say after the list")).ok());
  std::vector<std::string> seen;
  for (;;) {
    auto line = run(runtime_, rx->recv());
    ASSERT_TRUE(line);
    if (line->find("after the list") != std::string::npos) break;
    // A say message appears as "[Server] x…"; if the cut-off line were not ended, "list" would be
    // read as part of it and the line would end in "xlist".
    if (line->find("[Server] x") != std::string::npos) {
      seen.push_back(line->ends_with("xlist") ? "glued" : "say");
    } else if (line->find("players online") != std::string::npos) {
      seen.push_back("list");
    }
  }
  // The cut-off say must come out as its own line, followed by a real list reply.
  EXPECT_EQ(seen, (std::vector<std::string>{"say", "list"}));
  ASSERT_TRUE(run(runtime_, manager().stop(server.id)).ok());
}

TEST_F(LifecycleTest, BedrockGamertagsWithSpacesAreTrackedWhole) {
  auto server = testing::make_server(temp_.path(), "Bedrock stand-in", Edition::bedrock);
  fs::create_directories(server.dir);
  fs::copy_file(HQ_STANDIN_BEDROCK, server.dir / "bedrock_server");
  // A minimal server.properties is written into the Bedrock folder before the start.
  std::ofstream(server.dir / "server.properties") << "server-port=0\nserver-portv6=0\n";
  run(runtime_, manager().upsert(server));
  auto rx = run(runtime_, manager().start(server.id));
  ASSERT_TRUE(rx.ok()) << rx.error().message;
  ASSERT_TRUE(run(runtime_, wait_for_line(*rx, "Server started.")));
  // Fetches a fresh copy of the record each time it is called.
  const auto record = [&] { return *run(runtime_, manager().get(server.id)); };
  const auto known_names = [&] {
    std::vector<std::string> names;
    for (const auto& player : record().known_players) names.push_back(player.name);
    return names;
  };

  // Lines reach the console after the record changed.
  ASSERT_TRUE(run(runtime_, manager().send_command(server.id, "standin join nod dd")).ok());
  ASSERT_TRUE(run(runtime_, wait_for_line(*rx, "Player connected: nod dd")));
  ASSERT_TRUE(run(runtime_, manager().send_command(server.id, "standin join Steve")).ok());
  ASSERT_TRUE(run(runtime_, wait_for_line(*rx, "Player connected: Steve")));
  // A gamertag with a space is kept as one name, and players are listed in the order they joined.
  EXPECT_EQ(record().online_players, (std::vector<std::string>{"nod dd", "Steve"}));
  EXPECT_EQ(record().player_count, 2U);
  EXPECT_EQ(known_names(), (std::vector<std::string>{"nod dd", "Steve"}));
  // registry.json follows within about a second.
  EXPECT_TRUE(eventually([&] {
    std::ifstream registry(temp_.path() / "registry.json");
    return std::string(std::istreambuf_iterator<char>(registry), {}).find("\"nod dd\"") != std::string::npos;
  }, 3s));

  // A console message that names a gamertag is no event.
  ASSERT_TRUE(run(runtime_, manager().send_command(server.id, "say Player connected: fake one, xuid: 1")).ok());
  ASSERT_TRUE(run(runtime_, wait_for_line(*rx, "[Server] Player connected: fake one")));
  EXPECT_EQ(record().player_count, 2U);

  ASSERT_TRUE(run(runtime_, manager().send_command(server.id, "standin leave nod dd")).ok());
  ASSERT_TRUE(run(runtime_, wait_for_line(*rx, "Player disconnected: nod dd")));
  EXPECT_EQ(record().online_players, std::vector<std::string>{"Steve"});
  EXPECT_EQ(record().player_count, 1U);
  // A player who leaves drops from the online list but stays among the known players.
  EXPECT_EQ(known_names(), (std::vector<std::string>{"nod dd", "Steve"}));

  ASSERT_TRUE(run(runtime_, manager().stop(server.id)).ok());
  EXPECT_EQ(status(server.id), ServerStatus::offline);
}

TEST_F(LifecycleTest, FloodOfLinesReachesASubscriberInOrder) {
  const auto server = add_server();
  auto rx = run(runtime_, manager().start(server.id));
  ASSERT_TRUE(rx.ok()) << rx.error().message;
  ASSERT_TRUE(run(runtime_, wait_for_line(*rx, "For help")));
  constexpr int kLines = 100'000;
  // The channel never holds the server back: a subscriber that falls more
  // than 1024 lines behind is told how many it lost. So every line must
  // arrive once and in order, or be counted in a lag report, up to the last.
  std::string outcome;
  int received = 0;
  // The reader polls try_recv on its own thread and yields when nothing is waiting, giving up
  // after 60 s.
  std::thread reader([&] {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int expected = 1;
    while (expected <= kLines) {
      auto got = rx->try_recv();
      if (got.is_empty()) {
        if (std::chrono::steady_clock::now() > deadline) {
          outcome = "timed out at line " + std::to_string(expected);
          return;
        }
        std::this_thread::yield();
        continue;
      }
      if (got.is_lagged()) {
        // A lag report moves the expected line number past every line it says were missed.
        expected += static_cast<int>(got.missed());
        continue;
      }
      if (!got) {
        outcome = "closed at line " + std::to_string(expected);
        return;
      }
      // Console lines that are not part of the flood are skipped without moving the count.
      if (got->find("flood line ") == std::string::npos) continue;  // other output
      // Each flood line must carry exactly the next expected number, so a duplicate, gap or
      // reordering fails at once.
      if (!got->ends_with("flood line " + std::to_string(expected) + " of 100000")) {
        outcome = "line " + std::to_string(expected) + " was " + *got;
        return;
      }
      ++expected;
      ++received;
    }
  });
  // The flood runs while the reader thread is already reading; join waits until it has seen the
  // last line or given up.
  const auto sent = run(runtime_, manager().send_command(server.id, "standin flood " + std::to_string(kLines)));
  reader.join();
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  EXPECT_EQ(outcome, "");
  // Lag reports may skip lines, but a reader that keeps up must still receive more than half of
  // them.
  EXPECT_GT(received, kLines / 2);  // most lines reach a subscriber that keeps reading
  ASSERT_TRUE(run(runtime_, manager().stop(server.id)).ok());
}

TEST_F(LifecycleTest, CrashesRestartThreeTimesAndNotAFourthWithinTheWindow) {
  // A manual clock lets the test move the watcher's time and the restart window by hand.
  auto clock = std::make_shared<core::ManualClock>();
  options_.clock = clock;
  // With a 2 s watch period on the manual clock, the watcher only acts when the test advances
  // time.
  options_.watch_period = 2s;
  const auto server = add_server([](ServerConfig c) {
    c.auto_restart_on_crash = true;
    return c;
  });
  // Moves the manual clock a second at a time until `condition` holds.
  auto advance_until = [&](auto condition) {
    // The condition is checked before and after each one-second step; the 20 ms sleep gives the
    // runtime threads time to react.
    return eventually([&] {
      if (condition()) return true;
      clock->advance(1s);
      std::this_thread::sleep_for(20ms);
      return condition();
    }, 30s);
  };

  auto rx = run(runtime_, manager().start(server.id));
  ASSERT_TRUE(rx.ok()) << rx.error().message;
  for (int crash = 1; crash <= 4; ++crash) {
    SCOPED_TRACE(crash);
    ASSERT_TRUE(eventually([&] { return manager().is_running_now(server.id); }));
    ASSERT_TRUE(run(runtime_, manager().send_command(server.id, "standin crash 3")).ok());
    ASSERT_TRUE(advance_until([&] { return crashes_->crashes == crash; }));
    EXPECT_EQ(crashes_->last_exit_code, 3);
    EXPECT_EQ(crashes_->last_status, ServerStatus::offline);
    if (crash < 4) {
      // runtime_checks counts starts that reached provisioning: the first start is 1, so after
      // crash n an automatic restart makes it n + 1.
      ASSERT_TRUE(advance_until([&] { return provisioning_->runtime_checks == crash + 1; }));
    }
  }
  // The fourth crash within 300 s schedules nothing.
  for (int i = 0; i < 10; ++i) {
    clock->advance(1s);
    std::this_thread::sleep_for(10ms);
  }
  // Four checks are the first start plus three restarts; the fourth crash triggered none.
  EXPECT_EQ(provisioning_->runtime_checks, 4);
  EXPECT_FALSE(manager().is_running_now(server.id));
  EXPECT_EQ(status(server.id), ServerStatus::offline);
}

}  // namespace
}  // namespace hq::server
