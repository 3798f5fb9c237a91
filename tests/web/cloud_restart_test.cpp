// The real program in cloud mode, restarted while the sign-in service is
// unreachable (a reboot during an internet outage): the owner keeps access
// with the tokens the service accepted before, up to each token's own
// expiry, and nobody else gets in.

#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/program_run.hpp"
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

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

using test::eventually;
using testing::jwt;

class CloudRestart : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  fs::path data() const { return folders_.data(); }
  std::string log() const { return read_file(temp_.path() / "program.log"); }

  void launch(const std::string& sign_in_url) {
    test::ProgramOptions options;
    options.environment = {{"SUPABASE_URL", sign_in_url}, {"SUPABASE_ANON_KEY", "anon-key"}};
    auto started = test::ProgramRun::launch(HQ_PROGRAM, folders_, options);
    ASSERT_TRUE(started) << started.error().message;
    program_.emplace(std::move(*started));
    const auto port = program_->wait_for_port(60s);
    ASSERT_TRUE(port) << log();
    port_ = *port;
  }

  // Stops the program as a shutdown does, and waits for its end.
  void stop() {
    if (!program_) return;
    const bool ended = program_->stop(SIGTERM, 60s).has_value();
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
  test::ProgramFolders folders_{temp_.path()};
  std::optional<test::ProgramRun> program_;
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
