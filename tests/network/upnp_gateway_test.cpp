// Port mappings against a real UPnP gateway: miniupnpd (nftables back end) in
// the gateway namespace of a GatewayNetwork, with this test process as the
// machine on its LAN side and the internet namespace on its WAN side.
//
// The gateway reports 5.6.7.8 as its external address (miniupnpd maps
// nothing behind a private one); the loopback echo services agree with it.

#include "network/fake_gateway.hpp"
#include "network/gateway_network.hpp"
#include "network/network_support.hpp"
#include "platform/process.hpp"
#include "server/fakes.hpp"
#include "server/manager/app_state.hpp"
#include "server/manager/network_reachability.hpp"
#include "server/manager/network_task.hpp"
#include "server/manager_fixture.hpp"
#include "server/network/miniupnp_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <poll.h>
#include <sched.h>

#include <cstdlib>
#include <fstream>
#include <functional>

namespace hq::server {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::run;

using testing::kGatewayWan;
using testing::sh;

constexpr const char* kExternalAddress = "5.6.7.8";

struct Mapping {
  std::string client;
  std::string port;
  std::string description;
};

// The real gateway (miniupnpd, at the gateway's LAN address) as any LAN
// client finds it, passing over other devices that claim to be one. Its
// description's address is kept: once it is known, the gateway is asked
// without a search (which a test may keep from reaching it).
class RealIgd {
 public:
  RealIgd() {
    static std::string known;
    if (!known.empty() && from(known)) return;
    int error = 0;
    UPNPDev* devices = upnpDiscover(1000, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    const std::string host = std::string("http://") + testing::kGatewayLan + ":";
    for (const UPNPDev* device = devices; device != nullptr && !found_; device = device->pNext) {
      if (std::string_view(device->descURL).starts_with(host) && from(device->descURL)) known = device->descURL;
    }
    freeUPNPDevlist(devices);
  }
  ~RealIgd() {
    if (found_) FreeUPNPUrls(&urls_);
  }
  RealIgd(const RealIgd&) = delete;
  RealIgd& operator=(const RealIgd&) = delete;

  bool found() const { return found_; }
  const UPNPUrls& urls() const { return urls_; }
  const IGDdatas& data() const { return data_; }

 private:
  bool from(const std::string& description) {
    char lan[64] = {};
    found_ = UPNP_GetIGDFromUrl(description.c_str(), &urls_, &data_, lan, sizeof lan) != 0;
    return found_;
  }

  bool found_ = false;
  UPNPUrls urls_{};
  IGDdatas data_{};
};

// What the gateway holds for a TCP port, asked the way any LAN client would.
std::optional<Mapping> gateway_mapping(std::uint16_t port) {
  const RealIgd igd;
  if (!igd.found()) return std::nullopt;
  char client[40] = {}, internal_port[6] = {}, description[80] = {}, enabled[4] = {}, lease[16] = {};
  const std::string port_text = std::to_string(port);
  const int got = UPNP_GetSpecificPortMappingEntry(igd.urls().controlURL, igd.data().first.servicetype,
                                                   port_text.c_str(), "TCP", nullptr, client, internal_port,
                                                   description, enabled, lease);
  if (got != UPNPCOMMAND_SUCCESS) return std::nullopt;
  return Mapping{client, internal_port, description};
}

// True when the gateway deleted the mapping.
bool delete_on_gateway(std::uint16_t port) {
  const RealIgd igd;
  return igd.found() && UPNP_DeletePortMapping(igd.urls().controlURL, igd.data().first.servicetype,
                                               std::to_string(port).c_str(), "TCP", nullptr) == UPNPCOMMAND_SUCCESS;
}

// A TCP connection from the internet side to the gateway's WAN address.
bool connects_from_internet(const std::string& netns, std::uint16_t port) {
  bool connected = false;
  testing::in_namespace(netns, [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, kGatewayWan, &target.sin_addr);
    ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
    pollfd wait{fd, POLLOUT, 0};
    int error = -1;
    socklen_t length = sizeof error;
    if (::poll(&wait, 1, 2000) == 1) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    connected = error == 0;
    ::close(fd);
  });
  return connected;
}

class RealGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sh("command -v miniupnpd") || !sh("command -v nft")) GTEST_SKIP() << "miniupnpd or nft is not installed";
    network_.emplace();
    if (network_->skipped()) GTEST_SKIP() << network_->problem();
    ASSERT_EQ(network_->problem(), "");
    gateway_ = network_->gateway();
    internet_ = network_->internet();
    temp_.write("ruleset.nft",
                "table inet filter {\n"
                "  chain forward { type filter hook forward priority 0; policy drop; ct state established,related "
                "accept; jump miniupnpd; }\n"
                "  chain miniupnpd { }\n"
                "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump "
                "prerouting_miniupnpd; }\n"
                "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump "
                "postrouting_miniupnpd; }\n"
                "  chain prerouting_miniupnpd { }\n"
                "  chain postrouting_miniupnpd { }\n"
                "}\n");
    ASSERT_TRUE(sh("ip netns exec " + gateway_ + " nft -f " + (temp_ / "ruleset.nft").string()));
    temp_.write("miniupnpd.conf", "ext_ifname=" + network_->gateway_wan_interface() + "\next_ip=" + kExternalAddress +
                                      "\nlistening_ip=" + network_->gateway_lan_interface() +
                                      "\nport=0\nenable_natpmp=no\nenable_upnp=yes\nsecure_mode=yes\n"
                                      "system_uptime=yes\nlease_file=" + (temp_ / "upnp.leases").string() +
                                      "\nuuid=" + codec::Uuid::random().to_string() +
                                      "\nallow 1024-65535 10.77.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n");
    platform::Command daemon;
    // In the foreground (-d) it logs every exchange: into a file, as a pipe
    // nobody reads would fill and stop it.
    daemon.program = "ip";
    daemon.args = {"netns", "exec", gateway_, "sh", "-c",
                   "exec miniupnpd -d -f " + (temp_ / "miniupnpd.conf").string() + " -P " +
                       (temp_ / "miniupnpd.pid").string() + " >" + (temp_ / "miniupnpd.log").string() + " 2>&1"};
    auto spawned = platform::Process::spawn(daemon);
    ASSERT_TRUE(spawned) << spawned.error().message;
    daemon_.emplace(std::move(spawned).value());
    ASSERT_TRUE(eventually(
        [] { return upnp::make_miniupnp_client({500ms, {}})->search({std::chrono::steady_clock::now() + 5s, {}}).has_value(); },
        20s))
        << "miniupnpd did not answer";

    echo_.all_answer(kExternalAddress);
    auto options = testing::standin_state_options(temp_.path() / "servers");
    NetworkSettings settings;
    settings.igd = std::shared_ptr<upnp::IgdClient>(upnp::make_miniupnp_client({500ms, {}}));
    settings.upnp.echo_services = echo_.base_urls();
    settings.upnp.renew_period = 6s;
    settings.probe_timeout = 1s;
    reachability_ = std::make_shared<NetworkReachability>(settings);
    options.services.reachability = combined_reachability(reachability_, nullptr);
    options.manager.stop_checks = 20;
    options.manager.network_status_period = network_period_;
    state_ = run(runtime_, AppState::create(std::move(options))).value();

    server_ = testing::make_server(temp_.path() / "servers", "Gateway");
    std::uint16_t free_port = 0;
    ::close(testing::bound_socket(SOCK_STREAM, free_port, INADDR_ANY));
    server_.config.port = free_port;
    std::filesystem::create_directories(server_.dir);
    std::filesystem::copy_file(HQ_STANDIN_JAR, server_.dir / "server.jar");
    std::ofstream(server_.dir / "server.properties") << "server-port=" << free_port << "\nserver-ip=0.0.0.0\n";
    run(runtime_, state_->manager()->upsert(server_));
  }

  void TearDown() override {
    if (state_) (void)run(runtime_, state_->manager()->stop(server_.id));
    state_.reset();
    if (daemon_) {
      daemon_->kill();
      (void)daemon_->wait();
    }
    network_.reset();
  }

  ServerManager& manager() { return *state_->manager(); }
  std::uint16_t port() const { return server_.config.port; }
  bool mapped_to_us() {
    const auto mapping = gateway_mapping(port());
    return mapping && mapping->client == "10.77.0.2" && mapping->port == std::to_string(port()) &&
           mapping->description == "Hollowquill";
  }

  // How often a running server's network task maps its port again.
  std::chrono::seconds network_period_{60};
  core::Runtime runtime_;
  test::TempDir temp_;
  testing::EchoServices echo_;
  std::optional<testing::GatewayNetwork> network_;
  std::string gateway_, internet_;
  std::optional<platform::Process> daemon_;
  std::shared_ptr<NetworkReachability> reachability_;
  std::shared_ptr<AppState> state_;
  ServerInstance server_;
};

