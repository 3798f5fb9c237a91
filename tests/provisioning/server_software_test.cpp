#include "server/provisioning/server_software.hpp"
#include "server/provisioning/version_manifest.hpp"

#include "core/http/digest.hpp"
#include "provisioning_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hq::server::download {
namespace {

namespace fs = std::filesystem;
using test::FakeHttpServer;
using test::recorded;
using test::Reply;
using test::run;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const std::string kJar = test::read_file(test::kData / "tiny.jar");

std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

class ServerSoftwareTest : public ::testing::Test {
 protected:
  ServerSoftwareTest() : settings(test::settings_for(server)), runtimes(dir / "data", settings) {}

  core::Status fetch(Loader loader, const std::string& version) {
    const fs::path destination = jar();
    return run(download_server_software(settings, runtimes, loader, version, destination, kDefaultJavaMajor));
  }
  fs::path jar() const { return dir / "server" / "server.jar"; }

  void serve_vanilla(const std::string& sha1) {
    const std::string base = server.base_url();
    server.route("GET", "/mc/game/version_manifest_v2.json",
                 Reply::json(recorded("version_manifest_v2.json", {{"{BASE}", base}})));
    server.route("GET", "/v1/packages/9d4b0811c18ea0e0968693b971233c49d89b9ced/1.21.1.json",
                 Reply::json(recorded("version_1.21.1.json", {{"{BASE}", base}, {"{SERVER_SHA1}", sha1}})));
    server.route("GET", "/v1/packages/16c818f17af9e8560589f9e3cae57f0931011c25/a1.0.4.json",
                 Reply::json(recorded("version_a1.0.4.json")));
    server.route("GET", "/v1/objects/server.jar", Reply::text(200, kJar, "application/java-archive"));
  }

  void serve_paper(const std::string& sha256) {
    server.route("GET", "/v2/projects/paper/versions/1.20.6/builds",
                 Reply::json(recorded("paper_builds_1.20.6.json", {{"{JAR_SHA256}", sha256}})));
    server.route("GET", "/v2/projects/paper/versions/1.20.6/builds/140/downloads/paper-1.20.6-140.jar",
                 Reply::text(200, kJar, "application/java-archive"));
  }

  void serve_fabric() {
    server.route("GET", "/v2/versions/loader/1.19.2", Reply::file(test::kData / "fabric_loader_1.19.2.json"));
    server.route("GET", "/v2/versions/installer", Reply::file(test::kData / "fabric_installer.json"));
    server.route("GET", "/v2/versions/loader/1.19.2/0.14.12/0.11.1/server/jar",
                 Reply::text(200, kJar, "application/java-archive"));
  }

  FakeHttpServer server;
  test::TempDir dir;
  Settings settings;
  JavaRuntimes runtimes;
};

TEST_F(ServerSoftwareTest, VanillaJarIsCheckedAgainstItsSha1) {
  serve_vanilla(core::sha1_hex(kJar));
  ASSERT_TRUE(fetch(Loader::vanilla, "1.21.1").ok());
  EXPECT_EQ(test::read_file(jar()), kJar);
}

TEST_F(ServerSoftwareTest, DigestMismatchKeepsNothing) {
  struct Case {
    Loader loader;
    std::string digest_name;
  };
  for (const Case& c : {Case{Loader::vanilla, "SHA-1"}, Case{Loader::paper, "SHA-256"}}) {
    serve_vanilla(std::string(40, '0'));
    serve_paper(std::string(64, '0'));
    auto status = fetch(c.loader, c.loader == Loader::vanilla ? "1.21.1" : "1.20.6");
    ASSERT_FALSE(status.ok());
    EXPECT_THAT(status.error().message, HasSubstr("has the " + c.digest_name + " digest"));
    EXPECT_THAT(folder_names(dir / "server"), IsEmpty());
  }
}

TEST_F(ServerSoftwareTest, PaperTakesTheLastListedBuild) {
  serve_paper(core::sha256_hex(kJar));
  ASSERT_TRUE(fetch(Loader::paper, "1.20.6").ok());
  EXPECT_EQ(test::read_file(jar()), kJar);
}

TEST_F(ServerSoftwareTest, PaperBuildListFailures) {
  struct Case {
    Reply answer;
    std::string error;
  };
  const Case cases[] = {
      {Reply::text(410, test::read_file(test::kData / "paper_sunset.json"), "application/json"),
       "paper has no builds for that version"},
      {Reply::json(R"({"project_id":"paper","version":"1.20.6","builds":[]})"), "no paper builds found"},
      // The version document lists builds as bare numbers; the builds list holds objects.
      {Reply::file(test::kData / "paper_version_1.21.11.json"), "error decoding the answer from url ("},
  };
  for (const auto& c : cases) {
    server.route("GET", "/v2/projects/paper/versions/1.20.6/builds", c.answer);
    auto status = fetch(Loader::paper, "1.20.6");
    ASSERT_FALSE(status.ok()) << c.error;
    EXPECT_THAT(status.error().message, StartsWith(c.error));
    EXPECT_FALSE(fs::exists(jar()));
  }
}

TEST_F(ServerSoftwareTest, VersionTextIsEncodedInRequestPaths) {
  (void)fetch(Loader::paper, "1.20.6/../../evil?x=1");
  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(server.requests()[0].target, "/v2/projects/paper/versions/1.20.6%2F..%2F..%2Fevil%3Fx%3D1/builds");
  server.clear_requests();
  (void)fetch(Loader::fabric, "..");
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests()[0].target, "/v2/versions/loader/%2E%2E");
}

TEST_F(ServerSoftwareTest, FabricUsesTheFirstLoaderAndInstaller) {
  serve_fabric();
  ASSERT_TRUE(fetch(Loader::fabric, "1.19.2").ok());
  EXPECT_EQ(test::read_file(jar()), kJar);
}

TEST_F(ServerSoftwareTest, FabricEmptyLists) {
  serve_fabric();
  server.route("GET", "/v2/versions/loader/1.19.2", Reply::json("[]"));
  auto no_loader = fetch(Loader::fabric, "1.19.2");
  ASSERT_FALSE(no_loader.ok());
  EXPECT_EQ(no_loader.error().message, "no fabric loader available for 1.19.2");
  EXPECT_EQ(server.request_count("/v2/versions/installer"), 0U);

  serve_fabric();
  server.route("GET", "/v2/versions/installer", Reply::json("[]"));
  auto no_installer = fetch(Loader::fabric, "1.19.2");
  ASSERT_FALSE(no_installer.ok());
  EXPECT_EQ(no_installer.error().message, "no fabric installer versions published");
}

TEST_F(ServerSoftwareTest, VanillaWithoutServerDownload) {
  serve_vanilla(core::sha1_hex(kJar));
  auto status = fetch(Loader::vanilla, "a1.0.4");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "version a1.0.4 has no server jar");
}

TEST_F(ServerSoftwareTest, AnExistingDestinationIsKeptWithoutARequest) {
  for (const Loader loader : {Loader::vanilla, Loader::paper, Loader::fabric, Loader::forge}) {
    for (const bool as_folder : {false, true}) {
      fs::remove_all(dir / "server");
      if (as_folder) fs::create_directories(jar());
      else dir.write("server/server.jar", "");
      ASSERT_TRUE(fetch(loader, "1.21.1").ok());
      EXPECT_EQ(fs::is_directory(jar()), as_folder);
    }
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace hq::server::download
