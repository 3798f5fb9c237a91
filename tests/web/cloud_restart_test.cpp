// The real program in cloud mode, restarted while the sign-in service is
// unreachable (a reboot during an internet outage): the owner keeps access
// with the tokens the service accepted before, up to each token's own
// expiry, and nobody else gets in.

#include "platform/process.hpp"
#include "support/fake_http_server.hpp"
#include "support/program_log.hpp"
#include "support/temp_dir.hpp"
#include "web_test_support.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hq::web {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string fixture(const char* name) { return read_file(fs::path(HQ_SOURCE_DIR) / "tests/routes/data" / name); }

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

using testing::jwt;

class CloudRestart : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  fs::path data() const { return temp_.path() / "data" / "hollowquill"; }
  std::string log() const { return read_file(temp_.path() / "program.log"); }

  void launch(const std::string& sign_in_url) {
    fs::create_directories(temp_.path() / "home");
    platform::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", "unset DISPLAY WAYLAND_DISPLAY FRONTEND_DIST; exec " + shell_quote(HQ_PROGRAM) +
                              " --headless >>" + shell_quote((temp_.path() / "program.log").string()) + " 2>&1"};
    command.environment = {
        {"HOME", (temp_.path() / "home").string()},
        {"XDG_DATA_HOME", (temp_.path() / "data").string()},
        {"XDG_CACHE_HOME", (temp_.path() / "cache").string()},
        {"XDG_CONFIG_HOME", (temp_.path() / "config").string()},
        {"HOLLOWQUILL_PORT", "0"},
        {"HOLLOWQUILL_LOG", "info,hollowquill=debug"},
        {"NO_COLOR", "1"},
        {"NO_PROXY", "127.0.0.1,localhost,::1"},
        {"HOLLOWQUILL_URL_OPENER", "/bin/true"},
        {"SUPABASE_URL", sign_in_url},
        {"SUPABASE_ANON_KEY", "anon-key"},
    };
    // Every other outside service answers from a port nobody listens on.
    for (const char* name : {"HOLLOWQUILL_ADOPTIUM_URL", "HOLLOWQUILL_BEDROCK_LINKS_URL", "HOLLOWQUILL_EULA_URL",
                             "HOLLOWQUILL_FABRIC_URL", "HOLLOWQUILL_FORGE_FILES_URL", "HOLLOWQUILL_FORGE_MAVEN_URL",
                             "HOLLOWQUILL_GEYSER_URL", "HOLLOWQUILL_MANIFEST_URL", "HOLLOWQUILL_MODEL_HUB_URL",
                             "HOLLOWQUILL_MODRINTH_URL", "HOLLOWQUILL_PAPER_URL", "HOLLOWQUILL_PUBLIC_IP_URLS"}) {
      command.environment.emplace_back(name, "http://127.0.0.1:9");
    }
    const auto log_before = log().size();
    auto spawned = platform::Process::spawn(command);
    ASSERT_TRUE(spawned) << spawned.error().message;
    program_.emplace(std::move(*spawned));
    std::optional<std::uint16_t> port;
    eventually(
        [&] {
          port = test::listening_port(log().substr(log_before));
          return port.has_value();
        },
        60s);
    ASSERT_TRUE(port) << log();
    port_ = *port;
  }

  // Stops the program as a shutdown does, and waits for its end.
  void stop() {
    if (!program_) return;
    ::kill(static_cast<pid_t>(program_->pid()), SIGTERM);
    const bool ended = eventually(
        [&] {
          auto done = program_->try_wait();
          return done && done->has_value();
        },
        60s);
    EXPECT_TRUE(ended) << log();
    program_.reset();
  }

  // A call of the owner's dashboard: from this machine, or from another device.
  int call(const std::string& token, bool from_here = true) {
    std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + token}};
    if (!from_here) headers.emplace_back("Host", "192.168.1.5:" + std::to_string(port_));
    return testing::send(port_, "GET", "/api/servers", headers).status;
  }

  std::size_t kept_tokens() const {
    boost::system::error_code error;
    const auto document = boost::json::parse(read_file(data() / "cloud-owner-tokens"), error);
    if (error || !document.is_object()) return 0;
    return document.at("tokens").as_array().size();
  }

  test::TempDir temp_;
  std::optional<platform::Process> program_;
  std::uint16_t port_ = 0;
};