TEST_F(RealGateway, MappingFollowsTheServerProcess) {
  ASSERT_TRUE(run(runtime_, manager().start(server_.id)));
  // Confirmed: the renewal task runs.
  ASSERT_TRUE(eventually([&] { return run(runtime_, reachability_->mapper().renewal_count()) == 1; }, 30s));
  ASSERT_TRUE(mapped_to_us()) << "no mapping on the gateway";
  // The internet reaches the stand-in through the gateway.
  EXPECT_TRUE(connects_from_internet(internet_, port()));

  // The renewal puts back a mapping the router lost.
  delete_on_gateway(port());
  ASSERT_FALSE(gateway_mapping(port()));
  EXPECT_TRUE(eventually([&] { return mapped_to_us(); }, 15s)) << "the mapping was not renewed";

  ASSERT_TRUE(run(runtime_, manager().stop(server_.id)));
  // The exit watcher removes the mapping once the process has left the process table.
  EXPECT_TRUE(eventually([&] { return !gateway_mapping(port()); }, 15s));
  EXPECT_FALSE(connects_from_internet(internet_, port()));
  EXPECT_EQ(run(runtime_, reachability_->mapper().renewal_count()), 0U);

  // A forced stop removes it as well.
  ASSERT_TRUE(run(runtime_, manager().start(server_.id)));
  ASSERT_TRUE(eventually([&] { return run(runtime_, reachability_->mapper().renewal_count()) == 1; }, 30s));
  ASSERT_TRUE(mapped_to_us());
  ASSERT_TRUE(run(runtime_, manager().send_command(server_.id, "standin hang")));
  ASSERT_TRUE(run(runtime_, manager().stop(server_.id)));
  EXPECT_FALSE(gateway_mapping(port()));
  EXPECT_EQ(run(runtime_, reachability_->mapper().renewal_count()), 0U);
}

