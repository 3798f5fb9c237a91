// Port mapping, confirmation, renewal and removal against a recording
// gateway and loopback echo services.

#include "server/network/upnp.hpp"

#include "core/clock.hpp"
#include "network/network_support.hpp"
#include "platform/net_adapters.hpp"
#include "server/manager_fixture.hpp"
#include "server/network/miniupnp_client.hpp"
#include "server/network/ssdp.hpp"

#include <gtest/gtest.h>

namespace hq::server::upnp {
namespace {

using server::testing::EchoServices;
using server::testing::eventually;
using server::testing::FakeIgd;
using server::testing::run;
using server::testing::too_late;
using test::Reply;
using Calls = std::vector<std::string>;
using namespace std::chrono_literals;

TEST(PrivateAddress, Ranges) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"100.63.255.255", false}, {"100.64.0.0", true},      {"100.64.0.1", true},    {"100.127.255.255", true},
      {"100.128.0.1", false},    {"172.15.255.255", false}, {"172.16.0.0", true},    {"172.31.255.255", true},
      {"172.32.0.0", false},     {"169.254.1.1", true},     {"127.0.0.1", true},     {"10.200.1.1", true},
      {"192.168.0.1", true},     {"192.169.0.1", false},    {"8.8.8.8", false},      {"203.0.113.7", false},
      {"::1", false},            {"fc00::1", false},        {"not an address", false},
  };
  // The address goes into the failure message, so a failing case names itself.
  for (const auto& [address, expected] : cases) EXPECT_EQ(is_private_address(std::string_view(address)), expected) << address;
}

// mapping_confirmed accepts only when there are at least two answers and every one equals the
// expected address. A single matching answer fails, and so does one stray value among matches,
// such as an error page, another IPv4 address or an IPv6 address.
TEST(MappingConfirmation, NeedsTwoAnswersThatAllMatch) {
  const std::string a = "203.0.113.7";
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{}, false},
      {{a}, false},
      {{a, a}, true},
      {{a, a, a}, true},
      {{a, a, "203.0.113.8"}, false},
      {{a, "<html><body>502 Bad Gateway</body></html>"}, false},
      {{a, "2001:db8::7"}, false},
  };
  for (const auto& [answers, expected] : cases) EXPECT_EQ(mapping_confirmed(a, answers), expected) << answers.size();
  // The expected address here is IPv6, and the three IPv4 answers differ from it, so the result is
  // false.
  EXPECT_FALSE(mapping_confirmed("2001:db8::7", {a, a, a}));
}

// url_host drops the scheme, any user part before @, the port and the brackets of an IPv6 literal.
// Text with no scheme yields an empty host.
TEST(GatewayUrls, HostOfTheUrl) {
  EXPECT_EQ(url_host("http://10.77.0.1:41235/rootDesc.xml"), "10.77.0.1");
  EXPECT_EQ(url_host("http://192.168.1.1/ctl"), "192.168.1.1");
  EXPECT_EQ(url_host("http://user@192.168.1.1:80/ctl"), "192.168.1.1");
  EXPECT_EQ(url_host("http://[fe80::1]:5000/x"), "fe80::1");
  EXPECT_EQ(url_host("no scheme"), "");
}

// ssdp_location accepts only a "HTTP/1.1 200" response. The header name matches in any case, bare
// LF line ends are accepted and the value is trimmed. A NOTIFY, an M-SEARCH, a 404, an https
// location, a location with a space or one of 300 or more characters all give an empty string. So
// does a LOCATION that comes after the blank line ending the headers.
TEST(GatewaySearchAnswers, OnlyTheLocationOfAPlainHttpAnswer) {
  const std::string location = "http://10.77.0.1:5000/rootDesc.xml";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: " + location + "\r\n\r\n", location},
      {"HTTP/1.1 200 OK\nlocation:   " + location + "  \n\n", location},
      {"NOTIFY * HTTP/1.1\r\nLOCATION: " + location + "\r\n\r\n", ""},
      {"M-SEARCH * HTTP/1.1\r\nLOCATION: " + location + "\r\n\r\n", ""},
      {"HTTP/1.1 404 Not Found\r\nLOCATION: " + location + "\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nLOCATION: https://10.77.0.1/rootDesc.xml\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://10.77.0.1/a b\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://10.77.0.1/" + std::string(300, 'x') + "\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\n\r\nLOCATION: " + location + "\r\n", ""},
  };
  for (const auto& [datagram, expected] : cases) EXPECT_EQ(ssdp_location(datagram), expected) << datagram;
}