TEST_F(CloudRestart, TheOwnersAcceptedTokensPassUntilTheirExpiryWhileTheSignInServiceIsUnreachable) {
  const std::string owner = "221a76c3-2e71-4c2c-acc6-2861299eb23e";  // the fixture's user
  const std::int64_t soon = unix_now() + 45;
  const std::string phone = jwt(owner, soon, "phone");
  const std::string laptop = jwt(owner, unix_now() + 3600, "laptop");
  const std::string forged = jwt(owner, unix_now() + 3600, "phone");  // the phone's, with a later expiry
  const std::string never = jwt(owner, unix_now() + 3600, "tablet");  // the service never saw it
  std::atomic<bool> refusing{false};
  const auto answer_user = [&](const test::RecordedRequest& request) {
    const std::string token = request.header("authorization").value_or("").substr(7);
    if (!refusing && (token == phone || token == laptop)) return test::Reply::json(fixture("auth_v1_user.200.json"));
    return test::Reply::json(R"({"code":401,"error_code":"bad_jwt","msg":"invalid JWT"})", 401);
  };
  auto sign_in = std::make_optional<test::FakeHttpServer>();
  sign_in->route("GET", "/auth/v1/user", answer_user);
  sign_in->route("POST", "/rest/v1/hosts", test::Reply::text(201, ""));
  const std::uint16_t sign_in_port = sign_in->port();

  launch(sign_in->base_url());
  const auto registered = testing::send(port_, "POST", "/api/host/register-device",
                                        {{"Authorization", "Bearer " + phone}, {"Content-Type", "application/json"}},
                                        R"({"access_token":")" + phone + R"("})");
  ASSERT_EQ(registered.status, 200) << registered.body;
  ASSERT_EQ(call(phone, false), 200);
  ASSERT_EQ(call(laptop, false), 200);
  ASSERT_TRUE(eventually([&] { return kept_tokens() == 2; }, 10s)) << read_file(data() / "cloud-owner-tokens");
  EXPECT_EQ(fs::status(data() / "cloud-owner-tokens").permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
  stop();

  sign_in.reset();  // the internet is down: the service refuses connections
  launch("http://127.0.0.1:" + std::to_string(sign_in_port));
  int rounds = 0;
  while (unix_now() < soon - 3) {
    SCOPED_TRACE(rounds);
    for (const bool from_here : {true, false}) {
      ASSERT_EQ(call(phone, from_here), 200);
      ASSERT_EQ(call(laptop, from_here), 200);
      ASSERT_EQ(call(forged, from_here), 401);
      ASSERT_EQ(call(never, from_here), 401);
    }
    ++rounds;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_GT(rounds, 0) << "the program started again only after the phone's token expired";
  while (unix_now() < soon + 2) std::this_thread::sleep_for(200ms);
  EXPECT_EQ(call(phone), 401);
  EXPECT_EQ(call(phone, false), 401);
  EXPECT_EQ(call(laptop, false), 200);
  EXPECT_EQ(call(forged), 401);

  // The service is back and refuses the laptop's token. It is checked again
  // as it is used (in the background, at most every 10 s while the service
  // gave no answer): once refused it is gone from the file and refused.
  refusing = true;
  sign_in.emplace(sign_in_port);
  sign_in->route("GET", "/auth/v1/user", answer_user);
  EXPECT_TRUE(eventually(
      [&] {
        (void)call(laptop, false);
        return kept_tokens() == 0;
      },
      30s))
      << read_file(data() / "cloud-owner-tokens");
  EXPECT_EQ(call(laptop, false), 401);
  EXPECT_EQ(call(laptop), 401);
  stop();

  // No file holds a token, nor the part of it the service signed.
  for (auto it = fs::recursive_directory_iterator(temp_.path()); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    const std::string text = read_file(it->path());
    for (const auto* token : {&phone, &laptop, &forged, &never}) {
      const std::string signed_part = token->substr(0, token->rfind('.'));
      EXPECT_EQ(text.find(signed_part.substr(signed_part.find('.') + 1)), std::string::npos) << it->path();
    }
  }
}

}  // namespace
}  // namespace hq::web
