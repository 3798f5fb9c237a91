// The data folder, the cloud settings and the application state.

#include "manager_fixture.hpp"
#include "platform/data_dirs.hpp"
#include "server/manager/app_state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace hq::server {
namespace {

namespace fs = std::filesystem;

// Sets or unsets environment variables for one test and puts them back.
class Environment {
 public:
  // The old value is saved only the first time a name is set, so setting the same name twice still
  // restores the value from before the test; a null value unsets the variable.
  void set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // Puts each touched variable back: sets it to the saved value, or unsets it if it was absent
  // before.
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  // Maps each variable to its value before the first change; nullopt means it was unset.
  std::map<std::string, std::optional<std::string>> saved_;
};

// An absolute XDG_DATA_HOME wins. An unset, empty or relative one falls back to HOME, so with HOME
// at /home/u the folder is /home/u/.local/share/hollowquill. With HOME unset or empty there is no
// folder at all, even when XDG_DATA_HOME is set.
TEST(DataFolder, FollowsXdgDataHomeAndHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"/x/data", "/home/u", fs::path("/x/data/hollowquill")},
      {nullptr, "/home/u", fs::path("/home/u/.local/share/hollowquill")},
      {"", "/home/u", fs::path("/home/u/.local/share/hollowquill")},
      {"relative/data", "/home/u", fs::path("/home/u/.local/share/hollowquill")},
      {"/x/data", nullptr, std::nullopt},
      {"/x/data", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh Environment for each case restores both variables before the next case runs.
    Environment env;
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(platform::app_data_dir(), c.expected) << (c.xdg ? c.xdg : "<unset>") << " " << (c.home ? c.home : "<unset>");
  }
  // With a data folder, the servers live in its servers/ subfolder; without one they go to
  // hollowquill-data under the working directory.
  EXPECT_EQ(platform::servers_dir(fs::path("/d")), fs::path("/d/servers"));
  EXPECT_EQ(platform::servers_dir(std::nullopt), fs::current_path() / "hollowquill-data");
}

TEST(CloudSettings, BothVariablesOrNone) {
  struct Case {
    const char* url;
    const char* key;
    bool present;
  };
  const Case cases[] = {
      {"https://x.supabase.co", "anon", true},
      {"http://127.0.0.1:54321", "anon", true},
      // The cloud address carries tokens: https only, plain http only to this machine.
      {"http://x.supabase.co", "anon", false},
      {"", "anon", false},
      {"https://x.supabase.co", nullptr, false},
      {nullptr, "anon", false},
      {"https://x.supabase.co", "\xff\xfe", false},
  };
  for (const auto& c : cases) {
    Environment env;
    env.set("SUPABASE_URL", c.url);
    env.set("SUPABASE_ANON_KEY", c.key);
    auto settings = cloud_settings_from_environment();
    ASSERT_EQ(settings.has_value(), c.present);
    if (settings) {
      EXPECT_EQ(settings->url, c.url);
    }
  }
}

TEST(AppStateBuild, LoadsTheRegistryFromTheDataFolderWithFreshHostIds) {
  test::TempDir temp;
  Environment env;
  env.set("HOME", temp.path().c_str());
  env.set("XDG_DATA_HOME", nullptr);
  env.set("SUPABASE_URL", "https://x.supabase.co");
  // Here an empty key still yields cloud settings, as the check further down shows, while an empty
  // URL is refused.
  env.set("SUPABASE_ANON_KEY", "");
  const fs::path servers = temp / ".local/share/hollowquill/servers";
  // The registry starts as an empty JSON object, so the state loads with no servers.
  temp.write(".local/share/hollowquill/servers/registry.json", "{}");

  core::Runtime runtime(2);
  auto first = testing::run(runtime, AppState::create()).value();
  EXPECT_EQ(first->manager()->servers_dir(), servers);
  const std::string first_id = first->host_id();
  // One state per servers folder at a time.
  EXPECT_FALSE(testing::run(runtime, AppState::create()));
  {
    // A weak_ptr lets the test wait until the first manager is really gone, since a second state
    // over the same servers folder is refused while it lives.
    const std::weak_ptr<ServerManager> manager = first->manager();
    testing::let_go(first, "the first state");
    testing::wait_until_gone(manager, "the first state's manager");
  }
  auto second = testing::run(runtime, AppState::create()).value();
  // The host id is not kept across creations over the same folder.
  EXPECT_NE(first_id, second->host_id());
  first = std::move(second);
  // 36 characters is the length of a UUID in its hyphenated text form.
  EXPECT_EQ(first->host_id().size(), 36U);
  ASSERT_TRUE(first->cloud_settings());
  EXPECT_TRUE(first->cloud_http());
  EXPECT_TRUE(first->modrinth());

  // Nobody listens yet: the list is lost, not queued.
  testing::run(runtime, first->broadcast_servers());
  // Subscribing after the first broadcast means only the second one arrives: a single "[]" for the
  // empty registry, and then nothing else is left.
  auto rx = first->status().subscribe();
  testing::run(runtime, first->broadcast_servers());
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "[]");
  EXPECT_TRUE(rx.try_recv().is_empty());
}

}  // namespace
}  // namespace hq::server