// ssdp_answer pairs the location with the ST target it answered. A missing ST, or one after the
// headers end, still gives an answer with an empty target. Without a usable location, or for a
// NOTIFY, it gives nullopt.
TEST(GatewaySearchAnswers, TheLocationWithTheTargetItAnswered) {
  const std::string location = "http://10.77.0.1:5000/rootDesc.xml";
  const std::string gateway = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
  const std::vector<std::pair<std::string, std::optional<SsdpAnswer>>> cases = {
      {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: " + location + "\r\n\r\n",
       SsdpAnswer{location, "upnp:rootdevice"}},
      {"HTTP/1.1 200 OK\r\nLocation: " + location + "\r\nst:  " + gateway + " \r\n\r\n", SsdpAnswer{location, gateway}},
      {"HTTP/1.1 200 OK\r\nLOCATION: " + location + "\r\n\r\n", SsdpAnswer{location, ""}},
      {"HTTP/1.1 200 OK\r\nLOCATION: " + location + "\r\n\r\nST: " + gateway + "\r\n", SsdpAnswer{location, ""}},
      {"HTTP/1.1 200 OK\r\nST: " + gateway + "\r\nLOCATION: https://10.77.0.1/rootDesc.xml\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nST: " + gateway + "\r\n\r\n", std::nullopt},
      {"NOTIFY * HTTP/1.1\r\nNT: " + gateway + "\r\nLOCATION: " + location + "\r\n\r\n", std::nullopt},
  };
  for (const auto& [datagram, expected] : cases) EXPECT_EQ(ssdp_answer(datagram), expected) << datagram;
}

// Both the service type, which goes into an attribute, and each argument value are XML-escaped.
// The quote and ampersand in the service type and the angle brackets in the description must come
// out as entities.
TEST(GatewayActions, ArgumentsAndTheServiceAreEscaped) {
  const auto envelope = soap_envelope("urn:x\"&", "AddPortMapping", {{"NewPortMappingDescription", "<a&b>"}});
  EXPECT_NE(envelope.find("<u:AddPortMapping xmlns:u=\"urn:x&quot;&amp;\">"), std::string::npos) << envelope;
  EXPECT_NE(envelope.find("<NewPortMappingDescription>&lt;a&amp;b&gt;</NewPortMappingDescription>"),
            std::string::npos)
      << envelope;
}

// Public because each case's arrange function takes a Mapping& and changes igd_, echo_ and
// local_address_ directly.
class Mapping : public ::testing::Test {
 public:  // the table of cases arranges the fakes
  // The mapper copies igd_ when it is built, so replacing igd_ only affects mappers made
  // afterwards.
  std::unique_ptr<PortMapper> mapper(std::shared_ptr<core::Clock> clock = core::default_clock()) {
    UpnpSettings settings;
    settings.echo_services = echo_.base_urls();
    settings.echo_timeout = 500ms;
    settings.clock = std::move(clock);
    // The renewal tests advance the manual clock by exactly this period to wake each renewal once.
    settings.renew_period = 1800s;
    // The lambda captures this, so it reads local_address_ each time the mapper asks, not when the
    // mapper is made.
    settings.local_ipv4 = [this]() -> core::Result<std::string> {
      if (!local_address_) return core::Error("no network interface carries the default IPv4 route");
      return *local_address_;
    };
    return std::make_unique<PortMapper>(igd_, settings);
  }

  core::Runtime runtime_;
  std::shared_ptr<FakeIgd> igd_ = std::make_shared<FakeIgd>();
  EchoServices echo_;
  // This default is the internal client that appears in every expected add record below.
  std::optional<std::string> local_address_ = "192.168.1.20";
  const ServerId id_ = ServerId::random();
};