TEST_F(RealGateway, ARestartAndAQuickStartKeepTheNewRunsMapping) {
  struct Case {
    const char* name;
    std::function<void()> again;
  };
  const std::vector<Case> cases = {
      {"restart", [this] { ASSERT_TRUE(run(runtime_, manager().restart(server_.id))); }},
      {"stop, then start within a second",
       [this] {
         ASSERT_TRUE(run(runtime_, manager().stop(server_.id)));
         std::this_thread::sleep_for(300ms);
         ASSERT_TRUE(run(runtime_, manager().start(server_.id)));
       }},
  };
  EXPECT_TRUE(upnp::has_ipv4_route());  // the LAN's default route: searches are made
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run(runtime_, manager().start(server_.id)));
    ASSERT_TRUE(eventually([&] { return run(runtime_, reachability_->mapper().renewal_count()) == 1; }, 30s));
    c.again();
    ASSERT_TRUE(eventually([&] { return mapped_to_us(); }, 15s)) << "the new run made no mapping";
    std::this_thread::sleep_for(3s);  // a late removal by the old run would land in here
    EXPECT_TRUE(mapped_to_us());
    EXPECT_EQ(run(runtime_, reachability_->mapper().renewal_count()), 1U);
    ASSERT_TRUE(run(runtime_, manager().stop(server_.id)));
    EXPECT_FALSE(gateway_mapping(port()));
  }
}

