// The configuration and system routes through the real server, with the
// outside services as fakes on loopback and stand-in "java" scripts.

#include "web/routes_system.hpp"

#include "server/network/public_ip.hpp"
#include "server/provisioning/java_runtime.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "web/web_test_support.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace hq::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Test data folder under HQ_SOURCE_DIR; the Versions test reads its version manifest from here.
const fs::path kData = fs::path(HQ_SOURCE_DIR) / "tests/routes/data";

// Reads the whole file as raw bytes; if the file cannot be opened, the stream yields nothing and
// the result is an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test gets its own temporary data folder and a fake HTTP server in place of the outside
// services. It also gets one AccessControl whose key stays the same across every restart of the
// web server.
class SystemRoutes : public ::testing::Test {
 protected:
  // Replaces any running web server with one built from `context`. Fields a test leaves unset get
  // the fixture's defaults. The manifest and public-address endpoints are always overwritten, so
  // every look-up lands on the fake services.
  void start(routes::SystemContext context) {
    // The old server is dropped before the new one is built, so at most one runs at a time.
    server_.reset();
    if (!context.access) context.access = access_;
    if (!context.local_ipv4) context.local_ipv4 = [] { return std::optional<std::string>("192.168.1.20"); };
    context.provisioning.endpoints.manifest = services_.base_url();
    // Three echo services, tried in this order. NetworkInfo shows that /three is not asked once
    // /two gives an address.
    context.provisioning.endpoints.public_ip = {services_.base_url() + "/one", services_.base_url() + "/two",
                                                services_.base_url() + "/three"};
    auto shared = std::make_shared<const routes::SystemContext>(std::move(context));
    Router api;
    routes::add_system_routes(api, shared);
    Router root;
    root.nest("/api", api);
    // The web server is given the same access_ as the routes, so the key the device link carries
    // is the one the server accepts.
    server_ = std::make_unique<testing::TestServer>(root, access_, std::nullopt);
  }
  void SetUp() override { start({}); }

  // Extra headers such as Host change how a request is judged; DeviceLinkOnlyForTrustedRequests
  // relies on this.
  testing::Reply get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return testing::send(server_->port(), "GET", target, headers);
  }

  // data_ must be declared before access_, since members are built in declaration order and
  // access_ uses data_.path().
  test::TempDir data_;
  test::FakeHttpServer services_;
  std::shared_ptr<AccessControl> access_ =
      std::make_shared<AccessControl>(AccessKey::generate(), data_.path(), nullptr);
  // Declared last, so it is destroyed first, while the fake services and access control it uses
  // are still alive.
  std::unique_ptr<testing::TestServer> server_;
};

