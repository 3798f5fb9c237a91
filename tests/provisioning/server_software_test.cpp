/*
 * Checks how server jars are fetched for vanilla, Paper, Fabric and Forge through
 * download_server_software, against a local fake serving recorded documents with their digests and
 * sizes filled in. Each test routes the documents and jars it needs, calls fetch with a version,
 * then checks the status message, the jar written to server/server.jar, and which requests were
 * made. Failures must leave the server folder empty, with no partial file. A separate test drives
 * best_paper_build directly over hand-built build lists.
 */
#include "server/provisioning/server_software.hpp"
#include "server/provisioning/version_manifest.hpp"

#include "core/http/digest.hpp"
#include "provisioning_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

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

// The jar every route serves; its SHA-1, SHA-256 and size are what the documents publish when a
// test wants a download to pass.
const std::string kJar = test::read_file(test::kData / "tiny.jar");
// The jar paths expected for build 46 of 1.21.6 and build 49 of 1.21.9, as their file names read;
// tests count requests on them and re-route them.
constexpr const char* kPaper1216Jar =
    "/v1/objects/bfca155b4a6b45644bfc1766f4e02a83c736e45fcc060e8788c71d6e7b3d56f6/paper-1.21.6-46.jar";
constexpr const char* kPaper1219Jar =
    "/v1/objects/4cac1132df2c0998cdcd150a7b201acfea55ebe60b3325d388597934aa2bb1c7/paper-1.21.9-49.jar";

// Unsorted, since it is only checked for emptiness.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

class ServerSoftwareTest : public ::testing::Test {
 protected:
  // runtimes is declared after settings, so it is built from settings already pointed at the fake
  // server.
  ServerSoftwareTest() : settings(test::settings_for(server)), runtimes(dir / "data", settings) {}

  // Every fetch targets the same jar path and passes kDefaultJavaMajor as the Java major.
  core::Status fetch(Loader loader, const std::string& version) {
    const fs::path destination = jar();
    return run(download_server_software(settings, runtimes, loader, version, destination, kDefaultJavaMajor));
  }
  fs::path jar() const { return dir / "server" / "server.jar"; }

  // The given sha1 becomes the digest the 1.21.1 document publishes, so passing a wrong one makes
  // the download fail its check; the a1.0.4 document is served unfilled.
  void serve_vanilla(const std::string& sha1) {
    const std::string base = server.base_url();
    server.route("GET", "/mc/game/version_manifest_v2.json",
                 Reply::json(recorded("version_manifest_v2.json", {{"{BASE}", base}})));
    server.route("GET", "/v1/packages/9d4b0811c18ea0e0968693b971233c49d89b9ced/1.21.1.json",
                 Reply::json(recorded("version_1.21.1.json", {{"{BASE}", base},
                                                              {"{SERVER_SHA1}", sha1},
                                                              {"{SERVER_SIZE}", std::to_string(kJar.size())}})));
    server.route("GET", "/v1/packages/16c818f17af9e8560589f9e3cae57f0931011c25/a1.0.4.json",
                 Reply::json(recorded("version_a1.0.4.json")));
    server.route("GET", "/v1/objects/server.jar", Reply::text(200, kJar, "application/java-archive"));
  }

  // The v3 builds lists of 1.21.6 (newest an alpha, then stable builds) and
  // 1.21.9 (alphas only), their chosen jars, and the v2 interface answering
  // its sunset 410 everywhere.
  void serve_paper(const std::string& sha256) {
    const std::string base = server.base_url();
    const std::string size = std::to_string(kJar.size());
    for (const char* version : {"1.21.6", "1.21.9"}) {
      server.route("GET", std::string("/v3/projects/paper/versions/") + version + "/builds",
                   Reply::json(recorded(std::string("paper_v3_builds_") + version + ".json",
                                        {{"{BASE}", base}, {"{JAR_SHA256}", sha256}, {"{JAR_SIZE}", size}})));
      // The v2 routes answer 410 for both versions, so any request still going to v2 fails rather
      // than succeeding.
      server.route("GET", std::string("/v2/projects/paper/versions/") + version + "/builds",
                   Reply::text(410, test::read_file(test::kData / "paper_sunset.json"), "application/json"));
    }
    server.route("GET", kPaper1216Jar, Reply::text(200, kJar, "application/java-archive"));
    server.route("GET", kPaper1219Jar, Reply::text(200, kJar, "application/java-archive"));
  }