TEST_F(Mapping, OutcomesOfOneMapping) {
  // The expected record of the add call. Its address is local_address_'s default.
  const std::string add = "add TCP 25565 192.168.1.20 3600 Hollowquill";
  struct Case {
    const char* name;
    std::function<void(Mapping&)> arrange;
    Calls calls;
    bool confirmed;
  };
  // Builds an arrange function that makes every echo service answer the given body.
  auto echo_all = [](std::string body) { return [body](Mapping& t) { t.echo_.all_answer(body); }; };
  const std::vector<Case> cases = {
      {"confirmed by three answers", echo_all("203.0.113.7"), {"search", add, "external"}, true},
      {"answers are trimmed", echo_all("203.0.113.7\n"), {"search", add, "external"}, true},
      {"carrier-grade NAT",
       [](Mapping& t) {
         t.igd_->external = "100.64.0.1";
         t.echo_.all_answer("100.64.0.1");
       },
       {"search", add, "external", "delete TCP 25565"},
       false},
      {"100.128.0.1 is public",
       [](Mapping& t) {
         t.igd_->external = "100.128.0.1";
         t.echo_.all_answer("100.128.0.1");
       },
       {"search", add, "external"},
       true},
      {"one answer alone",
       [](Mapping& t) {
         // Services 0 and 2 are given too_late replies, which leaves one usable answer. That is
         // fewer than the two mapping_confirmed needs, so the mapping is deleted.
         t.echo_.answer(0, too_late());
         t.echo_.answer(1, Reply::text(200, "203.0.113.7"));
         t.echo_.answer(2, too_late());
       },
       {"search", add, "external", "delete TCP 25565"},
       false},
      {"one differing answer",
       [](Mapping& t) {
         // Two matching answers are not enough while the third says 203.0.113.8.
         t.echo_.all_answer("203.0.113.7");
         t.echo_.answer(2, Reply::text(200, "203.0.113.8"));
       },
       {"search", add, "external", "delete TCP 25565"},
       false},
      {"an error page",
       [](Mapping& t) {
         t.echo_.all_answer("203.0.113.7");
         // A 502 HTML page from one service spoils the agreement of the other two.
         t.echo_.answer(1, Reply::text(502, "<html>Bad Gateway</html>", "text/html"));
       },
       {"search", add, "external", "delete TCP 25565"},
       false},
      {"IPv6 external address",
       [](Mapping& t) {
         // The echoes agree with each other, but the gateway's IPv6 external address fails
         // confirmation.
         t.igd_->external = "2001:db8::7";
         t.echo_.all_answer("203.0.113.7");
       },
       {"search", add, "external", "delete TCP 25565"},
       false},
      {"no local address", [](Mapping& t) { t.local_address_.reset(); }, {}, false},
      {"no gateway", [](Mapping& t) { t.igd_->gateway_present = false; }, {"search"}, false},
      {"mapping refused", [](Mapping& t) { t.igd_->add_succeeds = false; }, {"search", add}, false},
      {"no external address", [](Mapping& t) { t.igd_->external.reset(); }, {"search", add, "external"}, false},
  };
  // The expected calls show the order of steps. Without a local address nothing is asked. Without
  // a gateway only the search happens. A refused add skips the external query, and a missing
  // external address ends the attempt with no delete.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a new fake gateway, the default local address and three matching
    // echoes, so no arrangement leaks into the next case.
    igd_ = std::make_shared<FakeIgd>();
    local_address_ = "192.168.1.20";
    echo_.all_answer("203.0.113.7");
    c.arrange(*this);
    auto ports = mapper();
    const auto mapped = run(runtime_, ports->map_ports(id_, 25565, Protocol::tcp));
    EXPECT_EQ(igd_->calls(), c.calls);
    EXPECT_EQ(mapped.has_value(), c.confirmed);
    if (mapped) {
      // A confirmed mapping reports the gateway's external address and the port that was asked
      // for.
      EXPECT_EQ(mapped->address, *igd_->external);
      EXPECT_EQ(mapped->port, 25565);
    }
    // Only a confirmed mapping leaves a renewal running; each failure path leaves none.
    EXPECT_EQ(run(runtime_, ports->renewal_count()), c.confirmed ? 1U : 0U);
  }
}

