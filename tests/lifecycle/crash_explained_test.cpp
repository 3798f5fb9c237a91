// A crash explained end to end: the stand-in Java server run by the manager
// crashes, and the real crash handling asks the on-device model (a tiny
// model in a temporary data folder) for the cause it publishes.

#include "ai/model_file.hpp"
#include "ai/tiny_model.hpp"
#include "server/fakes.hpp"
#include "server/manager/real_services.hpp"
#include "server/manager_fixture.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace hq::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run;

// After the line feed that opens the answer the model writes
// "Cause: the server" and then the stop text as plain pieces.
const ai::testing::TinyModel kAnswering{{{"<0x0A>", "Cause"},
                                         {"Cause", ":"},
                                         {":", "\u2581the"},
                                         {"\u2581the", "\u2581server"},
                                         {"\u2581server", "<|"},
                                         {"<|", "im_end"},
                                         {"im_end", "|>"}}};

class CrashNotices final : public Notices {
 public:
  void notify_online(std::string, std::string, std::string, std::uint16_t) override {}
  void notify_offline(std::string, std::string) override {}
  void notify_crash(std::string, std::string, std::string cause, bool) override {
    std::lock_guard lock(mutex_);
    causes_.push_back(std::move(cause));
  }
  std::vector<std::string> causes() {
    std::lock_guard lock(mutex_);
    return causes_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> causes_;
};

// The first "crash" event on the manager's events channel.
core::Task<std::string> next_crash_event(ConsoleReceiver& events) {
  for (;;) {
    auto got = co_await events.recv();
    if (got.is_closed()) co_return std::string();
    if (got && got->find(R"("type":"crash")") != std::string::npos) co_return *got;
  }
}

class CrashExplained : public ::testing::Test {
 protected:
  void SetUp() override { ai::set_data_dir(data_.path()); }
  void TearDown() override {
    manager_.reset();
    ai::set_data_dir(std::nullopt);
  }

  core::Runtime runtime_{4};
  test::TempDir data_;
  test::TempDir servers_;
  std::shared_ptr<CrashNotices> notices_ = std::make_shared<CrashNotices>();
  std::shared_ptr<ServerManager> manager_;
};

TEST_F(CrashExplained, TheModelsAnswerBecomesTheCrashEventsCause) {
  const auto model = ai::model_path();
  ASSERT_TRUE(model);
  fs::create_directories(model->parent_path());
  ai::testing::write_tiny_model(*model, kAnswering);

  auto services = real_services(data_.path());
  services.provisioning = std::make_shared<testing::FakeProvisioning>();  // "java" from PATH, no downloads
  services.notices = notices_;
  ManagerOptions options;
  options.watch_period = 100ms;
  options.stop_check_period = 100ms;
  manager_ = testing::make_manager(runtime_, servers_.path(), services, options);

  auto server = testing::make_server(servers_.path(), "Stand-in");
  server.config.discord_webhook_url = "http://127.0.0.1:9/hook";
  testing::prepare_standin_folder(server);
  run(runtime_, manager_->upsert(server));

  auto events = manager_->events().subscribe();
  auto console = run(runtime_, manager_->start(server.id));
  ASSERT_TRUE(console.ok()) << console.error().message;
  ASSERT_TRUE(run(runtime_, manager_->send_command(server.id, "standin crash")).ok());

  const auto text = run(runtime_, next_crash_event(events), 60s);
  ASSERT_FALSE(text.empty());
  const auto event = boost::json::parse(text).as_object();
  EXPECT_TRUE(event.at("ai_generated").as_bool()) << text;
  EXPECT_EQ(event.at("probable_cause").as_string(), "Cause: the server") << text;
  EXPECT_EQ(event.at("exit_code").as_int64(), 1);
  EXPECT_NE(event.at("log_excerpt").as_string().find("Simulated crash"), std::string_view::npos) << text;
  EXPECT_EQ(event.at("server_id").as_string(), server.id.to_string());
  // The notice is posted after the event.
  EXPECT_TRUE(testing::eventually([&] { return !notices_->causes().empty(); }));
  EXPECT_EQ(notices_->causes(), std::vector<std::string>{"Cause: the server"});
}

}  // namespace
}  // namespace hq::server