  void serve_fabric() {
    server.route("GET", "/v2/versions/loader/1.19.2", Reply::file(test::kData / "fabric_loader_1.19.2.json"));
    server.route("GET", "/v2/versions/installer", Reply::file(test::kData / "fabric_installer.json"));
    // The jar path names loader 0.14.12 and installer 0.11.1, the first entries of the two
    // recorded lists.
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

// 40 and 64 zeros are hex digests of SHA-1 and SHA-256 length that cannot match the jar; the
// message must name the kind of digest.
TEST_F(ServerSoftwareTest, DigestMismatchKeepsNothing) {
  struct Case {
    Loader loader;
    std::string digest_name;
  };
  for (const Case& c : {Case{Loader::vanilla, "SHA-1"}, Case{Loader::paper, "SHA-256"}}) {
    serve_vanilla(std::string(40, '0'));
    serve_paper(std::string(64, '0'));
    auto status = fetch(c.loader, c.loader == Loader::vanilla ? "1.21.1" : "1.21.6");
    ASSERT_FALSE(status.ok());
    EXPECT_THAT(status.error().message, HasSubstr("has the " + c.digest_name + " digest"));
    // Not even a partial download may stay behind.
    EXPECT_THAT(folder_names(dir / "server"), IsEmpty());
  }
}

TEST_F(ServerSoftwareTest, PaperTakesTheNewestBuildOfTheBestChannel) {
  serve_paper(core::sha256_hex(kJar));
  // 1.21.6: the stable 46 over the newer alpha 47 and the older stable 45;
  // 1.21.9 has alphas only: the newest, 49.
  for (const auto& [version, download] : {std::pair{"1.21.6", kPaper1216Jar}, std::pair{"1.21.9", kPaper1219Jar}}) {
    fs::remove_all(dir / "server");
    server.clear_requests();
    ASSERT_TRUE(fetch(Loader::paper, version).ok()) << version;
    EXPECT_EQ(test::read_file(jar()), kJar);
    EXPECT_EQ(server.request_count(download), 1U) << version;
    const auto requests = server.requests();
    // Exactly two requests per version: the v3 builds list and the chosen jar, with no v2
    // fallback.
    ASSERT_EQ(requests.size(), 2U);
    for (const auto& request : requests) {
      // Both requests carry the product's Paper User-Agent built from its web address.
      EXPECT_EQ(request.header("User-Agent"), paper_user_agent(settings.endpoints.product_web_address));
      EXPECT_THAT(*request.header("User-Agent"), StartsWith("Hollowquill/"));
    }
  }
}

TEST_F(ServerSoftwareTest, PaperSizeIsChecked) {
  serve_paper(core::sha256_hex(kJar));
  // One byte more than the published size is enough to refuse the jar.
  server.route("GET", kPaper1216Jar, Reply::text(200, kJar + "x", "application/java-archive"));
  auto status = fetch(Loader::paper, "1.21.6");
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().message, HasSubstr("larger than the " + std::to_string(kJar.size()) + " bytes"));
  EXPECT_THAT(folder_names(dir / "server"), IsEmpty());
}

// Bodies without end stop as soon as they pass the size their document
// publishes, or the jar ceiling when it publishes none; a vanilla or Paper
// document that publishes no digest is refused before the jar is asked for.
TEST_F(ServerSoftwareTest, DownloadsStopAtTheirBoundsAndNeedTheirDigests) {
  // 1 << 20 = 1048576 bytes; Fabric publishes no size, so this ceiling is its only bound.
  settings.jar_ceiling = std::uint64_t{1} << 20;
  const Reply endless = Reply::generated(Reply::kEndless, "application/java-archive");
  const std::string base = server.base_url();
  const std::string fabric_jar = "/v2/versions/loader/1.19.2/0.14.12/0.11.1/server/jar";
  // Paper's 1.21.6 builds with build 46 publishing `size`, and its SHA-256
  // only when `with_sha256`.
  auto serve_paper_build = [&](bool with_sha256, const std::string& size) {
    std::string text = recorded("paper_v3_builds_1.21.6.json",
                                {{"{BASE}", base}, {"{JAR_SHA256}", core::sha256_hex(kJar)}, {"{JAR_SIZE}", size}});
    if (!with_sha256) {
      const std::string checksum = "\"sha256\": \"" + core::sha256_hex(kJar) + "\"";
      // The sha256 entry is swapped for an md5 one, so build 46 still lists a checksum, just not
      // the SHA-256 the download needs.
      text.replace(text.find(checksum), checksum.size(), "\"md5\": \"0\"");
    }
    server.route("GET", "/v3/projects/paper/versions/1.21.6/builds", Reply::json(text));
  };
  auto serve_vanilla_without_sha1 = [&] {
    std::string text =
        recorded("version_1.21.1.json", {{"{BASE}", base}, {"{SERVER_SIZE}", std::to_string(kJar.size())}});
    const std::string sha1 = "\"sha1\": \"{SERVER_SHA1}\",";
    // Removing the whole sha1 line drops the digest from the 1.21.1 document while its size stays.
    text.erase(text.find(sha1), sha1.size());
    server.route("GET", "/v1/packages/9d4b0811c18ea0e0968693b971233c49d89b9ced/1.21.1.json", Reply::json(text));
  };

  struct Case {
    const char* name;
    Loader loader;
    std::string version;
    std::function<void()> serve;
    std::string sentence;
    bool jar_asked_for;
  };
  const Case cases[] = {
      {"vanilla jar without end", Loader::vanilla, "1.21.1",
       [&] { server.route("GET", "/v1/objects/server.jar", endless); },
       "the download of server.jar from url (" + server.url("/v1/objects/server.jar") + ") is larger than the " +
           std::to_string(kJar.size()) + " bytes published for it",
       true},
      {"paper jar published with 1000 bytes", Loader::paper, "1.21.6",
       [&] {
         serve_paper_build(true, "1000");
         server.route("GET", kPaper1216Jar, endless);
       },
       "is larger than the 1000 bytes published for it", true},
      {"fabric jar without end", Loader::fabric, "1.19.2", [&] { server.route("GET", fabric_jar, endless); },
       "is larger than 1 MiB, the most allowed for it", true},
      {"fabric jar announcing more than the ceiling", Loader::fabric, "1.19.2",
       [&] { server.route("GET", fabric_jar, Reply::generated(std::uint64_t{2} << 30)); },
       "is larger than 1 MiB, the most allowed for it", true},
      {"vanilla document without sha1", Loader::vanilla, "1.21.1", serve_vanilla_without_sha1,
       "the server download of version 1.21.1 lists no SHA-1 digest, so its server jar cannot be checked", false},
      {"paper build without sha256", Loader::paper, "1.21.6",
       [&] { serve_paper_build(false, std::to_string(kJar.size())); },
       "Paper build 46 of version 1.21.6 lists no SHA-256 digest, so its server jar cannot be checked", false},
  };
  // Every route is re-served before the case's override, so an endless or altered route from an
  // earlier case does not carry over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve_vanilla(core::sha1_hex(kJar));
    serve_paper(core::sha256_hex(kJar));
    serve_fabric();
    c.serve();
    fs::remove_all(dir / "server");
    server.clear_requests();
    auto status = fetch(c.loader, c.version);
    ASSERT_FALSE(status.ok());
    EXPECT_THAT(status.error().message, HasSubstr(c.sentence));
    EXPECT_THAT(folder_names(dir / "server"), IsEmpty());  // no part file either
    std::size_t jar_requests = 0;
    for (const auto& request : server.requests()) {
      // ".jar" catches the vanilla and Paper jar paths, "/server/jar" the Fabric one; documents
      // never end in either.
      jar_requests += request.path.ends_with(".jar") || request.path.ends_with("/server/jar") ? 1U : 0U;
    }
    // Cases without a digest must be refused before any jar is asked for.
    EXPECT_EQ(jar_requests, c.jar_asked_for ? 1U : 0U);
  }
}

