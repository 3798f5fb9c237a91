/*
 * Tests Forge provisioning. Installing runs the downloaded installer with a managed Java runtime;
 * other tests cover finding a build's full version in the recorded version list, picking the
 * promoted build, deciding how to launch from the files the installer left, and choosing the
 * server jar name. The fixture creates a jre-17 runtime under data whose java script execs this
 * machine's Java. It also serves the recorded promotions and an installer jar at the 1.20.1
 * installer path. Tests swap that jar or route to produce failures. The parsing and selection
 * functions are tested with case tables.
 */
#include "server/provisioning/forge_install.hpp"

#include "core/codec/read.hpp"
#include "server/limits/launch_layout.hpp"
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

  // Re-routing the installer path lets each case pick which installer jar is downloaded.
  void serve_installer(const std::string& jar) {
    server.route("GET", kInstallerPath, Reply::file(kJars / jar, "application/java-archive"));
  }

  // A new JavaRuntimes rooted at dir/data finds the fixture's jre-17, and the install asks for
  // Java 17.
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
  // The installer's versioned jar is renamed to server.jar, while the installer jar and the
  // libraries it wrote stay.
  EXPECT_EQ(dir.read("server/server.jar"), "forge server");
  EXPECT_FALSE(fs::exists(dir / "server" / "forge-1.20.1-47.4.10.jar"));
  EXPECT_TRUE(fs::exists(dir / "server" / "forge-installer.jar"));
  EXPECT_TRUE(fs::exists(dir / "server" / "libraries"));
  EXPECT_EQ(server.request_count("/v3/assets/latest/17/hotspot"), 0U);  // the runtime worked
}

TEST_F(ForgeInstallTest, InstallerFailures) {
  struct Case {
    std::string jar;
    std::chrono::seconds limit;  // room for a slow machine to start Java, but for the hanging one
    std::string error;
  };
  const Case cases[] = {
      {"EmptyForgeInstaller.jar", std::chrono::seconds(120), "forge installer left no server jar"},
      {"FailingForgeInstaller.jar", std::chrono::seconds(120), "forge installer exited with exit code: 3"},
      {"HangingForgeInstaller.jar", std::chrono::seconds(2), "forge installer did not finish within 2 seconds"},
  };
  for (const auto& c : cases) {
    // The hanging installer gets a 2 s limit, and the expected message echoes that number.
    settings.forge_installer_timeout = c.limit;
    // Each case starts from an empty server folder so leftovers from the previous case cannot
    // satisfy the checks.
    fs::remove_all(dir / "server");
    fs::create_directories(dir / "server");
    serve_installer(c.jar);
    auto status = install("1.20.1");
    ASSERT_FALSE(status.ok()) << c.jar;
    EXPECT_EQ(status.error().message, c.error);
    // Every failure leaves no server.jar but keeps the downloaded installer.
    EXPECT_FALSE(fs::exists(destination())) << c.jar;
    EXPECT_TRUE(fs::exists(dir / "server" / "forge-installer.jar")) << c.jar;
  }
}

