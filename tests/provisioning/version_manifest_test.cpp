/*
 * Checks how the provisioning code reads the version manifest and each version's metadata, using a
 * fake HTTP server that answers with recorded JSON. The fixture routes the manifest and several
 * per-version documents before every test, filling the {BASE} placeholder with the fake's own base
 * URL. Each test drives fetch_version_ids, required_java_major or fetch_version_meta to completion
 * through run, then checks the returned values or error messages. A test can re-route a path, and
 * later calls then get the new answer.
 */
#include "server/provisioning/version_manifest.hpp"

#include "provisioning_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hq::server::download {
namespace {

using test::FakeHttpServer;
using test::recorded;
using test::Reply;
using test::run;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class VersionManifestTest : public ::testing::Test {
 protected:
  // settings can be built from server here because server is declared before settings, so it is
  // already constructed.
  VersionManifestTest() : settings(test::settings_for(server)) {
    const std::string base = server.base_url();
    server.route("GET", "/mc/game/version_manifest_v2.json",
                 Reply::json(recorded("version_manifest_v2.json", {{"{BASE}", base}})));
    // {SERVER_SIZE} is filled with 51627615, and ReadsTheServerDownloadWhenPresent expects that
    // same number back as the parsed size.
    server.route("GET", "/v1/packages/9d4b0811c18ea0e0968693b971233c49d89b9ced/1.21.1.json",
                 Reply::json(recorded("version_1.21.1.json", {{"{BASE}", base}, {"{SERVER_SIZE}", "51627615"}})));
    server.route("GET", "/v1/packages/b71bae449192fbbe1582ff32fb3765edf0b9b0a8/1.6.4.json",
                 Reply::json(recorded("version_1.6.4.json", {{"{BASE}", base}})));
    // Served as recorded with no placeholders filled; the tests expect it to give Java major 8 and
    // no server download.
    server.route("GET", "/v1/packages/16c818f17af9e8560589f9e3cae57f0931011c25/a1.0.4.json",
                 Reply::json(recorded("version_a1.0.4.json")));
    server.route("GET", "/v1/packages/779ab2f075fd7f71ef68c3e4f959eb600a48f989/1.20.4.json",
                 Reply::json(R"({"downloads":{},"javaVersion":{"component":"java-runtime-gamma","majorVersion":17}})"));
    // A second document for 1.20.4 under its own path with majorVersion 99: the manifest lists
    // 1.20.4 twice, and the expected 17 shows that the first entry's document is the one read.
    server.route("GET", "/v1/packages/duplicate/1.20.4.json",
                 Reply::json(R"({"downloads":{},"javaVersion":{"majorVersion":99}})"));
    // javaVersion is present but null here, where 1.6.4 leaves the key out; both are expected to
    // fall back to kDefaultJavaMajor.
    server.route("GET", "/v1/packages/fba9f7833e858a1257d810d21a3a9e3c967f9077/1.16.5.json",
                 Reply::json(R"({"downloads":{},"javaVersion":null})"));
  }

  FakeHttpServer server;
  Settings settings;
};

TEST_F(VersionManifestTest, ListsReleasesAndOptionallySnapshotsInManifestOrder) {
  // Without snapshots the snapshot and release-candidate ids are dropped, but both 1.20.4 entries
  // stay, so ids keep manifest order and are not deduplicated.
  auto releases = run(fetch_version_ids(settings, false));
  ASSERT_TRUE(releases.ok()) << releases.error().message;
  EXPECT_THAT(*releases, ElementsAre("26.2", "1.21.1", "1.20.4", "1.16.5", "1.6.4", "1.20.4"));

  // With snapshots every entry comes back, each in the place it holds in the manifest.
  auto all = run(fetch_version_ids(settings, true));
  ASSERT_TRUE(all.ok());
  EXPECT_THAT(*all, ElementsAre("26.3-snapshot-9", "26.3-snapshot-8", "26.2", "26.2-rc-2", "1.21.1", "1.20.4",
                                "1.16.5", "1.6.4", "1.20.4"));
}

TEST_F(VersionManifestTest, RequiredJavaMajorByVersion) {
  struct Case {
    std::string version;
    std::uint32_t major;
  };
  const Case cases[] = {
      {"1.21.1", 21},
      {"1.20.4", 17},  // the first of two entries with this id
      {"1.6.4", kDefaultJavaMajor},   // no javaVersion
      {"1.16.5", kDefaultJavaMajor},  // javaVersion null
      {"a1.0.4", 8},
  };
  for (const auto& c : cases) {
    auto major = run(required_java_major(settings, c.version));
    ASSERT_TRUE(major.ok()) << c.version << ": " << major.error().message;
    EXPECT_EQ(*major, c.major) << c.version;
  }
}

TEST_F(VersionManifestTest, VersionIdsMatchExactly) {
  // A leading or trailing space, a change of case and an absent id all fail with the same message,
  // so ids are neither trimmed nor case-folded.
  for (const std::string version : {"1.21.1 ", " 1.21.1", "26.3-SNAPSHOT-9", "1.99"}) {
    auto meta = run(fetch_version_meta(settings, version));
    ASSERT_FALSE(meta.ok()) << version;
    EXPECT_EQ(meta.error().message, "unknown vanilla version " + version);
  }
}

TEST_F(VersionManifestTest, ReadsTheServerDownloadWhenPresent) {
  const std::string current = "1.21.1";
  const std::string alpha = "a1.0.4";
  auto meta = run(fetch_version_meta(settings, current));
  ASSERT_TRUE(meta.ok()) << meta.error().message;
  ASSERT_TRUE(meta->downloads.server.has_value());
  EXPECT_EQ(meta->downloads.server->url, server.url("/v1/objects/server.jar"));
  EXPECT_EQ(meta->downloads.server->sha1, "{SERVER_SHA1}");
  EXPECT_EQ(meta->downloads.server->size, 51627615U);

  auto old = run(fetch_version_meta(settings, alpha));
  ASSERT_TRUE(old.ok()) << old.error().message;
  EXPECT_FALSE(old->downloads.server.has_value());
}

TEST_F(VersionManifestTest, UnreadableAnswersFailWithTheDecodingError) {
  // 26.2 is routed only in this test, with a document that has no downloads object; the decoding
  // error is expected to name the missing field.
  server.route("GET", "/v1/packages/c75d82e7fa6eca5a043dab0c6cf77cb8317644f4/26.2.json",
               Reply::json(R"({"javaVersion":{"majorVersion":25}})"));  // no downloads
  const std::string newest = "26.2";
  auto missing = run(fetch_version_meta(settings, newest));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message, StartsWith("error decoding the answer from url ("));
  EXPECT_THAT(missing.error().message, HasSubstr("downloads"));

  // Re-routing the manifest to a 503 HTML page shows that an answer which is not JSON is reported
  // as a decoding error that includes the manifest URL.
  server.route("GET", "/mc/game/version_manifest_v2.json",
               Reply::text(503, "<html><body>Service Unavailable</body></html>", "text/html"));
  auto down = run(fetch_version_ids(settings, false));
  ASSERT_FALSE(down.ok());
  EXPECT_THAT(down.error().message,
              StartsWith("error decoding the answer from url (" + server.url("/mc/game/version_manifest_v2.json")));
}

}  // namespace
}  // namespace hq::server::download
