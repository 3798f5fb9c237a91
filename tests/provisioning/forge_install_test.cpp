#include "server/provisioning/forge_install.hpp"

#include "core/codec/read.hpp"
#include "provisioning_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hq::server::download {
namespace {

namespace fs = std::filesystem;
using test::FakeHttpServer;
using test::Reply;
using test::run;

const fs::path kJars = HQ_FORGE_JARS;
constexpr const char* kInstallerPath = "/net/minecraftforge/forge/1.20.1-47.4.10/forge-1.20.1-47.4.10-installer.jar";

class ForgeInstallTest : public ::testing::Test {
 protected:
  ForgeInstallTest() : settings(test::settings_for(server)) {
    // A managed runtime that hands over to this machine's Java.
    const fs::path java = dir.write("data/jre-17/bin/java", "#!/bin/sh\nexec \"" HQ_JAVA "\" \"$@\"\n");
    fs::permissions(java, fs::perms::owner_all);
    server.route("GET", "/net/minecraftforge/forge/promotions_slim.json",
                 Reply::file(test::kData / "forge_promotions_slim.json", "application/json"));
    serve_installer("FakeForgeInstaller.jar");
  }

  void serve_installer(const std::string& jar) {
    server.route("GET", kInstallerPath, Reply::file(kJars / jar, "application/java-archive"));
  }

  core::Status install(const std::string& version) {
    JavaRuntimes runtimes(dir / "data", settings);
    const fs::path jar = destination();
    return run(install_forge(settings, runtimes, version, jar, 17));
  }
  fs::path destination() const { return dir / "server" / "server.jar"; }

  FakeHttpServer server;
  test::TempDir dir;
  Settings settings;
};

TEST_F(ForgeInstallTest, InstallerRunsInTheServerFolderAndItsJarBecomesServerJar) {
  fs::create_directories(dir / "server");
  ASSERT_TRUE(install("1.20.1").ok());
  EXPECT_EQ(dir.read("server/server.jar"), "forge server");
  EXPECT_FALSE(fs::exists(dir / "server" / "forge-1.20.1-47.4.10.jar"));
  EXPECT_TRUE(fs::exists(dir / "server" / "forge-installer.jar"));
  EXPECT_TRUE(fs::exists(dir / "server" / "libraries"));
  EXPECT_EQ(server.request_count("/v3/assets/latest/17/hotspot"), 0U);  // the runtime worked
}

TEST_F(ForgeInstallTest, InstallerFailures) {
  struct Case {
    std::string jar;
    std::string error;
  };
  const Case cases[] = {
      {"EmptyForgeInstaller.jar", "forge installer left no server jar"},
      {"FailingForgeInstaller.jar", "forge installer exited with exit code: 3"},
      {"HangingForgeInstaller.jar", "forge installer did not finish within 2 seconds"},
  };
  settings.forge_installer_timeout = std::chrono::seconds(2);
  for (const auto& c : cases) {
    fs::remove_all(dir / "server");
    fs::create_directories(dir / "server");
    serve_installer(c.jar);
    auto status = install("1.20.1");
    ASSERT_FALSE(status.ok()) << c.jar;
    EXPECT_EQ(status.error().message, c.error);
    EXPECT_FALSE(fs::exists(destination())) << c.jar;
    EXPECT_TRUE(fs::exists(dir / "server" / "forge-installer.jar")) << c.jar;
  }
}

TEST_F(ForgeInstallTest, VersionWithoutPromotionOrInstaller) {
  fs::create_directories(dir / "server");
  auto unpromoted = install("26.3-snapshot-9");
  ASSERT_FALSE(unpromoted.ok());
  EXPECT_EQ(unpromoted.error().message, "no forge build found for 26.3-snapshot-9");

  server.route("GET", kInstallerPath, Reply::text(404, "Not Found"));
  auto missing = install("1.20.1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "HTTP status client error (404 Not Found) for url (" +
                                         server.url(kInstallerPath) + ")");
}

TEST(PromotedForgeVersion, RecommendedThenLatest) {
  const auto promotions = *codec::read<boost::json::value>(R"({"promos": {
      "1.20.1-latest": "47.4.23", "1.20.1-recommended": "47.4.10",
      "1.21-latest": "51.0.33",
      "1.12.2-recommended": 2859, "1.12.2-latest": "14.23.5.2864",
      "1.8.9-recommended": null}})");
  struct Case {
    std::string version;
    std::optional<std::string> forge;
  };
  const Case cases[] = {
      {"1.20.1", "47.4.10"},
      {"1.21", "51.0.33"},
      {"1.12.2", "14.23.5.2864"},  // a number is no version
      {"1.8.9", std::nullopt},
      {"1.20", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(promoted_forge_version(promotions, c.version), c.forge) << c.version;
  EXPECT_EQ(promoted_forge_version(*codec::read<boost::json::value>(R"({"promos": []})"), "1.20.1"), std::nullopt);
}

TEST(ForgeServerJarName, FirstQualifyingNameInOrder) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> jar;
  };
  const Case cases[] = {
      {{"forge-installer.jar", "libraries", "forge-1.12.2-14.23.5.2859.jar"}, "forge-1.12.2-14.23.5.2859.jar"},
      {{"forge-b.jar", "forge-a.jar"}, "forge-a.jar"},
      {{"forge-1.20.1-installer.jar", "Forge-1.20.1.jar", "forge-1.20.1.JAR", "run.sh"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(forge_server_jar_name(c.names), c.jar);
}

}  // namespace
}  // namespace hq::server::download
