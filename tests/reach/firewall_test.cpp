// Firewall rules: the argument vectors the firewall programs get, the rules a
// server's life adds and removes, and programs that hang.

#include "platform/firewall.hpp"

#include "reach/reach_fakes.hpp"
#include "server/fakes.hpp"
#include "server/manager/local_network.hpp"
#include "server/manager_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace hq::server {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::vector<std::string>>;

// The fake ufw answers "status" as active and "status numbered" with numbered.txt beside the
// script, and exits 0 with no output for any other call; "$1 $2" for a bare "status" is "status "
// with a trailing space.
const char* kUfwActive = R"(case "$1 $2" in
  "status ") echo "Status: active";;
  "status numbered") cat "$(dirname "$0")/numbered.txt";;
esac
exit 0)";

class FirewallPrograms : public ::testing::Test {
 protected:
  template <class T>
  T run(core::Task<T> task) {
    return testing::run(runtime_, std::move(task));
  }
  // Both program paths point into the temp directory and exist only when a test writes a fake
  // program there.
  platform::FirewallSettings settings() {
    platform::FirewallSettings s;
    s.ufw = temp_ / "ufw";
    s.firewall_cmd = temp_ / "firewall-cmd";
    s.time_limit = 5s;
    return s;
  }
  core::Status add(platform::Firewall& firewall, const platform::FirewallRule& rule) {
    return run(firewall.add_rule(rule));
  }
  core::Status remove(platform::Firewall& firewall, const platform::FirewallRule& rule) {
    return run(firewall.remove_rule(rule));
  }

  core::Runtime runtime_{2};
  hq::test::TempDir temp_;
  // The same form that firewall_rule_name produces, as the last check in this file shows.
  const std::string name_ = "Hollowquill 0b7e4a52-95ad-4e8c-9c35-4f1f0c7b2d10 TCP 25565";
  const platform::FirewallRule rule_{name_, "TCP", 25565};
};

TEST_F(FirewallPrograms, UfwRulesCarryTheirNameAndOnlyThoseAreDeleted) {
  const auto ufw = hq::test::fake_program(temp_, "ufw", kUfwActive);
  // Rules 2 and 4 carry exactly name_; rule 3 has the same port with a different comment, and rule
  // 5's comment is name_ followed by "5", so only an exact comment match leaves just 2 and 4.
  temp_.write("numbered.txt",
              "Status: active\n\n     To                         Action      From\n"
              "     --                         ------      ----\n"
              "[ 1] 22/tcp                     ALLOW IN    Anywhere                   # ssh\n"
              "[ 2] 25565/tcp                  ALLOW IN    Anywhere                   # " + name_ + "\n"
              "[ 3] 25565/tcp                  ALLOW IN    Anywhere                   # my own rule\n"
              "[ 4] 25565/tcp (v6)             ALLOW IN    Anywhere (v6)              # " + name_ + "\n"
              "[ 5] 2556/tcp (v6)              ALLOW IN    Anywhere (v6)              # " + name_ + "5\n");
  auto firewall = platform::host_firewall(settings());
  ASSERT_TRUE(add(*firewall, rule_));
  ASSERT_TRUE(remove(*firewall, rule_));
  // Adding checks the status and then allows the rule with its name as comment; removing lists
  // numbered rules and deletes the highest number first, so each deletion leaves the lower numbers
  // still pointing at their rules.
  EXPECT_EQ(hq::test::calls_of(ufw), (Calls{{"status"},
                                            {"allow", "25565/tcp", "comment", name_},
                                            {"status"},
                                            {"status", "numbered"},
                                            {"--force", "delete", "4"},
                                            {"--force", "delete", "2"}}));
}

TEST_F(FirewallPrograms, FirewalldRuntimePortsWhenUfwIsInactive) {
  // With ufw inactive the change goes to firewalld; each change probes firewall-cmd --state first,
  // and ufw sees only its two status calls.
  const auto ufw = hq::test::fake_program(temp_, "ufw", "echo 'Status: inactive'");
  const auto cmd = hq::test::fake_program(temp_, "firewall-cmd", "echo running");
  auto firewall = platform::host_firewall(settings());
  const platform::FirewallRule udp{"Hollowquill 0b7e4a52-95ad-4e8c-9c35-4f1f0c7b2d10 UDP 19132", "UDP", 19132};
  ASSERT_TRUE(add(*firewall, udp));
  ASSERT_TRUE(remove(*firewall, udp));
  EXPECT_EQ(hq::test::calls_of(cmd),
            (Calls{{"--state"}, {"--add-port=19132/udp"}, {"--state"}, {"--remove-port=19132/udp"}}));
  EXPECT_EQ(hq::test::calls_of(ufw).size(), 2U);
}

