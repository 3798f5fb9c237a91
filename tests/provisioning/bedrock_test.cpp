/*
 * Tests Bedrock provisioning: picking a download link by exact type, resolving this platform's
 * package URL, and unpacking that package into a server folder. The fixture serves the recorded
 * links JSON with the package URL pointed at the local server, and serves a small zip at that
 * path. Each test then runs the real lookup and install code against these routes. Failure tests
 * swap a route or rewrite the zip before running, then check the message and what is left on disk.
 */
#include "server/provisioning/bedrock.hpp"

#include "archive_builders.hpp"
#include "provisioning_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace hq::server::download {
namespace {

namespace fs = std::filesystem;
using test::FakeHttpServer;
using test::Reply;
using test::run;
using ::testing::StartsWith;

constexpr const char* kLinks = "/api/v1.0/download/links";
constexpr const char* kPackage = "/bedrockdedicatedserver/bin-linux/bedrock-server-1.21.124.2.zip";

// URLs are numbered by position, so an expected ".../1" names the second entry of the list.
std::vector<BedrockLink> links(std::initializer_list<const char*> types) {
  std::vector<BedrockLink> result;
  int n = 0;
  for (const char* type : types) result.push_back({type, "https://example.invalid/" + std::to_string(n++)});
  return result;
}

TEST(FindBedrockLink, FirstExactMatch) {
  struct Case {
    std::vector<BedrockLink> links;
    std::optional<std::string> url;
  };
  // The first exact match wins. In the second case the type appears at positions 1 and 2 and
  // yields /1. A different letter case or a trailing space does not match, and an empty list finds
  // nothing.
  const Case cases[] = {
      {links({"serverBedrockWindows", "serverBedrockLinux", "serverBedrockPreviewLinux"}),
       "https://example.invalid/1"},
      {links({"serverJar", "serverBedrockLinux", "serverBedrockLinux"}), "https://example.invalid/1"},
      {links({"serverbedrocklinux", "serverBedrockLinux "}), std::nullopt},
      {links({}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = find_bedrock_link(c.links, kBedrockServerLinkType);
    // Mapping to an optional URL checks found and not-found cases with one comparison.
    EXPECT_EQ(found ? std::optional(found->download_url) : std::nullopt, c.url);
  }
}

class BedrockTest : public ::testing::Test {
 protected:
  BedrockTest() : settings(test::settings_for(server)) {
    // The recorded links with this platform's package moved to the fake.
    std::string answer = test::read_file(test::kData / "bedrock_links.json");
    // The recorded file must hold this exact URL; if find returns npos, std::string::replace
    // throws std::out_of_range and the fixture fails.
    const std::string real = "https://www.minecraft.net" + std::string(kPackage);
    answer.replace(answer.find(real), real.size(), server.url(kPackage));
    server.route("GET", kLinks, Reply::json(answer));
    // The zip holds the server program plus pack, properties and help files, so an unpack can be
    // checked for nested paths, overwrites and the exec bit.
    test::write_zip(package, {{"bedrock_server", "\x7f" "ELF stand-in"},
                              {"behavior_packs/vanilla/manifest.json", "{}"},
                              {"server.properties", "server-name=Dedicated Server\n"},
                              {"bedrock_server_how_to.html", "<html></html>"}});
    // Later tests rewrite `package` after this route is set and expect the new content, so they
    // rely on the file being read when it is requested.
    server.route("GET", kPackage, Reply::file(package, "application/zip"));
  }

  // Declaration order matters: `settings` is built from `server`, and `package` from `dir`, so
  // both must be declared first.
  FakeHttpServer server;
  test::TempDir dir;
  Settings settings;
  fs::path package = dir / "served.zip";
};

TEST_F(BedrockTest, FindsThisPlatformsPackageWithTheUserAgent) {
  auto url = run(bedrock_server_url(settings));
  ASSERT_TRUE(url.ok()) << url.error().message;
  EXPECT_EQ(*url, server.url(kPackage));
  // The first request is the links lookup, and it must carry the Bedrock User-Agent.
  EXPECT_EQ(server.requests().front().header("User-Agent"), std::string(kBedrockUserAgent));
}

TEST_F(BedrockTest, LinkFailures) {
  struct Case {
    Reply answer;
    std::string error;
  };
  // A 403 page means the service is unreachable. JSON without `result`, or without `links` inside
  // it, is a decoding error that names the URL. A list holding only a Windows build means no build
  // exists for this platform.
  const Case cases[] = {
      {Reply::text(403, "<html>Access Denied</html>", "text/html"), "could not reach Mojang's Bedrock download service"},
      {Reply::json(R"({"links":[]})"), "error decoding the answer from url ("},
      {Reply::json(R"({"result":{}})"), "error decoding the answer from url ("},
      {Reply::json(R"({"result":{"links":[{"downloadType":"serverBedrockWindows","downloadUrl":"x"}]}})"),
       "no Bedrock server build published for this platform right now"},
  };
  for (const auto& c : cases) {
    // Routing the same path again replaces the previous answer for each case.
    server.route("GET", kLinks, c.answer);
    auto url = run(bedrock_server_url(settings));
    ASSERT_FALSE(url.ok()) << c.error;
    EXPECT_THAT(url.error().message, StartsWith(c.error));
  }
}

TEST_F(BedrockTest, PackageIsUnpackedWithAnExecutableServer) {
  // An older server.properties is left in place so the test shows that unpacking overwrites it.
  dir.write("server/server.properties", "from an earlier attempt");
  const fs::path folder = dir / "server";
  ASSERT_TRUE(run(install_bedrock_server(settings, folder)).ok());
  EXPECT_EQ(dir.read("server/server.properties"), "server-name=Dedicated Server\n");
  EXPECT_TRUE(fs::exists(dir / "server" / "behavior_packs" / "vanilla" / "manifest.json"));
  // After a successful unpack the downloaded archive is removed.
  EXPECT_FALSE(fs::exists(dir / "server" / "bedrock-server.zip"));
  const auto perms = fs::status(dir / "server" / "bedrock_server").permissions();
  EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
  // The last request is the package download, and it sends the same User-Agent as the lookup.
  EXPECT_EQ(server.requests().back().header("User-Agent"), std::string(kBedrockUserAgent));
}

TEST_F(BedrockTest, PackageFailures) {
  test::write_zip(package, {{"server.properties", "x"}});
  const fs::path first = dir / "a";
  // A package without bedrock_server is refused with an exact message.
  auto no_program = run(install_bedrock_server(settings, first));
  ASSERT_FALSE(no_program.ok());
  EXPECT_EQ(no_program.error().message, "the Bedrock server package holds no bedrock_server");

  // A 200 reply whose body is not a zip downloads fine but fails to unpack, and the downloaded
  // archive stays in folder b.
  server.route("GET", kPackage, Reply::text(200, "not a zip archive"));
  const fs::path second = dir / "b";
  auto unreadable = run(install_bedrock_server(settings, second));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_THAT(unreadable.error().message, StartsWith("invalid Zip archive"));
  EXPECT_TRUE(fs::exists(dir / "b" / "bedrock-server.zip"));
}

TEST_F(BedrockTest, APackagePastTheSizeCeilingIsRefusedAndTakenBackOut) {
  // The limit is 2 << 20 = 2097152 bytes (2 MiB). The filler entry alone is 3 << 20 bytes, so the
  // expanded size passes the limit.
  settings.archive_expanded_limit = std::uint64_t{2} << 20;
  test::write_zip(package, {{.name = "bedrock_server", .data = "\x7f" "ELF stand-in"},
                            {.name = "worlds/filler.bin", .data = std::string(std::size_t{3} << 20, '\0')}});
  dir.write("server/server.properties", "from an earlier attempt");
  auto status = run(install_bedrock_server(settings, dir / "server"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message,
            "the Bedrock server package would unpack to more than 2 MiB, which no server package needs, so it was "
            "refused and nothing of it was kept");
  std::vector<std::string> left;
  // After the refusal the folder holds only the downloaded archive and the older properties file,
  // unchanged, so nothing from the package was extracted.
  for (const auto& entry : fs::directory_iterator(dir / "server")) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"bedrock-server.zip", "server.properties"}));
  EXPECT_EQ(dir.read("server/server.properties"), "from an earlier attempt");
}

}  // namespace
}  // namespace hq::server::download