TEST_F(RealGateway, CheckOfAStoppedServerAndExitLeaveNothingMapped) {
  auto check = run(runtime_, check_direct_connect(manager(), server_));
  EXPECT_TRUE(check.mapped);
  EXPECT_EQ(check.public_address, kExternalAddress);
  EXPECT_FALSE(check.reachable);
  EXPECT_FALSE(gateway_mapping(port()));

  ASSERT_TRUE(run(runtime_, manager().start(server_.id)));
  ASSERT_TRUE(eventually([&] { return run(runtime_, reachability_->mapper().renewal_count()) == 1; }, 30s));
  ASSERT_TRUE(mapped_to_us());
  unmap_ports_at_exit(runtime_.executor(), *manager().services().reachability, 3s);
  EXPECT_FALSE(gateway_mapping(port()));
}

// Once the port is mapped, a device on the LAN claims, from its own
// address, to be the gateway and answers every search at once, and drips
// its answer to a removal; miniupnpd's answers to searches no longer reach
// this machine (its firewall drops them), so every search finds the claimant. The mapping stays with
// miniupnpd: renewed and made again there while the server runs, and
// removed from it by the stop, in the stop's usual time.
class RealGatewayAndAClaimant : public RealGateway {
 protected:
  RealGatewayAndAClaimant() { network_period_ = std::chrono::seconds(3); }
};

TEST_F(RealGatewayAndAClaimant, AMappingStaysWithTheGatewayItWasMadeOn) {
  ASSERT_TRUE(run(runtime_, manager().start(server_.id)));
  ASSERT_TRUE(eventually([&] { return run(runtime_, reachability_->mapper().renewal_count()) == 1; }, 30s));
  ASSERT_TRUE(mapped_to_us());

  constexpr const char* kClaimant = "10.77.0.10";
  ASSERT_TRUE(sh("ip -n " + gateway_ + " addr add " + kClaimant + "/24 dev " + network_->gateway_lan_interface()));
  testing::FakeGateway claimant(gateway_, kClaimant);
  ASSERT_TRUE(claimant.ready());
  claimant.answer("DeletePortMapping", testing::Pace::drip);
  ASSERT_TRUE(gateway_mapping(port()));  // its description is known from here on
  // This machine drops miniupnpd's answers to searches, until the test ends.
  struct Dropped {
    ~Dropped() { sh("nft delete table ip searches"); }
  } dropped;
  ASSERT_TRUE(sh(std::string("nft add table ip searches \\; add chain ip searches in '{ type filter hook input priority 0 ; }'"
                             " \\; add rule ip searches in ip saddr ") +
                 testing::kGatewayLan + " udp sport 1900 drop"));
  // A search now finds the claimant.
  const auto found = upnp::make_miniupnp_client({500ms, {}})->search({std::chrono::steady_clock::now() + 5s, {}});
  ASSERT_TRUE(found);
  ASSERT_EQ(upnp::url_host(found->control_url), kClaimant);

  // Made again on miniupnpd after the router lost it, by a renewal or by
  // the network task.
  ASSERT_TRUE(delete_on_gateway(port()));
  EXPECT_TRUE(eventually([&] { return mapped_to_us(); }, 15s)) << "the mapping was not made again";
  std::this_thread::sleep_for(4s);  // a mapping of the network task comes in here
  EXPECT_TRUE(claimant.exchanges_of("AddPortMapping").empty()) << "a mapping went to the claimant";

  const auto stopping = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(runtime_, manager().stop(server_.id)));
  EXPECT_TRUE(eventually([&] { return !gateway_mapping(port()); }, 15s)) << "the mapping stayed on the gateway";
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 20s);
  EXPECT_TRUE(claimant.exchanges_of("DeletePortMapping").empty()) << "the removal went to the claimant";
}

}  // namespace
}  // namespace hq::server