TEST_F(FirewallPrograms, NoActiveFirewallMeansNothingToDo) {
  const auto ufw = hq::test::fake_program(temp_, "ufw", "exit 1");  // not root: the status is refused
  // firewall-cmd also reports that it is not running, so neither program is active and both
  // changes succeed after only the status probes.
  const auto cmd = hq::test::fake_program(temp_, "firewall-cmd", "echo 'not running'; exit 252");
  auto firewall = platform::host_firewall(settings());
  EXPECT_TRUE(add(*firewall, rule_));
  EXPECT_TRUE(remove(*firewall, rule_));
  EXPECT_EQ(hq::test::calls_of(ufw), (Calls{{"status"}, {"status"}}));
  EXPECT_EQ(hq::test::calls_of(cmd), (Calls{{"--state"}, {"--state"}}));

  // When neither program exists, a change also succeeds without doing anything.
  auto missing = platform::host_firewall(platform::FirewallSettings{temp_ / "none", temp_ / "none2", 5s});
  EXPECT_TRUE(add(*missing, rule_));
}

TEST_F(FirewallPrograms, AFailingOrHungProgramIsReportedAndCutOff) {
  auto s = settings();
  s.time_limit = 300ms;
  // Status calls answer active; any other call writes its pid next to the script and then execs
  // sleep, so the written pid is the sleeping process.
  hq::test::fake_program(temp_, "ufw", R"(if [ "$1" = status ]; then echo "Status: active"; exit 0; fi
echo $$ > "$(dirname "$0")/pid"
exec sleep 60)");
  auto firewall = platform::host_firewall(s);
  const auto began = std::chrono::steady_clock::now();
  const auto added = add(*firewall, rule_);
  // With the 300 ms limit the call returns long before the 60 s sleep ends.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message, "ufw did not finish in time and was stopped");
  const int pid = std::stoi(temp_.read("pid"));
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped

  // Replacing the script makes the allow call exit 1, which is reported as a refusal rather than a
  // timeout.
  hq::test::fake_program(temp_, "ufw", R"(if [ "$1" = status ]; then echo "Status: active"; exit 0; fi
exit 1)");
  const auto refused = add(*firewall, rule_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "ufw refused the change");
}

TEST(UfwStatus, RuleNumbersOfANameHighestFirst) {
  const std::vector<std::string> lines = {"Status: active", "", "[ 1] 80/tcp ALLOW IN Anywhere # Hollowquill a TCP 80",
                                          "[10] 80/tcp (v6) ALLOW IN Anywhere (v6) # Hollowquill a TCP 80  ",
                                          "[ 2] 81/tcp ALLOW IN Anywhere # Hollowquill a TCP 8",
                                          "[x] 80/tcp ALLOW IN Anywhere # Hollowquill a TCP 80",
                                          "80/tcp ALLOW IN Anywhere # Hollowquill a TCP 80"};
  // The cases show that a line needs a numeric "[n]" prefix and a comment equal to the name apart
  // from trailing spaces ("TCP 8" and lines without a number do not count), and that numbers come
  // back highest first: 10 before 1.
  EXPECT_EQ(platform::ufw_rule_numbers(lines, "Hollowquill a TCP 80"), (std::vector<unsigned>{10, 1}));
  EXPECT_TRUE(platform::ufw_rule_numbers(lines, "Hollowquill b TCP 80").empty());
}

// A manager whose servers run the stand-in, with the firewall recorded.
class ServerFirewall : public ::testing::Test {
 protected:
  // Builds the local network on the given firewall with a recording sender, and a manager using
  // fake provisioning, a recording crash handler and 100 ms periods.
  void make(std::shared_ptr<platform::Firewall> firewall) {
    LocalNetworkOptions options;
    options.firewall = std::move(firewall);
    options.sender = std::make_shared<hq::test::RecordingSender>();
    network_ = std::make_shared<LocalNetwork>(options);
    ManagerServices services;
    services.provisioning = std::make_shared<testing::FakeProvisioning>();
    services.reachability = combined_reachability(nullptr, network_);
    services.crash_handler = std::make_shared<testing::RecordingCrashHandler>();
    ManagerOptions manager_options;
    manager_options.clock = std::make_shared<core::SystemClock>();
    manager_options.watch_period = 100ms;
    manager_options.stop_check_period = 100ms;
    manager_ = testing::make_manager(runtime_, temp_ / "servers", services, manager_options);
  }
  void TearDown() override {
    if (!manager_) return;
    for (const auto& s : run(manager_->list())) (void)run(manager_->stop(s.id));
  }
  template <class T>
  T run(core::Task<T> task) {
    return testing::run(runtime_, std::move(task));
  }
  ServerInstance add_server(Edition edition, std::optional<std::uint16_t> bedrock_port) {
    auto server = testing::make_server(temp_ / "servers", "Walls", edition);
    server.config.port = 25565;
    server.config.bedrock_port = bedrock_port;
    std::filesystem::create_directories(server.dir);
    if (edition == Edition::bedrock) {
      std::filesystem::copy_file(HQ_STANDIN_BEDROCK, server.dir / "bedrock_server");
      std::ofstream(server.dir / "server.properties") << "server-port=0\n";
    } else {
      testing::prepare_standin_folder(server);
    }
    run(manager_->upsert(server));
    return server;
  }
  bool settled() {
    // Firewall changes are applied asynchronously, so they are read only once none remain pending.
    return testing::eventually([&] { return network_->pending_firewall_changes() == 0; });
  }

