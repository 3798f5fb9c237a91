/*
 * Tests the installation of GeyserMC jars against a fake HTTP server that plays the download
 * service: project documents list versions, a "latest" build redirects to a numbered build, build
 * documents publish per-platform SHA-256 digests, and the jars are served as plain text. The
 * fixture constructor registers every route; tests then re-route single paths to put in bad
 * answers, and a later route for a path replaces the earlier one. Paper gets Geyser and Floodgate
 * under plugins, Fabric gets Geyser alone under mods, and other loaders are refused before any
 * request. Each failure leaves any jar that was already there untouched.
 */
#include "server/provisioning/geyser.hpp"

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

// Jar bodies: the build documents publish the SHA-256 of these strings, so a download passes its
// check only when the served bytes match them.
const std::string kGeyserSpigot = "geyser for spigot";
const std::string kGeyserFabric = "geyser for fabric";
const std::string kFloodgate = "floodgate for spigot";

class GeyserTest : public ::testing::Test {
 protected:
  // The server member is declared before settings, so it is already built when settings_for reads
  // it; members are initialised in declaration order, not in initializer-list order.
  GeyserTest() : settings(test::settings_for(server)) {
    const std::string geyser = "/v2/projects/geyser";
    // The test for the last listed version expects 2.2.3 to be picked from this document, and only
    // 2.2.3 has build routes here.
    server.route("GET", geyser, Reply::file(test::kData / "geyser_project.json", "application/json"));
    // The latest build answers with a relative redirect to the numbered build.
    server.route("GET", geyser + "/versions/2.2.3/builds/latest",
                 Reply::redirect(geyser + "/versions/2.2.3/builds/3").header("Cache-Control", "public, s-maxage=60"));
    // Publishes the correct spigot digest; the Failures test calls this again with one that does
    // not match.
    serve_geyser_build(core::sha256_hex(kGeyserSpigot));
    server.route("GET", geyser + "/versions/2.2.3/builds/3/downloads/spigot", Reply::text(200, kGeyserSpigot));
    server.route("GET", geyser + "/versions/2.2.3/builds/3/downloads/fabric", Reply::text(200, kGeyserFabric));

    const std::string floodgate = "/v2/projects/floodgate";
    // Of the three listed versions, only the last one, 2.2, has build routes, so picking any other
    // version would reach a path with no route.
    server.route("GET", floodgate,
                 Reply::json(R"({"project_id":"floodgate","project_name":"Floodgate","versions":["2.0","2.1","2.2"]})"));
    server.route("GET", floodgate + "/versions/2.2/builds/latest", Reply::redirect(floodgate + "/versions/2.2/builds/501"));
    // This build document offers only a spigot download, with a digest computed from kFloodgate.
    server.route("GET", floodgate + "/versions/2.2/builds/501",
                 Reply::json(R"({"project_id":"floodgate","version":"2.2","build":501,"downloads":{"spigot":)"
                             R"({"name":"floodgate-spigot.jar","sha256":")" +
                             core::sha256_hex(kFloodgate) + R"("}}})"));
    server.route("GET", floodgate + "/versions/2.2/builds/501/downloads/spigot", Reply::text(200, kFloodgate));
  }

  // Re-registers build 3 from a recorded template, filling in its placeholders. The fabric digest
  // is always correct; the caller chooses the spigot one.
  void serve_geyser_build(const std::string& spigot_sha256) {
    server.route("GET", "/v2/projects/geyser/versions/2.2.3/builds/3",
                 Reply::json(recorded("geyser_build_2.2.3_3.json", {{"{SPIGOT_SHA256}", spigot_sha256},
                                                                   {"{FABRIC_SHA256}", core::sha256_hex(kGeyserFabric)}})));
  }

  // Installs into the root of the temporary folder and blocks until the install's task has
  // finished.
  core::Status install(Loader loader) {
    const fs::path folder = dir.path();
    return run(install_geyser_plugins(settings, folder, loader));
  }

  FakeHttpServer server;
  test::TempDir dir;
  Settings settings;
};

// The same geyser_download call resolves both projects to the spigot download of their newest
// build, found through the "latest" redirect.
TEST_F(GeyserTest, NewestBuildOfTheLastListedVersion) {
  const std::string geyser = geyser_project_url(settings);
  const std::string floodgate_project = floodgate_project_url(settings);
  const std::string spigot = "spigot";
  auto artifact = run(geyser_download(settings, geyser, spigot));
  ASSERT_TRUE(artifact.ok()) << artifact.error().message;
  // The redirect target is relative, so an absolute URL on the fake server shows that it was
  // resolved against the request URL.
  EXPECT_EQ(artifact->url, server.url("/v2/projects/geyser/versions/2.2.3/builds/3/downloads/spigot"));
  EXPECT_EQ(artifact->sha256, core::sha256_hex(kGeyserSpigot));

  auto floodgate = run(geyser_download(settings, floodgate_project, spigot));
  ASSERT_TRUE(floodgate.ok()) << floodgate.error().message;
  EXPECT_EQ(floodgate->url, server.url("/v2/projects/floodgate/versions/2.2/builds/501/downloads/spigot"));
}

// A jar already in place is replaced by the new build.
TEST_F(GeyserTest, PaperGetsGeyserAndFloodgateInPlugins) {
  dir.write("plugins/Geyser.jar", "an older build");
  ASSERT_TRUE(install(Loader::paper).ok());
  EXPECT_EQ(dir.read("plugins/Geyser.jar"), kGeyserSpigot);
  EXPECT_EQ(dir.read("plugins/Floodgate.jar"), kFloodgate);
}