// Renewals are keyed by server and port number. Three TCP maps of 25565 and one UDP map of 25565
// share one entry, and 19132 adds a second, so the count is 2.
TEST_F(Mapping, OneRenewalPerServerAndPortThatRenewsOnItsPeriod) {
  echo_.all_answer("203.0.113.7");
  auto clock = std::make_shared<core::ManualClock>();
  auto ports = mapper(clock);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(runtime_, ports->map_ports(id_, 25565, Protocol::tcp)));
  // The same port number by UDP shares the entry; another port has its own.
  ASSERT_TRUE(run(runtime_, ports->map_ports(id_, 25565, Protocol::udp)));
  ASSERT_TRUE(run(runtime_, ports->map_ports(id_, 19132, Protocol::udp)));
  EXPECT_EQ(run(runtime_, ports->renewal_count()), 2U);

  igd_->clear();
  // This waits, up to 5s, for two sleepers on the manual clock, one per renewal, so a single
  // advance reaches both.
  ASSERT_TRUE(clock->wait_for_sleepers(2, 5s));
  clock->advance(1800s);
  // Each renewal asks the gateway its mapping is on, without a search.
  ASSERT_TRUE(eventually([&] { return igd_->calls().size() == 2; }));
  auto calls = igd_->calls();
  // Sorted because the two renewals may reach the gateway in either order.
  std::sort(calls.begin(), calls.end());
  // The shared 25565 entry renews as UDP, the protocol of its latest map_ports call.
  EXPECT_EQ(calls, (Calls{"add UDP 19132 192.168.1.20 3600 Hollowquill", "add UDP 25565 192.168.1.20 3600 Hollowquill"}));

  // Removal ends the renewal and deletes the mapping.
  igd_->clear();
  // Unmapping UDP 25565 removes the shared entry, so only the 19132 renewal remains.
  run(runtime_, ports->unmap_ports(id_, 25565, Protocol::udp));
  EXPECT_EQ(igd_->calls(), (Calls{"delete UDP 25565"}));
  EXPECT_EQ(run(runtime_, ports->renewal_count()), 1U);
  igd_->clear();
  // Only one sleeper remains now, and the advance renews 19132 alone.
  ASSERT_TRUE(clock->wait_for_sleepers(1, 5s));
  clock->advance(1800s);
  ASSERT_TRUE(eventually([&] { return igd_->calls().size() == 1; }));
  EXPECT_EQ(igd_->calls(), (Calls{"add UDP 19132 192.168.1.20 3600 Hollowquill"}));
}

// Another device on the network may answer a search first: a mapping's
// renewals, its making again and its removal go to the gateway it was made
// on, and a search is made only when that gateway fails the call.
TEST_F(Mapping, AMappingStaysWithItsGatewayUntilThatGatewayFails) {
  // The control URL the first mapping is made on, recorded before searches start finding another
  // device.
  const std::string kept = igd_->control_url;
  const std::string other = "http://192.168.1.77:5000/ctl/IPConn";
  const std::string add = "add TCP 25565 192.168.1.20 3600 Hollowquill";
  echo_.all_answer("203.0.113.7");
  auto clock = std::make_shared<core::ManualClock>();
  auto ports = mapper(clock);
  ASSERT_TRUE(run(runtime_, ports->map_ports(id_, 25565, Protocol::tcp)));
  // From now on a search finds another device.
  igd_->control_url = other;
  igd_->clear();

  // Made again, and renewed, on the gateway it is on.
  ASSERT_TRUE(run(runtime_, ports->map_ports(id_, 25565, Protocol::tcp)));
  // The mapping is made again on the kept gateway without a search: only add and external are
  // recorded.
  EXPECT_EQ(igd_->calls(), (Calls{add, "external"}));
  igd_->clear();
  ASSERT_TRUE(clock->wait_for_sleepers(1, 5s));
  clock->advance(1800s);
  ASSERT_TRUE(eventually([&] { return igd_->calls().size() == 1; }));
  EXPECT_EQ(igd_->calls(), (Calls{add}));
  // targets lists the control URL each gateway call went to.
  EXPECT_EQ(igd_->targets(), (Calls{kept}));

  // Its gateway gone silent: the renewal searches and keeps what it found.
  igd_->silent = {kept};
  igd_->clear();
  ASSERT_TRUE(clock->wait_for_sleepers(1, 5s));
  clock->advance(1800s);
  ASSERT_TRUE(eventually([&] { return igd_->calls().size() == 3; }));
  EXPECT_EQ(igd_->calls(), (Calls{add, "search", add}));
  EXPECT_EQ(igd_->targets(), (Calls{kept, other}));
  ASSERT_TRUE(clock->wait_for_sleepers(1, 5s));
  igd_->clear();
  run(runtime_, ports->unmap_ports(id_, 25565, Protocol::tcp));
  EXPECT_EQ(igd_->calls(), (Calls{"delete TCP 25565"}));
  // The removal goes straight to the newly found device, with no add tried at the old one.
  EXPECT_EQ(igd_->targets(), (Calls{other}));

  // A removal (at a stop, and at exit) whose gateway gives no answer searches once.
  igd_->control_url = kept;
  igd_->silent.clear();
  const ServerId second = ServerId::random();
  ASSERT_TRUE(run(runtime_, ports->map_ports(id_, 25565, Protocol::tcp)));
  ASSERT_TRUE(run(runtime_, ports->map_ports(second, 25566, Protocol::tcp)));
  ASSERT_TRUE(run(runtime_, ports->map_ports(second, 25567, Protocol::tcp)));
  igd_->silent = {kept};
  igd_->control_url = other;
  igd_->clear();
  run(runtime_, ports->unmap_ports(id_, 25565, Protocol::tcp));
  // The delete at the silent gateway fails, one search follows, and the delete is repeated at the
  // device found.
  EXPECT_EQ(igd_->calls(), (Calls{"delete TCP 25565", "search", "delete TCP 25565"}));
  EXPECT_EQ(igd_->targets(), (Calls{kept, other}));
  igd_->clear();
  run(runtime_, ports->unmap_all());
  // unmap_all searches once, while removing 25566. For 25567 the delete at kept fails and goes
  // straight to the device already found, with no second search.
  EXPECT_EQ(igd_->calls(), (Calls{"delete TCP 25566", "search", "delete TCP 25566", "delete TCP 25567",
                                  "delete TCP 25567"}));
  EXPECT_EQ(igd_->targets(), (Calls{kept, other, kept, other}));
}