TEST_F(ForgeInstallTest, VersionWithoutPromotionOrInstaller) {
  fs::create_directories(dir / "server");
  // A version missing from the promotions fails before any installer is fetched, and the message
  // names it.
  auto unpromoted = install("26.3-snapshot-9");
  ASSERT_FALSE(unpromoted.ok());
  EXPECT_EQ(unpromoted.error().message, "no forge build found for 26.3-snapshot-9");

  // A 404 for the installer surfaces as an HTTP client error naming the URL.
  server.route("GET", kInstallerPath, Reply::text(404, "Not Found"));
  auto missing = install("1.20.1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "HTTP status client error (404 Not Found) for url (" +
                                         server.url(kInstallerPath) + ")");
}

TEST_F(ForgeInstallTest, SuffixedLegacyVersionTakesItsInstallerFromTheVersionList) {
  // For 1.7.10 the full version carries a -1.7.10 suffix, so the installer path is taken from the
  // version list rather than built from the promotion.
  server.route("GET", "/net/minecraftforge/forge/maven-metadata.json",
               Reply::file(test::kData / "forge_maven_metadata.json", "application/json"));
  constexpr const char* kLegacyInstaller =
      "/net/minecraftforge/forge/1.7.10-10.13.4.1614-1.7.10/forge-1.7.10-10.13.4.1614-1.7.10-installer.jar";
  server.route("GET", kLegacyInstaller, Reply::file(kJars / "FakeForgeInstaller.jar", "application/java-archive"));
  fs::create_directories(dir / "server");
  auto installed = install("1.7.10");
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  // Exactly one request reaches the suffixed installer path.
  EXPECT_EQ(server.request_count(kLegacyInstaller), 1U);
  EXPECT_EQ(dir.read("server/server.jar"), "forge server");
  EXPECT_FALSE(fs::exists(dir / "server" / launch::kLayoutFileName));  // server.jar needs no layout
}

TEST(ListedForgeVersion, FullVersionFromTheRecordedList) {
  const auto metadata = *codec::read<boost::json::value>(test::read_file(test::kData / "forge_maven_metadata.json"));
  struct Case {
    std::string game;
    std::string forge;
    std::optional<std::string> full;
  };
  // A listed build is found with or without its suffix. A build missing from the list, a mere
  // prefix of a listed build (47.4 against 47.4.x), and an unknown game version all give nullopt.
  const Case cases[] = {
      {"1.7.10", "10.13.4.1614", "1.7.10-10.13.4.1614-1.7.10"},
      {"1.8.9", "11.15.1.2318", "1.8.9-11.15.1.2318-1.8.9"},
      {"1.7.10", "10.13.0.1150", "1.7.10-10.13.0.1150"},
      {"1.21.11", "61.2.0", "1.21.11-61.2.0"},
      {"1.20.1", "47.4.10", std::nullopt},  // not in the shortened list
      {"1.20.1", "47.4", std::nullopt},     // a prefix of a listed build is not that build
      {"26.3-snapshot-9", "1.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(listed_forge_version(metadata, c.game, c.forge), c.full) << c.game;
}

TEST(InstalledForgeLayout, WhatTheInstallerLeftDecidesTheStart) {
  using launch::LaunchKind;
  constexpr const char* kArgs = "libraries/net/minecraftforge/forge/1.21.11-61.2.0/unix_args.txt";
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::optional<LaunchKind> kind;  // none: refused
    std::vector<std::string> launch_files;
    std::optional<std::string> legacy_jar;
  };
  // Argument files plus user_jvm_args.txt win, even when a shim jar is present. A shim alone is
  // launched in place. Without user_jvm_args.txt, the versioned jar becomes server.jar and is
  // reported as legacy_jar. A folder with only the installer and run.sh is refused.
  const Case cases[] = {
      {"argument files", {kArgs, "user_jvm_args.txt", "run.sh", "forge-installer.jar"}, LaunchKind::argument_files,
       {"user_jvm_args.txt", kArgs}, std::nullopt},
      {"argument files before a shim", {kArgs, "user_jvm_args.txt", "forge-1.21.11-61.2.0-shim.jar"},
       LaunchKind::argument_files, {"user_jvm_args.txt", kArgs}, std::nullopt},
      {"shim", {"forge-1.20.4-49.0.30-shim.jar", "forge-installer.jar", "run.sh"}, LaunchKind::launcher_jar,
       {"forge-1.20.4-49.0.30-shim.jar"}, std::nullopt},
      {"argument file without user_jvm_args.txt", {kArgs, "forge-1.21.11-61.2.0.jar"}, LaunchKind::server_jar,
       {"server.jar"}, "forge-1.21.11-61.2.0.jar"},
      {"legacy universal jar", {"forge-1.7.10-10.13.4.1614-1.7.10-universal.jar", "minecraft_server.1.7.10.jar"},
       LaunchKind::server_jar, {"server.jar"}, "forge-1.7.10-10.13.4.1614-1.7.10-universal.jar"},
      {"nothing to start", {"forge-installer.jar", "run.sh"}, std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    for (const auto& file : c.files) dir.write(file, "x");
    // The full version selects the argument file's folder under libraries, so it must match kArgs.
    auto layout = installed_forge_layout(dir.path(), "1.21.11-61.2.0");
    if (!c.kind) {
      ASSERT_FALSE(layout.ok());
      EXPECT_EQ(layout.error().message, "forge installer left no server jar");
      continue;
    }
    ASSERT_TRUE(layout.ok()) << layout.error().message;
    EXPECT_EQ(layout->layout.kind, *c.kind);
    EXPECT_EQ(launch::launch_files(layout->layout), c.launch_files);
    EXPECT_EQ(layout->legacy_jar, c.legacy_jar);
  }
  // A full version that is not one plain path part names no argument file.
  test::TempDir dir;
  dir.write("libraries/net/minecraftforge/forge/unix_args.txt", "x");
  dir.write("user_jvm_args.txt", "x");
  // Both calls must fail, even though argument files exist in the tree.
  EXPECT_FALSE(installed_forge_layout(dir.path(), "..").ok());
  EXPECT_FALSE(installed_forge_layout(dir.path(), "a/../..").ok());
}

TEST(PromotedForgeVersion, RecommendedThenLatest) {
  // The promos mix a numeric value and a null with string versions to exercise which entries
  // count.
  const auto promotions = *codec::read<boost::json::value>(R"({"promos": {
      "1.20.1-latest": "47.4.23", "1.20.1-recommended": "47.4.10",
      "1.21-latest": "51.0.33",
      "1.12.2-recommended": 2859, "1.12.2-latest": "14.23.5.2864",
      "1.8.9-recommended": null}})");
  struct Case {
    std::string version;
    std::optional<std::string> forge;
  };
  // The recommended build is preferred over latest, and latest is used when no recommended exists.
  // A numeric recommended value is skipped in favour of latest. A null entry or a missing game
  // version gives nullopt.
  const Case cases[] = {
      {"1.20.1", "47.4.10"},
      {"1.21", "51.0.33"},
      {"1.12.2", "14.23.5.2864"},  // a number is no version
      {"1.8.9", std::nullopt},
      {"1.20", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(promoted_forge_version(promotions, c.version), c.forge) << c.version;
  // When promos is not an object, nothing is found.
  EXPECT_EQ(promoted_forge_version(*codec::read<boost::json::value>(R"({"promos": []})"), "1.20.1"), std::nullopt);
}

TEST(ForgeServerJarName, FirstQualifyingNameInOrder) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> jar;
  };
  // Only names beginning with lowercase forge- and ending in .jar qualify; installer and shim jars
  // are excluded. Among qualifying names the lowest in sort order wins, so forge-a.jar beats
  // forge-b.jar listed before it.
  const Case cases[] = {
      {{"forge-installer.jar", "libraries", "forge-1.12.2-14.23.5.2859.jar"}, "forge-1.12.2-14.23.5.2859.jar"},
      {{"forge-b.jar", "forge-a.jar"}, "forge-a.jar"},
      {{"forge-1.20.1-installer.jar", "Forge-1.20.1.jar", "forge-1.20.1.JAR", "run.sh"}, std::nullopt},
      {{"forge-1.20.4-49.0.30-shim.jar"}, std::nullopt},  // a launcher jar is started where it is
  };
  for (const auto& c : cases) EXPECT_EQ(forge_server_jar_name(c.names), c.jar);
}

}  // namespace
}  // namespace hq::server::download