  core::Runtime runtime_{3};
  hq::test::TempDir temp_;
  std::shared_ptr<LocalNetwork> network_;
  std::shared_ptr<ServerManager> manager_;
};

TEST_F(ServerFirewall, EachEditionAddsAndRemovesItsRuleSetInOrder) {
  auto firewall = std::make_shared<hq::test::RecordingFirewall>();
  make(firewall);
  struct Case {
    Edition edition;
    std::optional<std::uint16_t> bedrock_port;
    std::vector<std::string> rules;  // "<protocol> <port>" in order
  };
  // Java ignores bedrock_port, Bedrock opens UDP on config.port rather than on bedrock_port, and
  // javageyser adds a UDP rule for its Bedrock port only when one is set.
  const std::vector<Case> cases = {
      {Edition::java, 19132, {"TCP 25565"}},
      {Edition::bedrock, 19133, {"UDP 25565"}},
      {Edition::javageyser, std::nullopt, {"TCP 25565"}},
      {Edition::javageyser, 19132, {"TCP 25565", "UDP 19132"}},
  };
  // The recording firewall is shared by all cases, so each case compares only the changes recorded
  // since the previous one.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.edition));
    const auto server = add_server(c.edition, c.bedrock_port);
    std::vector<std::string> expected;
    for (int round = 0; round < 2; ++round) {  // the same names on every start
      auto started = run(manager_->start(server.id));
      ASSERT_TRUE(started.ok()) << started.error().message;
      ASSERT_TRUE(run(manager_->stop(server.id)));
      // The exit watcher marks the server offline just after the stop sees the process go.
      ASSERT_TRUE(testing::eventually([&] { return run(manager_->get(server.id))->status == ServerStatus::offline; }));
      // Each start adds the whole rule set, and each stop removes it in the same order, not in
      // reverse.
      for (const char* what : {"add", "remove"}) {
        for (const auto& rule : c.rules) {
          const auto space = rule.find(' ');
          expected.push_back(std::string(what) + " " +
                             firewall_rule_name(server.id, rule.substr(0, space), static_cast<std::uint16_t>(std::stoi(rule.substr(space + 1)))) +
                             " " + rule);
        }
      }
    }
    ASSERT_TRUE(settled());
    const auto changes = firewall->changes();
    ASSERT_EQ(changes.size(), seen + expected.size());
    EXPECT_EQ(std::vector<std::string>(changes.begin() + static_cast<long>(seen), changes.end()), expected);
    seen = changes.size();
  }
  EXPECT_EQ(firewall_rule_name(ServerId::parse("0b7e4a52-95ad-4e8c-9c35-4f1f0c7b2d10").value(), "TCP", 25565),
            "Hollowquill 0b7e4a52-95ad-4e8c-9c35-4f1f0c7b2d10 TCP 25565");
}

TEST_F(ServerFirewall, AHungFirewallHoldsUpNeitherTheStartNorTheStop) {
  platform::FirewallSettings settings;
  // Every ufw call hangs and firewall-cmd does not exist, so each change waits until the 6 s limit
  // cuts it off.
  settings.ufw = hq::test::fake_program(temp_, "ufw", "exec sleep 60");
  settings.firewall_cmd = temp_ / "none";
  settings.time_limit = 6s;  // longer than a start takes on a busy machine
  make(platform::host_firewall(settings));
  const auto server = add_server(Edition::javageyser, 19132);

  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(manager_->start(server.id)).ok());
  // The start returns before a single firewall call could time out, so the changes are not on the
  // start's path.
  EXPECT_LT(std::chrono::steady_clock::now() - began, settings.time_limit);
  EXPECT_EQ(run(manager_->get(server.id))->status, ServerStatus::online);
  ASSERT_TRUE(run(manager_->stop(server.id)));
  EXPECT_EQ(run(manager_->get(server.id))->status, ServerStatus::offline);
  // Each of the four changes asks ufw for its status and is cut off there.
  ASSERT_TRUE(testing::eventually([&] { return network_->pending_firewall_changes() == 0; }, 60s));
  // Two rules, each added and removed, make four changes, and each is stopped at its first status
  // call.
  EXPECT_EQ(hq::test::calls_of(settings.ufw).size(), 4U);
}

}  // namespace
}  // namespace hq::server