TEST_F(Mapping, RemovalWithoutAnEntryStillDeletesAndExitRemovesWhatIsHeld) {
  auto ports = mapper();
  // With no entry held and no gateway known, the removal searches first and still sends the
  // delete.
  run(runtime_, ports->unmap_ports(id_, 25565, Protocol::tcp));
  EXPECT_EQ(igd_->calls(), (Calls{"search", "delete TCP 25565"}));

  echo_.all_answer("203.0.113.7");
  const ServerId other = ServerId::random();
  ASSERT_TRUE(run(runtime_, ports->map_ports(id_, 25565, Protocol::tcp)));
  ASSERT_TRUE(run(runtime_, ports->map_ports(id_, 25565, Protocol::udp)));
  ASSERT_TRUE(run(runtime_, ports->map_ports(other, 19132, Protocol::udp)));
  igd_->clear();
  // At exit each mapping's own gateway is asked; no new search.
  run(runtime_, ports->unmap_all());
  auto calls = igd_->calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (Calls{"delete TCP 25565", "delete UDP 19132", "delete UDP 25565"}));
  EXPECT_EQ(run(runtime_, ports->renewal_count()), 0U);
  // Nothing is mapped once the program is leaving.
  igd_->clear();
  // After unmap_all, map_ports fails at once without calling the gateway.
  EXPECT_FALSE(run(runtime_, ports->map_ports(id_, 25565, Protocol::tcp)));
  EXPECT_TRUE(igd_->calls().empty());
}

TEST_F(Mapping, ARemovalForAnEarlierRunLeavesALaterRunsMapping) {
  echo_.all_answer("203.0.113.7");
  auto ports = mapper();
  ASSERT_TRUE(run(runtime_, ports->map_ports(id_, 25565, Protocol::tcp, 7)));
  // An older mapping request (a check that began before run 7) keeps run 7's.
  ASSERT_TRUE(run(runtime_, ports->map_ports(id_, 25565, Protocol::tcp, 6)));
  igd_->clear();
  // Run 6 is older than the run 7 that holds the entry, so its removal sends nothing and the
  // renewal stays.
  run(runtime_, ports->unmap_ports(id_, 25565, Protocol::tcp, 6));
  EXPECT_TRUE(igd_->calls().empty());
  EXPECT_EQ(run(runtime_, ports->renewal_count()), 1U);
  // The holding run's own removal deletes the mapping and ends its renewal.
  run(runtime_, ports->unmap_ports(id_, 25565, Protocol::tcp, 7));
  EXPECT_EQ(igd_->calls(), (Calls{"delete TCP 25565"}));
  EXPECT_EQ(run(runtime_, ports->renewal_count()), 0U);
}

TEST(LocalNetwork, OnlyAddressesOnOurOwnNetworks) {
  // 192.168.1.20/24 and 10.77.0.2/16, in host byte order.
  const std::vector<platform::Ipv4Network> networks = {{0xC0A80114, 0xFFFFFF00}, {0x0A4D0002, 0xFFFF0000}};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"192.168.1.1", true}, {"192.168.1.254", true}, {"192.168.2.1", false}, {"10.77.200.1", true},
      {"10.78.0.1", false},  {"203.0.113.7", false},  {"", false},            {"gateway.example", false},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(platform::on_local_network(address, networks), expected) << address;
  // With no networks, no address is local.
  EXPECT_FALSE(platform::on_local_network("192.168.1.1", {}));
}

}  // namespace
}  // namespace hq::server::upnp