TEST_F(SystemRoutes, ConfigGivesTheCloudSettingsAndTheAvatarService) {
  struct Case {
    const char* name;
    std::optional<server::SupabaseSettings> cloud;
    std::optional<std::string> avatar;
    const char* body;
  };
  const server::SupabaseSettings cloud{"https://abc.supabase.co", "anon-key"};
  // With neither setting the body is the bare JSON null. With only the cloud, avatar_url is left
  // out. With only the avatar, url and anon_key appear as null.
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, "null"},
      {"cloud only", cloud, std::nullopt, R"({"url":"https://abc.supabase.co","anon_key":"anon-key"})"},
      {"avatar only", std::nullopt, "http://127.0.0.1:9/heads",
       R"({"url":null,"anon_key":null,"avatar_url":"http://127.0.0.1:9/heads"})"},
      {"both", cloud, "https://heads.example",
       R"({"url":"https://abc.supabase.co","anon_key":"anon-key","avatar_url":"https://heads.example"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routes::SystemContext context;
    context.cloud = c.cloud;
    context.avatar_url = c.avatar;
    // Restarts the web server for each case, so one case's context never leaks into the next.
    start(context);
    const auto reply = get("/api/config");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type").value_or(""), "application/json");
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST_F(SystemRoutes, JavaProbeReadsTheQuotedVersionOfAGoodRunOnly) {
  struct Case {
    const char* name;
    const char* script;
    std::optional<std::string> version;
  };
  // A version counts only when it sits between quotes on the first line of stderr, the program
  // exits 0 and it finishes within the timeout. Each other case breaks exactly one of these
  // conditions.
  const Case cases[] = {
      {"banner", R"(printf 'openjdk version "21.0.2" 2024-01-16\nOpenJDK Runtime\n' >&2)", "21.0.2"},
      {"crlf", R"(printf 'java version "1.8.0_401"\r\nJava(TM)\r\n' >&2)", "1.8.0_401"},
      {"stdout only", R"(printf 'openjdk version "21.0.2"\n')", std::nullopt},
      {"one quote", R"(printf 'openjdk version "21\n' >&2)", std::nullopt},
      {"quotes on the second line", R"(printf 'openjdk\nversion "21"\n' >&2)", std::nullopt},
      {"failing exit", R"(printf 'openjdk version "21.0.2"\n' >&2; exit 1)", std::nullopt},
      {"hangs", R"(printf 'openjdk version "21.0.2"\n' >&2; sleep 30)", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case writes its own shell script, named after the case, into the data folder. chmod
    // 0755 makes it runnable.
    const auto script = data_.write(c.name, std::string("#!/bin/sh\n") + c.script + "\n");
    ::chmod(script.c_str(), 0755);
    routes::SystemContext context;
    // The missing program comes first, so each case also checks that an absent candidate is passed
    // over for the next one.
    context.java_programs = {data_.path() / "missing-java", script};
    // The 500 ms limit cuts the hanging case's sleep 30 short, so the test stays fast and that
    // case reads as unavailable.
    context.java_timeout = 500ms;
    start(context);
    const auto reply = get("/api/system/java");
    EXPECT_EQ(reply.status, 200) << c.name;
    const std::string expected = c.version ? R"({"available":true,"version":")" + *c.version + "\"}"
                                           : R"({"available":false,"version":null})";
    EXPECT_EQ(reply.body, expected) << c.name;
  }
  // With only a missing program the probe reports unavailable instead of failing the request.
  routes::SystemContext none;
  none.java_programs = {data_.path() / "missing-java"};
  start(none);
  EXPECT_EQ(get("/api/system/java").body, R"({"available":false,"version":null})");
}

// With a game version the check also tells which Java major that version
// needs, from its own document, and whether the managed runtime of that major
// is there; a version whose need cannot be told answers null.
TEST_F(SystemRoutes, JavaCheckForAGameVersionNamesTheJavaItNeeds) {
  const std::string base = services_.base_url();
  // Each manifest entry points its url back at the fake server, so the version documents below are
  // served locally.
  auto entry = [&](const std::string& id) {
    return R"({"id":")" + id + R"(","type":"release","url":")" + base + "/v1/packages/" + id + R"(.json"})";
  };
  services_.route("GET", "/mc/game/version_manifest_v2.json",
                  test::Reply::json(R"({"versions":[)" + entry("1.21.1") + "," + entry("1.20.4") + "," +
                                    entry("1.6.4") + "," + entry("1.12") + "]}"));
  // Builds a version document with empty downloads. The java fragment, when given, starts with its
  // own comma.
  auto document = [](const std::string& java) { return R"({"downloads":{})" + java + "}"; };
  services_.route("GET", "/v1/packages/1.21.1.json",
                  test::Reply::json(document(R"(,"javaVersion":{"component":"java-runtime-delta","majorVersion":21})")));
  services_.route("GET", "/v1/packages/1.20.4.json",
                  test::Reply::json(document(R"(,"javaVersion":{"component":"java-runtime-gamma","majorVersion":17})")));
  services_.route("GET", "/v1/packages/1.6.4.json", test::Reply::json(document("")));  // names none: 21
  // 1.12 is listed in the manifest but its document fails, so its need cannot be told and comes
  // out as null.
  services_.route("GET", "/v1/packages/1.12.json", test::Reply::text(500, "<html>down</html>", "text/html"));

  // The managed runtime of Java 21 is there; the one of Java 17 is not.
  test::TempDir runtimes_dir;
  // Lays out jre-21/bin/java under the runtimes folder, which the route then reports as the
  // installed Java 21. There is no jre-17, so Java 17 reads as not installed.
  const auto java21 = runtimes_dir.write("jre-21/bin/java", "#!/bin/sh\nprintf 'openjdk version \"21.0.5\"\\n' >&2\n");
  ::chmod(java21.c_str(), 0755);
  routes::SystemContext context;
  // No system Java exists, so every answer starts with the unavailable system part held in
  // `system`.
  context.java_programs = {data_.path() / "missing-java"};
  context.runtimes = std::make_shared<server::download::JavaRuntimes>(runtimes_dir.path(), server::download::Settings{});
  start(context);

  const std::string system = R"({"available":false,"version":null,)";
  struct Case {
    std::string version;
    std::string need;
  };
  // 9.9 is absent from the manifest, so like 1.12 its need is null.
  const Case cases[] = {
      {"1.21.1", R"("required_java_major":21,"required_java_installed":true})"},
      {"1.20.4", R"("required_java_major":17,"required_java_installed":false})"},
      {"1.6.4", R"("required_java_major":21,"required_java_installed":true})"},
      {"1.12", R"("required_java_major":null,"required_java_installed":false})"},
      {"9.9", R"("required_java_major":null,"required_java_installed":false})"},
  };
  for (const auto& c : cases) {
    const auto reply = get("/api/system/java?game_version=" + c.version);
    EXPECT_EQ(reply.status, 200) << c.version;
    EXPECT_EQ(reply.body, system + c.need) << c.version;
  }
  // Without a game version the answer is the system check alone.
  EXPECT_EQ(get("/api/system/java").body, R"({"available":false,"version":null})");
  // Once the manifest fails, even 1.21.1 answers null. The earlier good manifest is not reused for
  // this answer.
  services_.route("GET", "/mc/game/version_manifest_v2.json", test::Reply::text(503, "busy"));
  EXPECT_EQ(get("/api/system/java?game_version=1.21.1").body,
            system + R"("required_java_major":null,"required_java_installed":false})");
}

TEST_F(SystemRoutes, PortCheck) {
  boost::asio::io_context io;
  // Port 0 lets the OS pick a free port, and `held` keeps it bound over TCP, so the route must
  // report it as taken.
  boost::asio::ip::tcp::acceptor held(io, {boost::asio::ip::address_v4::any(), 0});
  const auto held_port = std::to_string(held.local_endpoint().port());
  // A port only UDP holds: one whose TCP side another test is not using.
  boost::asio::ip::udp::socket udp(io);
  // Binds UDP to a fresh port, then checks that TCP can bind the same number. The probe closes at
  // the end of each pass. The loop stops at the first port whose TCP side is free, which the route
  // must call available even though UDP holds it.
  for (;;) {
    udp = boost::asio::ip::udp::socket(io, {boost::asio::ip::address_v4::any(), 0});
    boost::asio::ip::tcp::acceptor probe(io);
    boost::system::error_code taken;
    probe.open(boost::asio::ip::tcp::v4());
    probe.bind({boost::asio::ip::address_v4::any(), udp.local_endpoint().port()}, taken);
    if (!taken) break;
  }
  const auto udp_port = std::to_string(udp.local_endpoint().port());
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // 65536 is one more than the largest 16-bit port, so it is rejected as too large. The empty
  // query and "abc" fail in their own ways, each with its own 400 message.
  const Case cases[] = {
      {"port=" + held_port, 200, R"({"port":)" + held_port + R"(,"available":false})"},
      {"port=" + udp_port, 200, R"({"port":)" + udp_port + R"(,"available":true})"},
      {"port=0", 200, R"({"port":0,"available":true})"},
      {"", 400, "Failed to deserialize query string: missing field `port`"},
      {"port=abc", 400, "Failed to deserialize query string: invalid digit found in string"},
      {"port=65536", 400, "Failed to deserialize query string: number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    const auto reply = get("/api/system/port?" + c.query);
    EXPECT_EQ(reply.status, c.status) << c.query;
    EXPECT_EQ(reply.body, c.body) << c.query;
  }
}

TEST_F(SystemRoutes, NetworkInfo) {
  // /one answers 503 and is skipped. /two answers 404, yet its body is an address and is taken, so
  // /three is never asked.
  services_.route("GET", "/one/", test::Reply::text(503, "<html>busy</html>"));
  services_.route("GET", "/two/ip", test::Reply::text(404, "203.0.113.7\n"));
  auto reply = get("/api/system/network");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"local_ip":"192.168.1.20","mdns_hostname":"hollowquill.local","public_ipv4":"203.0.113.7"})");
  EXPECT_EQ(services_.request_count("/three/"), 0u);

  routes::SystemContext context;
  // Without a local address the answer falls back to 127.0.0.1. A given public_ipv4 function
  // replaces the echo look-up, and its none becomes null.
  context.local_ipv4 = [] { return std::optional<std::string>(); };
  context.public_ipv4 = []() -> core::Task<std::optional<std::string>> { co_return std::nullopt; };
  start(context);
  reply = get("/api/system/network");
  EXPECT_EQ(reply.body, R"({"local_ip":"127.0.0.1","mdns_hostname":"hollowquill.local","public_ipv4":null})");
}

// Anyone may ask the route: however many ask, the echo services are asked
// once while the answer is young.
TEST_F(SystemRoutes, NetworkInfoAsksTheOutsideServicesOnceForManyCallers) {
  auto slow = test::Reply::text(200, "203.0.113.7\n");
  // The 300 ms delay keeps the first look-up in flight while the 200 callers arrive, so all of
  // them must share its answer.
  slow.delay_before_headers = 300ms;
  services_.route("GET", "/one/", slow);
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 200; ++i) {
    callers.emplace_back([&] {
      const auto reply = get("/api/system/network", {{"Host", "192.168.1.20:8080"}});
      if (reply.status == 200 && reply.body.find("203.0.113.7") != std::string::npos) ++answered;
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(answered.load(), 200);
  // One request in total, although 200 callers got the address.
  EXPECT_EQ(services_.request_count("/one/"), 1u);
}

TEST_F(SystemRoutes, NetworkInfoAsksAgainOnceItsAnswerIsOld) {
  routes::SystemContext context;
  context.public_ip_lifetime = 400ms;
  // A good answer is kept for 400 ms and a failed one for 200 ms.
  context.public_ip_failure_lifetime = 200ms;
  start(context);
  // A failed look-up: every service answers something that is no address.
  services_.route("GET", "/one/", test::Reply::text(503, "busy"));
  EXPECT_NE(get("/api/system/network").body.find(R"("public_ipv4":null)"), std::string::npos);
  EXPECT_NE(get("/api/system/network").body.find(R"("public_ipv4":null)"), std::string::npos);
  // Two calls but one request: the failure is kept too.
  EXPECT_EQ(services_.request_count("/one/"), 1u);

  // 300 ms is past the 200 ms failure lifetime, so the next call asks again and now gets the
  // address.
  std::this_thread::sleep_for(300ms);
  services_.route("GET", "/one/", test::Reply::text(200, "203.0.113.7"));
  EXPECT_NE(get("/api/system/network").body.find("203.0.113.7"), std::string::npos);
  EXPECT_NE(get("/api/system/network").body.find("203.0.113.7"), std::string::npos);
  EXPECT_EQ(services_.request_count("/one/"), 2u);

  // 500 ms is past the 400 ms success lifetime, so one more call makes request number 3.
  std::this_thread::sleep_for(500ms);
  get("/api/system/network");
  EXPECT_EQ(services_.request_count("/one/"), 3u);
}

// Calls the look-up directly. It tries each base with a 2 s limit and keeps the first answer that
// is an IPv4 address once surrounding spaces are trimmed.
TEST_F(SystemRoutes, PublicAddressSkipsWhatIsNotAnIpv4Address) {
  services_.route("GET", "/one/", test::Reply::text(200, "2001:db8::1\n"));
  services_.route("GET", "/two/ip", test::Reply::text(200, "not an address"));
  services_.route("GET", "/three/", test::Reply::text(200, " 198.51.100.4 "));
  core::Runtime runtime(1);
  const auto bases = std::vector<std::string>{services_.url("/one"), services_.url("/two"), services_.url("/three")};
  EXPECT_EQ(runtime.block_on(server::upnp::public_ipv4(bases, 2s)), "198.51.100.4");
  // With /three answering only three parts, no service gives an address and the result is none.
  services_.route("GET", "/three/", test::Reply::text(200, "1.2.3"));
  EXPECT_EQ(runtime.block_on(server::upnp::public_ipv4(bases, 2s)), std::nullopt);
  // Rejected forms: a single number, a hex part, five parts, and a part over 255.
  for (const char* text : {"1", "0x7f.0.0.1", "1.2.3.4.5", "256.1.1.1"}) EXPECT_FALSE(server::upnp::is_ipv4_text(text)) << text;
}

TEST_F(SystemRoutes, DeviceLinkOnlyForTrustedRequests) {
  routes::SystemContext context;
  context.dashboard_port = 8123;
  start(context);
  auto reply = get("/api/system/device-link");
  EXPECT_EQ(reply.status, 200);
  // The link joins the default local address, the dashboard port 8123 and the access key.
  EXPECT_EQ(reply.body, R"({"url":"http://192.168.1.20:8123/?key=)" + access_->key().value() + "\"}");
  reply = get("/api/system/device-link", {{"Host", "hollowquill.local:8080"}});
  // A request arriving under the mDNS host name gets 401 with an empty body.
  EXPECT_EQ(reply.status, 401);
  EXPECT_TRUE(reply.body.empty());
}

TEST_F(SystemRoutes, Versions) {
  services_.route("GET", "/mc/game/version_manifest_v2.json",
                  test::Reply::json(read_file(kData / "version_manifest_v2.json")));
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // Snapshots and release candidates appear only with snapshots=true. Only true or false is
  // accepted, so "yes" gets a 400.
  const Case cases[] = {
      {"", 200, R"(["26.2","1.21.1","1.20.4","1.16.5","1.6.4"])"},
      {"?snapshots=true", 200,
       R"(["26.3-snapshot-9","26.3-snapshot-8","26.2","26.2-rc-2","1.21.1","1.20.4","1.16.5","1.6.4"])"},
      {"?snapshots=yes", 400, "Failed to deserialize query string: provided string was not `true` or `false`"},
  };
  for (const auto& c : cases) {
    const auto reply = get("/api/versions" + c.query);
    EXPECT_EQ(reply.status, c.status) << c.query;
    EXPECT_EQ(reply.body, c.body) << c.query;
  }
  // When the manifest fails the route answers 502 with a non-empty, single-line plain-text reason.
  services_.route("GET", "/mc/game/version_manifest_v2.json", test::Reply::text(500, "<html>down</html>"));
  const auto reply = get("/api/versions");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.header("content-type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_FALSE(reply.body.empty());
  EXPECT_EQ(reply.body.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace hq::web
