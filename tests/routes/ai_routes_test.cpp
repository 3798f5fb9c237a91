// The model routes through the real server, against a fake model hub on
// loopback that redirects to a fake content network, as the real hub does.

#include "web/routes_ai.hpp"

#include "ai/model_file.hpp"
#include "core/http/digest.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "web/web_test_support.hpp"
#include "support/small_disk.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace hq::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kCdnPath = "/cdn/qwen2.5-0.5b-instruct-q4_k_m.gguf";

// A model file's beginning: the GGUF magic and format version 3.
const std::string kGgufStart("GGUF\x03\x00\x00\x00", 8);

// A model file just above the size at which one counts as present.
std::string model_bytes(char fill) { return kGgufStart + std::string(1'000'100 - kGgufStart.size(), fill); }

class AiRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ai::set_data_dir(data_.path());
    start(hub_.base_url());
  }
  void TearDown() override { ai::set_data_dir(std::nullopt); }

  void start(const std::string& hub_url, std::uint64_t unannounced_limit = std::uint64_t{2} << 30) {
    server_.reset();
    routes::ModelDownloadOptions options;
    options.hub_url = hub_url;
    options.unannounced_limit = unannounced_limit;
    downloader_ = std::make_shared<routes::ModelDownloader>(options);
    Router api;
    routes::add_ai_routes(api, downloader_);
    Router root;
    root.nest("/api", api);
    auto access = std::make_shared<AccessControl>(AccessKey::generate(), data_.path(), nullptr);
    server_ = std::make_unique<testing::TestServer>(root, access, std::nullopt);
  }

  fs::path model() const { return data_.path() / "ai" / ai::kModelFileName; }

  // What the ai folder holds besides the model: the part files of downloads.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data_.path() / "ai")) {
      const auto name = entry.path().filename().string();
      if (name != ai::kModelFileName) names.push_back(name);
    }
    return names;
  }

  // The hub's redirect, with the digest headers when asked, and the file.
  void serve(const std::string& body, bool announce, test::Reply file) {
    auto redirect = test::Reply::redirect(hub_.url(kCdnPath));
    redirect.body = "Found. Redirecting";
    if (announce) {
      redirect.header("X-Linked-Etag", "\"" + core::sha256_hex(body) + "\"")
          .header("X-Linked-Size", std::to_string(body.size()));
    }
    hub_.route("GET", std::string(routes::kModelHubPath), redirect);
    hub_.route("GET", std::string(kCdnPath), std::move(file));
  }
  void serve(const std::string& body, bool announce = true) {
    serve(body, announce, test::Reply::text(200, body, "application/octet-stream"));
  }

  testing::Reply post() { return testing::send(server_->port(), "POST", "/api/ai/download"); }

  boost::json::object status() {
    auto reply = testing::send(server_->port(), "GET", "/api/ai/status");
    EXPECT_EQ(reply.status, 200);
    return boost::json::parse(reply.body).as_object();
  }

  void wait_until(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "timed out";
      std::this_thread::sleep_for(10ms);
    }
  }

  std::string read_model() const {
    std::ifstream in(model(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  test::TempDir data_;
  test::FakeHttpServer hub_;
  std::shared_ptr<routes::ModelDownloader> downloader_;
  std::unique_ptr<testing::TestServer> server_;
};

TEST_F(AiRoutes, StatusBeforeAnyDownloadAndAtThePresenceThreshold) {
  EXPECT_EQ(boost::json::serialize(status()),
            R"({"downloaded":false,"downloading":false,"downloaded_bytes":0,"total_bytes":0})");
  struct Case {
    std::size_t size;
    bool present;
  };
  for (const auto& [size, present] : {Case{1'000'000, false}, Case{1'000'001, true}}) {
    data_.write(fs::path("ai") / ai::kModelFileName, std::string(size, 'm'));
    EXPECT_EQ(status().at("downloaded").as_bool(), present) << size;
  }
}

TEST_F(AiRoutes, DownloadFollowsTheRedirectAndPutsTheFileInPlace) {
  for (const bool announce : {true, false}) {
    const auto body = model_bytes(announce ? 'a' : 'b');
    serve(body, announce);
    const auto reply = post();
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(reply.body.empty());
    EXPECT_FALSE(reply.header("content-type"));
    EXPECT_EQ(read_model(), body);
    EXPECT_TRUE(leftovers().empty());
    const auto after = status();
    EXPECT_TRUE(after.at("downloaded").as_bool());
    EXPECT_FALSE(after.at("downloading").as_bool());
    // The total is the file's length, not the redirect answer's.
    EXPECT_EQ(after.at("downloaded_bytes").to_number<std::uint64_t>(), body.size());
    EXPECT_EQ(after.at("total_bytes").to_number<std::uint64_t>(), body.size());
  }
}

// A download begins by removing what downloads cut off by a kill left (part
// files of the program's own form, and the one of earlier versions); the
// model and other files stay, whatever the download's end.
TEST_F(AiRoutes, ADownloadFirstRemovesWhatInterruptedDownloadsLeft) {
  const auto earlier = model_bytes('e');
  fs::create_directories(model().parent_path());
  std::ofstream(model(), std::ios::binary) << earlier;
  std::ofstream(data_.path() / "ai" / ".hollowquill~download~0123456789abcdef.part") << "cut off";
  std::ofstream(data_.path() / "ai" / (std::string(ai::kModelFileName) + ".part")) << "cut off earlier";
  std::ofstream(data_.path() / "ai" / "notes.txt") << "mine";
  hub_.route("GET", std::string(routes::kModelHubPath), test::Reply::text(503, "down"));
  EXPECT_EQ(post().status, 502);
  EXPECT_EQ(leftovers(), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(read_model(), earlier);
}

TEST_F(AiRoutes, AFailedDownloadKeepsTheEarlierModelAndResetsTheCounters) {
  const auto old_model = model_bytes('o');
  const auto body = model_bytes('n');
  auto wrong_digest = [&] {
    auto redirect = test::Reply::redirect(hub_.url(kCdnPath));
    redirect.header("X-Linked-Etag", "\"" + core::sha256_hex("something else") + "\"");
    hub_.route("GET", std::string(routes::kModelHubPath), redirect);
    hub_.route("GET", std::string(kCdnPath), test::Reply::text(200, body, "application/octet-stream"));
  };
  auto cut_short = [&] {
    auto file = test::Reply::text(200, body, "application/octet-stream");
    file.truncate_after = 4096;
    serve(body, false, file);
  };
  // Without a length of its own the body ends with the connection; the
  // size the hub announced shows that it is short.
  auto shorter_than_announced = [&] {
    auto file = test::Reply::text(200, body.substr(0, 5000), "application/octet-stream");
    file.no_content_length = true;
    serve(body, true, file);
  };
  auto hub_refuses = [&] { hub_.route("GET", std::string(routes::kModelHubPath), test::Reply::text(404, "Entry not found")); };
  // The hub answers a repository it does not know (or may not show) with 401.
  auto hub_knows_no_repository = [&] {
    hub_.route("GET", std::string(routes::kModelHubPath), test::Reply::text(401, "Repository not found"));
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string sentence_start;
  };
  const Case cases[] = {
      {"wrong digest", wrong_digest, "the downloaded model does not match the checksum"},
      {"cut short", cut_short, "connection interrupted while downloading the model"},
      {"shorter than announced", shorter_than_announced, "the model download ended early: received 5000 of 1000100"},
      {"hub refuses", hub_refuses, "Hugging Face answered 404 Not Found instead of the model file"},
      {"hub knows no repository", hub_knows_no_repository,
       "Hugging Face answered 401 Unauthorized instead of the model file"},
  };
  for (const auto& c : cases) {
    data_.write(fs::path("ai") / ai::kModelFileName, old_model);
    c.arrange();
    const auto reply = post();
    EXPECT_EQ(reply.status, 502) << c.name;
    EXPECT_EQ(reply.header("content-type").value_or(""), "text/plain; charset=utf-8") << c.name;
    EXPECT_TRUE(reply.body.starts_with(c.sentence_start)) << c.name << ": " << reply.body;
    EXPECT_EQ(read_model(), old_model) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
    EXPECT_EQ(boost::json::serialize(status()),
              R"({"downloaded":true,"downloading":false,"downloaded_bytes":0,"total_bytes":0})")
        << c.name;
  }
}

// What arrives in place of the model never replaces it: a web page served
// with success, a body without end, a body larger than announced. Each is
// stopped as it arrives and refused, and the earlier model stays as it was.
TEST_F(AiRoutes, WhatIsNotTheModelNeverReplacesIt) {
  constexpr std::uint64_t kLimit = std::uint64_t{8} << 20;  // in place of 2 GiB, for a quick test
  start(hub_.base_url(), kLimit);
  const auto old_model = model_bytes('o');
  const auto page = "<!DOCTYPE html><html><body>" + std::string(2'000'000, 'p') + "</body></html>";
  const auto endless = [] {
    auto reply = test::Reply::generated(test::Reply::kEndless);
    reply.body = kGgufStart;
    return reply;
  };
  // The hub announces a size, and a digest that the endless body never reaches.
  auto announced = [&](test::Reply file) {
    auto redirect = test::Reply::redirect(hub_.url(kCdnPath));
    redirect.header("X-Linked-Etag", "\"" + core::sha256_hex("the real model") + "\"")
        .header("X-Linked-Size", "2000000");
    hub_.route("GET", std::string(routes::kModelHubPath), redirect);
    hub_.route("GET", std::string(kCdnPath), std::move(file));
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string sentence_start;
  };
  const Case cases[] = {
      {"web page without digest headers",
       [&] { serve(page, false, test::Reply::text(200, page, "text/html; charset=utf-8")); },
       "the download is not a model file (a GGUF model begins with \"GGUF\")"},
      {"endless body without a size", [&] { serve("", false, endless()); },
       "the model download announced no size and passed 8388608 bytes"},
      {"endless body past the announced size", [&] { announced(endless()); },
       "the model download was larger than announced: more than 2000000 bytes arrived"},
      {"body longer than the announced size", [&] {
         auto longer = test::Reply::generated(4'000'000);
         longer.body = kGgufStart;
         announced(longer);
       },
       "the model download was larger than announced: more than 2000000 bytes arrived"},
  };
  for (const auto& c : cases) {
    data_.write(fs::path("ai") / ai::kModelFileName, old_model);
    c.arrange();
    const auto reply = post();
    EXPECT_EQ(reply.status, 502) << c.name;
    EXPECT_TRUE(reply.body.starts_with(c.sentence_start)) << c.name << ": " << reply.body;
    EXPECT_TRUE(read_model() == old_model) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
    EXPECT_EQ(boost::json::serialize(status()),
              R"({"downloaded":true,"downloading":false,"downloaded_bytes":0,"total_bytes":0})")
        << c.name;
  }
}

TEST_F(AiRoutes, RefusalsBeforeTheTransfer) {
  ai::set_data_dir(std::nullopt);
  auto reply = post();
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, "could not resolve app data directory");

  ai::set_data_dir(data_.path());
  start("http://127.0.0.1:1");  // nothing listens there
  reply = post();
  EXPECT_EQ(reply.status, 502);
  EXPECT_TRUE(reply.body.starts_with("error sending request for url (http://127.0.0.1:1/Qwen/")) << reply.body;
  EXPECT_EQ(reply.body.find('\n'), std::string::npos);
  EXPECT_FALSE(status().at("downloading").as_bool());
}

TEST_F(AiRoutes, ASecondDownloadIsRefusedWhileOneRuns) {
  const auto body = model_bytes('s');
  auto file = test::Reply::text(200, body, "application/octet-stream");
  file.delay_before_body = 800ms;
  serve(body, true, file);
  auto first = std::async(std::launch::async, [&] { return post(); });
  wait_until([&] { return status().at("downloading").as_bool(); });

  const auto second = post();
  EXPECT_EQ(second.status, 502);
  EXPECT_EQ(second.body, "a download is already in progress");
  EXPECT_TRUE(status().at("downloading").as_bool());

  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(read_model(), body);
}

TEST_F(AiRoutes, AClientThatLeavesStopsItsDownload) {
  const auto old_model = model_bytes('o');
  data_.write(fs::path("ai") / ai::kModelFileName, old_model);
  const auto body = model_bytes('d');
  // The content network sends a part of the file, then nothing more.
  auto slow = test::Reply::text(200, body, "application/octet-stream");
  slow.truncate_after = 64 * 1024;
  slow.stall = true;
  serve(body, true, slow);
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), server_->port()});
    boost::asio::write(socket, boost::asio::buffer(testing::request_text(server_->port(), "POST", "/api/ai/download")));
    wait_until([&] { return status().at("downloaded_bytes").to_number<std::uint64_t>() > 0; });
    // The part file has a working name of the program's own.
    const auto parts = leftovers();
    ASSERT_EQ(parts.size(), 1U);
    EXPECT_TRUE(parts[0].starts_with(".hollowquill~download~") && parts[0].ends_with(".part")) << parts[0];
  }  // the client goes away mid-download
  wait_until([&] { return !status().at("downloading").as_bool(); });
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(read_model() == old_model);
  EXPECT_EQ(boost::json::serialize(status()),
            R"({"downloaded":true,"downloading":false,"downloaded_bytes":0,"total_bytes":0})");

  // A later download is not blocked.
  serve(body);
  const auto again = post();
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(read_model() == body);
}