TEST(BestPaperBuild, ChannelThenNewest) {
  auto build = [](std::uint32_t id, std::string channel, bool download = true) {
    PaperBuild b{id, std::move(channel), std::nullopt};
    if (download) b.downloads = PaperDownloads{PaperDownload{"paper.jar", std::nullopt, std::nullopt, "http://x/p.jar"}};
    return b;
  };
  struct Case {
    std::vector<PaperBuild> builds;
    std::optional<std::uint32_t> chosen;
  };
  // Cases show BETA beats ALPHA, STABLE beats BETA and RECOMMENDED, builds without downloads are
  // skipped even when STABLE, SNAPSHOT loses to ALPHA, and within one channel the highest id wins
  // whatever the list order.
  const Case cases[] = {
      {{build(9, "ALPHA"), build(8, "BETA"), build(7, "ALPHA")}, 8},
      {{build(5, "RECOMMENDED"), build(6, "STABLE"), build(7, "BETA")}, 6},
      {{build(3, "ALPHA"), build(4, "ALPHA")}, 4},  // not the first listed: the newest
      {{build(10, "STABLE", false), build(9, "ALPHA")}, 9},
      {{build(2, "SNAPSHOT"), build(1, "ALPHA")}, 1},
      {{build(1, "STABLE", false)}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto chosen = best_paper_build(c.builds);
    // Compared by id, with no build mapped to nullopt.
    EXPECT_EQ(chosen ? std::optional(chosen->id) : std::nullopt, c.chosen);
  }
}

TEST_F(ServerSoftwareTest, PaperBuildListFailures) {
  struct Case {
    Reply answer;
    std::string error;
  };
  // A 404 with a JSON body appends its message; a 502 with HTML gives the bare sentence; an empty
  // list has its own message.
  const Case cases[] = {
      {Reply::text(404, test::read_file(test::kData / "paper_v3_not_found.json"), "application/json"),
       "paper has no builds for that version: Version not found."},
      {Reply::text(502, "<html>Bad Gateway</html>", "text/html"), "paper has no builds for that version"},
      {Reply::json("[]"), "no paper builds found"},
      // The v2 answer shape is not a v3 builds list.
      {Reply::file(test::kData / "paper_builds_1.20.6.json"), "error decoding the answer from url ("},
  };
  for (const auto& c : cases) {
    server.route("GET", "/v3/projects/paper/versions/1.21.6/builds", c.answer);
    auto status = fetch(Loader::paper, "1.21.6");
    ASSERT_FALSE(status.ok()) << c.error;
    // Decode errors carry the URL and parser details, so only their start is fixed.
    if (c.error.starts_with("error")) {
      EXPECT_THAT(status.error().message, StartsWith(c.error));
    } else {
      EXPECT_EQ(status.error().message, c.error);
    }
    EXPECT_FALSE(fs::exists(jar()));
  }
}

TEST_F(ServerSoftwareTest, VersionTextIsEncodedInRequestPaths) {
  (void)fetch(Loader::paper, "1.20.6/../../evil?x=1");
  ASSERT_EQ(server.requests().size(), 1U);
  // Slashes, ? and = are percent-encoded, so the version stays one path segment and cannot climb
  // out of the builds path.
  EXPECT_EQ(server.requests()[0].target, "/v3/projects/paper/versions/1.20.6%2F..%2F..%2Fevil%3Fx%3D1/builds");
  server.clear_requests();
  (void)fetch(Loader::fabric, "..");
  ASSERT_FALSE(server.requests().empty());
  // ".." is encoded as %2E%2E so it is not taken as a parent step.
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
  // With no loader the installer list is never requested.
  EXPECT_EQ(server.request_count("/v2/versions/installer"), 0U);

  // Restores the loader route overridden above before emptying the installer list.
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
  // The a1.0.4 document lists no server download.
  EXPECT_EQ(status.error().message, "version a1.0.4 has no server jar");
}

TEST_F(ServerSoftwareTest, AnExistingDestinationIsKeptWithoutARequest) {
  // No Forge routes are served at all: whether the destination is a file or a folder, it must be
  // kept as found without a single request.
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