// Fabric never contacts the Floodgate project at all.
TEST_F(GeyserTest, FabricGetsGeyserOnlyInMods) {
  ASSERT_TRUE(install(Loader::fabric).ok());
  EXPECT_EQ(dir.read("mods/Geyser.jar"), kGeyserFabric);
  EXPECT_FALSE(fs::exists(dir / "mods" / "Floodgate.jar"));
  EXPECT_EQ(server.request_count("/v2/projects/floodgate"), 0U);
}

TEST_F(GeyserTest, Failures) {
  // Unsupported loaders fail with one fixed sentence, and the check on the request list shows the
  // refusal comes before any network traffic.
  for (const Loader loader : {Loader::vanilla, Loader::forge}) {
    auto refused = install(loader);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "GeyserMC crossplay is only supported on Paper or Fabric servers");
  }
  EXPECT_TRUE(server.requests().empty());

  // A Floodgate failure leaves the Geyser jar in place.
  server.route("GET", "/v2/projects/floodgate", Reply::json(R"({"project_id":"floodgate","versions":[]})"));
  auto no_versions = install(Loader::paper);
  ASSERT_FALSE(no_versions.ok());
  EXPECT_EQ(no_versions.error().message, "no versions published");
  EXPECT_EQ(dir.read("plugins/Geyser.jar"), kGeyserSpigot);

  // A jar that does not match its build's digest replaces nothing.
  dir.write("plugins/Geyser.jar", "an older build");
  // Sixty-four hex characters have the shape of a SHA-256 digest but do not match kGeyserSpigot.
  serve_geyser_build(std::string(64, 'f'));
  auto mismatch = install(Loader::paper);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_THAT(mismatch.error().message, HasSubstr("SHA-256 digest"));
  EXPECT_EQ(dir.read("plugins/Geyser.jar"), "an older build");
}

// The status of a document's answer is not looked at, so an error page fails
// as an answer that is not the document; that is said in the program's words,
// with the reader's reason and without where in the text it stopped.
TEST_F(GeyserTest, AnAnswerThatIsNotTheDocumentIsToldInTheProgramsWords) {
  struct Case {
    const char* name;
    std::string path;
    Reply reply;
    std::string reason;
  };
  // Each reply is one the parser cannot read: a 404 error body missing `versions`, an HTML page,
  // and a build number sent as a string. The reason text is the parser's own wording.
  const Case cases[] = {
      {"a missing project", "/v2/projects/geyser", Reply::json(R"({"error":"Project not found."})", 404),
       "missing field `versions`"},
      {"a web page", "/v2/projects/geyser", Reply::text(503, "<html>busy</html>", "text/html"), "expected value"},
      {"a build in another form", "/v2/projects/geyser/versions/2.2.3/builds/3",
       Reply::json(R"({"project_id":"geyser","build":"3"})"), "invalid type: string \"3\", expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the real project route on every pass. The first two cases overwrite it, and the
    // third needs it in order to reach the build document.
    server.route("GET", "/v2/projects/geyser", Reply::file(test::kData / "geyser_project.json", "application/json"));
    server.route("GET", c.path, c.reply);
    auto failed = install(Loader::fabric);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message,
              "the GeyserMC download service answered in a form Hollowquill does not know (" + c.reason + ")");
    // Fabric is used here, so the jar that must be absent is mods/Geyser.jar.
    EXPECT_FALSE(fs::exists(dir / "mods" / "Geyser.jar"));
  }
}

// A build that publishes no digest for the platform, or no download for it
// at all, is refused before its jar is asked for.
TEST_F(GeyserTest, ABuildWithoutADigestIsRefused) {
  // The spigot digest line of the template, which each document replaces.
  const std::string spigot_line = R"("sha256": "{SPIGOT_SHA256}")";
  const std::string build = test::read_file(test::kData / "geyser_build_2.2.3_3.json");
  const std::string fabric_sha256 = core::sha256_hex(kGeyserFabric);
  // Builds a variant of the template with the spigot digest line replaced and every fabric
  // placeholder filled in; 15 is the length of "{FABRIC_SHA256}".
  auto without = [&](const std::string& replacement) {
    std::string text = build;
    text.replace(text.find(spigot_line), spigot_line.size(), replacement);
    for (auto at = text.find("{FABRIC_SHA256}"); at != std::string::npos; at = text.find("{FABRIC_SHA256}"))
      text.replace(at, 15, fabric_sha256);
    return text;
  };
  // The three documents are: a SHA-1 only, an empty SHA-256, and no downloads at all. All three
  // must give the same refusal.
  const std::vector<std::string> documents = {without(R"("sha1": "0")"), without(R"("sha256": "")"),
                                              R"({"project_id":"geyser","version":"2.2.3","build":3,"downloads":{}})"};
  for (const std::string& document : documents) {
    server.route("GET", "/v2/projects/geyser/versions/2.2.3/builds/3", Reply::json(document));
    dir.write("plugins/Geyser.jar", "an older build");
    // Clearing the requests makes the count of jar downloads below cover this document alone.
    server.clear_requests();
    auto refused = install(Loader::paper);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message,
              "GeyserMC lists no SHA-256 digest for the spigot download of geyser 2.2.3 build 3, so it cannot be "
              "checked");
    EXPECT_EQ(server.request_count("/v2/projects/geyser/versions/2.2.3/builds/3/downloads/spigot"), 0U);
    EXPECT_EQ(dir.read("plugins/Geyser.jar"), "an older build");
  }
}

}  // namespace
}  // namespace hq::server::download
