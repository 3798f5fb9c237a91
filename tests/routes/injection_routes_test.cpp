// Texts with line breaks sent through the real routes never add a line to
// server.properties nor a second console command; a stored bad value is not
// written again.

#include "core/codec/codec.hpp"
#include "routes/standin_routes_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "web/routes_create.hpp"
#include "web/routes_servers.hpp"
#include "web/routes_settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace hq::web {
namespace {

namespace fs = std::filesystem;
using server::Edition;

// The refusal that both creation and the settings route give for a difficulty carrying a line
// break.
constexpr std::string_view kRefusedDifficulty = "difficulty must be one of peaceful, easy, normal or hard";
// The properties the server starts with; every refusal must leave the file byte for byte equal to
// this.
constexpr std::string_view kProperties = "server-port=0\nmotd=A\ndifficulty=easy\n";

// Each line break, as JSON text, before an injected line.
const std::vector<std::string> kBreaks = {"\\n", "\\r", "\\r\\n"};

// True when any line contains the text anywhere, which is how the test spots the echo of a command
// the game ran.
bool mentions(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Counts the subfolders of the servers folder, so the test can show that no refused creation left
// a folder behind.
std::size_t server_folders(const fs::path& servers) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(servers)) count += entry.is_directory() ? 1U : 0U;
  return count;
}

class Injection : public testing::StandinRoutes {
 protected:
  void SetUp() override {
    // Creation's outside services: a Bedrock download service that fails.
    bedrock_links_.route("GET", "/api/v1.0/download/links", hq::test::Reply::text(503, "unavailable"));
    auto services = std::make_shared<server::CreateServices>();
    services->settings.endpoints.bedrock_links = bedrock_links_.base_url();
    // Only the server, settings and creation routes are mounted for these tests.
    start_web([services](Router& api, std::shared_ptr<server::AppState> state) {
      routes::add_server_routes(api, state);
      routes::add_settings_routes(api, state);
      routes::add_create_route(api, state, services);
    });
  }

  hq::test::FakeHttpServer bedrock_links_;
};

TEST_F(Injection, LineBreaksReachNeitherTheFileNorTheConsole) {
  const auto server = add_server(Edition::java, std::string(kProperties));
  auto console = start(server);
  const std::string id = server.id.to_string();
  const std::size_t folders = server_folders(temp_.path() / "servers");
  struct Row {
    std::string route;
    std::string method;
    std::string target;
    std::string body;
    std::string refusal;
  };
  std::vector<Row> rows;
  for (const auto& line_break : kBreaks) {
    // The difficulty tries to append two more property lines to server.properties.
    const std::string difficulty = "normal" + line_break + "allow-cheats=true" + line_break + "op-permission-level=4";
    rows.push_back({"creation", "POST", "",
                    R"({"name":"Injected","edition":"java","version":"1.21.1","loader":"vanilla","ram_mb":1024,)"
                    R"("port":25990,"difficulty":")" + difficulty + "\"}",
                    std::string(kRefusedDifficulty)});
    rows.push_back({"settings", "PATCH", "/" + id + "/settings", R"({"difficulty":")" + difficulty + "\"}",
                    std::string(kRefusedDifficulty)});
    // The command tries to run a second command, op Steve, after list.
    rows.push_back({"command", "POST", "/" + id + "/command", R"({"command":"list)" + line_break + "op Steve\"}",
                    std::string(routes::kMultilineCommand)});
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.route + " " + row.body);
    // Each of the nine rows, three for each break, must be refused 400 with its own message.
    const auto reply = call(row.method, row.target, row.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, row.refusal);
    // After every refusal the properties file is untouched, and the console shows no op, list or
    // difficulty command having run.
    EXPECT_EQ(properties(server), std::string(kProperties));
    const auto lines = answered(server, console);
    EXPECT_FALSE(mentions(lines, "server operator")) << "no op command ran";
    EXPECT_FALSE(mentions(lines, "players online")) << "no list command ran";
    EXPECT_FALSE(mentions(lines, "difficulty")) << "no difficulty command ran";
  }
  // No refused creation added a server, either as a folder or in the manager's list.
  EXPECT_EQ(server_folders(temp_.path() / "servers"), folders);
  EXPECT_EQ(manager_run(manager().list()).size(), 1U);
}

TEST_F(Injection, AStoredBadDifficultyIsNotWrittenAgain) {
  // The bad difficulty is put straight into the stored record, as if it had been saved before.
  const auto server = add_server(Edition::java, std::string(kProperties), [](server::ServerInstance& s) {
    s.config.difficulty = "normal\nallow-cheats=true";
  });
  const auto reply = call("PATCH", "/" + server.id.to_string() + "/settings", R"({"view_distance":12})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  // Saving an unrelated setting keeps difficulty=easy and skips the stored value; the file only
  // gains the view distance of 12 and the simulation distance and white-list lines after it.
  EXPECT_EQ(properties(server), "server-port=0\nmotd=A\ndifficulty=easy\nview-distance=12\nsimulation-distance=10\n"
                                "white-list=false\n");
}

// A ram_mb of 256 is refused for Java with a 422 from deserialisation, while Bedrock passes it and
// goes on to the fake download service's 503.
TEST_F(Injection, TheMemoryBoundOfCreationIsForJavaEditionsOnly) {
  const std::string body = R"(,"version":"1.21.1","loader":"vanilla","ram_mb":256,"port":25991})";
  const auto java = call("POST", "", R"({"name":"Small","edition":"java")" + body);
  EXPECT_EQ(java.status, 422);
  EXPECT_EQ(java.body, "Failed to deserialize the JSON body into the target type: ram_mb: must be at least 512 MB");
  // A Bedrock server is given no heap: creation goes on, to the download.
  const auto bedrock = call("POST", "", R"({"name":"Small","edition":"bedrock")" + body);
  EXPECT_EQ(bedrock.status, 400);
  EXPECT_EQ(bedrock.body, "could not reach Mojang's Bedrock download service");
}

// A positional array body whose literal tru at index 6 is broken is answered 400 as malformed
// JSON, naming the index [6], and not 422.
TEST_F(Injection, ASyntaxErrorInAPositionalBodyIsMalformedJson) {
  const auto reply = call("POST", "", R"(["a","java","1.20","vanilla",1024,25570,tru])");
  EXPECT_EQ(reply.status, 400);
  EXPECT_TRUE(reply.body.starts_with("Failed to parse the request body as JSON: [6]: expected ident at line 1 "))
      << reply.body;
}

}  // namespace
}  // namespace hq::web
