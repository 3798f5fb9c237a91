// A restart, and a stop followed at once by a start: the old run's end is
// handled before the new run begins, so its firewall rule stays and the last
// Discord notice says the server is online. The gateway search of the old
// run's end takes its usual couple of seconds.

#include "reach/reach_fakes.hpp"
#include "server/fakes.hpp"
#include "server/manager/discord_notices.hpp"
#include "server/manager/local_network.hpp"
#include "server/manager/network_reachability.hpp"
#include "server/manager_fixture.hpp"
#include "support/fake_http_server.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace hq::server {
namespace {

using namespace std::chrono_literals;

// ufw with a rule table: "allow", "status numbered" and "--force delete N".
const char* kStatefulUfw = R"(rules="$(dirname "$0")/rules.txt"
touch "$rules"
case "$1" in
  status)
    echo "Status: active"
    if [ "$2" = numbered ]; then
      printf '\n     To                         Action      From\n     --                         ------      ----\n'
      n=0
      while IFS= read -r line; do
        n=$((n+1))
        printf '[%2d] %-26s ALLOW IN    Anywhere                   # %s\n' "$n" "${line%%|*}" "${line#*|}"
      done < "$rules"
    fi;;
  allow) printf '%s|%s\n' "$2" "$4" >> "$rules";;
  --force) sed -i "${3}d" "$rules";;
esac
exit 0)";

// A gateway search that finds nothing after two seconds, as on a network
// without UPnP.
class SlowSearch final : public upnp::IgdClient {
 public:
  std::optional<upnp::Gateway> search(const upnp::CallLimit& /*limit*/) override {
    std::this_thread::sleep_for(2s);
    return std::nullopt;
  }
  bool add_port_mapping(const upnp::Gateway&, upnp::Protocol, std::uint16_t, const std::string&, std::chrono::seconds,
                        const std::string&, const upnp::CallLimit&) override {
    return false;
  }
  std::optional<std::string> external_address(const upnp::Gateway&, const upnp::CallLimit&) override {
    return std::nullopt;
  }
  bool delete_port_mapping(const upnp::Gateway&, upnp::Protocol, std::uint16_t, const upnp::CallLimit&) override {
    return false;
  }
};

class RestartOrder : public ::testing::Test {
 public:  // the table of cases drives the manager
  void SetUp() override {
    hook_.route("POST", "/api/webhooks/7/token", test::Reply::text(204, ""));
    platform::FirewallSettings firewall;
    firewall.ufw = test::fake_program(temp_, "ufw", kStatefulUfw);  // what HOLLOWQUILL_UFW names
    firewall.firewall_cmd = temp_ / "no-firewall-cmd";
    LocalNetworkOptions local;
    local.firewall = platform::host_firewall(firewall);
    local.sender = std::make_shared<test::RecordingSender>();
    network_ = std::make_shared<LocalNetwork>(local);
    NetworkSettings addresses;
    addresses.igd = std::make_shared<SlowSearch>();
    addresses.local_ipv4 = []() -> core::Result<std::string> { return std::string("127.0.0.1"); };
    addresses.upnp.echo_services = {"http://127.0.0.1:9"};
    addresses.upnp.echo_timeout = 500ms;
    addresses.probe_timeout = 500ms;
    discord::WebhookSettings webhooks;
    webhooks.hosts = {"127.0.0.1"};  // what HOLLOWQUILL_DISCORD_HOSTS names

    ManagerServices services;
    services.provisioning = std::make_shared<testing::FakeProvisioning>();
    services.reachability = combined_reachability(std::make_shared<NetworkReachability>(addresses), network_);
    services.notices = discord_notices(webhooks);
    services.crash_handler = std::make_shared<testing::RecordingCrashHandler>();
    ManagerOptions options;
    options.clock = std::make_shared<core::SystemClock>();
    options.watch_period = 100ms;
    options.stop_check_period = 100ms;
    manager_ = testing::make_manager(runtime_, temp_ / "servers", services, options);

    server_ = testing::make_server(temp_ / "servers", "Walls");
    server_.config.port = 25565;
    server_.config.discord_webhook_url = hook_.url("/api/webhooks/7/token");
    testing::prepare_standin_folder(server_);
    testing::run(runtime_, manager_->upsert(server_));
  }
  void TearDown() override { (void)testing::run(runtime_, manager_->stop(server_.id)); }

  std::vector<std::string> rules() {
    std::vector<std::string> lines;
    std::ifstream in(temp_ / "rules.txt");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> titles() {
    std::vector<std::string> seen;
    for (const auto& request : hook_.requests()) {
      const auto body = boost::json::parse(request.body);
      seen.emplace_back(body.at("embeds").at(0).at("title").as_string());
    }
    return seen;
  }

  core::Runtime runtime_{4};
  test::TempDir temp_;
  test::FakeHttpServer hook_;
  std::shared_ptr<LocalNetwork> network_;
  std::shared_ptr<ServerManager> manager_;
  ServerInstance server_;
};

TEST_F(RestartOrder, TheNewRunKeepsItsRuleAndTheLastNoticeIsOnline) {
  struct Case {
    const char* name;
    std::function<void(RestartOrder&)> again;
  };
  const std::vector<Case> cases = {
      {"restart", [](RestartOrder& t) { ASSERT_TRUE(testing::run(t.runtime_, t.manager_->restart(t.server_.id))); }},
      {"stop, then start within a second",
       [](RestartOrder& t) {
         ASSERT_TRUE(testing::run(t.runtime_, t.manager_->stop(t.server_.id)));
         std::this_thread::sleep_for(300ms);
         ASSERT_TRUE(testing::run(t.runtime_, t.manager_->start(t.server_.id)).ok());
       }},
  };
  const std::string rule = "25565/tcp|" + firewall_rule_name(server_.id, "TCP", 25565);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hook_.clear_requests();
    ASSERT_TRUE(testing::run(runtime_, manager_->start(server_.id)).ok());
    c.again(*this);
    EXPECT_EQ(testing::run(runtime_, manager_->get(server_.id))->status, ServerStatus::online);
    // Everything the old run's end and the new run asked for has been done.
    ASSERT_TRUE(testing::eventually([&] { return network_->pending_firewall_changes() == 0 && hook_.requests().size() >= 3; }));
    std::this_thread::sleep_for(2500ms);  // a late clean-up of the old run would land in here
    EXPECT_EQ(network_->pending_firewall_changes(), 0U);
    EXPECT_EQ(rules(), std::vector<std::string>{rule});
    EXPECT_EQ(titles(), (std::vector<std::string>{"🟢 Server Online", "⚪ Server Offline", "🟢 Server Online"}));

    ASSERT_TRUE(testing::run(runtime_, manager_->stop(server_.id)));
    ASSERT_TRUE(testing::eventually([&] { return network_->pending_firewall_changes() == 0 && hook_.requests().size() == 4; }));
    EXPECT_TRUE(rules().empty());
  }
}

}  // namespace
}  // namespace hq::server