// On a file system of 64 MiB (a tmpfs in a mount namespace of a child
// process) a download keeps the floor of free space: one announcing more
// than fits is refused before it starts, one announcing nothing is stopped
// at the floor, and the earlier model stays.
TEST(AiDownloadRoom, TheFloorOfFreeSpaceHolds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  test::TempDir dir;
  const auto ran = hq::test::on_small_disk(dir.path(), "size=64m", [&] {
    {
      ai::set_data_dir(dir.path());
      const auto old_model = model_bytes('o');
      test::FakeHttpServer hub;
      core::Runtime runtime(2);
      routes::ModelDownloadOptions options;
      options.hub_url = hub.base_url();
      auto downloader = std::make_shared<routes::ModelDownloader>(options);
      auto endless = test::Reply::generated(test::Reply::kEndless);
      endless.body = kGgufStart;
      auto too_large = test::Reply::generated(std::uint64_t{100} << 20);
      too_large.body = kGgufStart;
      fs::create_directories(dir.path() / "ai");
      for (const auto& file : {too_large, endless}) {
        std::ofstream(dir.path() / "ai" / ai::kModelFileName, std::ios::binary | std::ios::trunc) << old_model;
        hub.route("GET", std::string(routes::kModelHubPath), file);
        const auto outcome = runtime.block_on(downloader->download(std::stop_token{}));
        EXPECT_FALSE(outcome.ok());
        if (!outcome.ok()) {
          EXPECT_EQ(outcome.error().message, "not enough free disk space to download the model");
        }
        std::ifstream in(dir.path() / "ai" / ai::kModelFileName, std::ios::binary);
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == old_model);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "ai"), fs::directory_iterator()), 1);
      }
      ai::set_data_dir(std::nullopt);
    }
  });
  if (ran == hq::test::SmallDiskRun::unavailable) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(ran, hq::test::SmallDiskRun::passed);
}

}  // namespace
}  // namespace hq::web
