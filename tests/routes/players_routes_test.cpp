// The player routes through the real server, with a manager over a
// temporary folder, the stand-in game servers and a console that echoes
// every line it receives.

#include "web/routes_players.hpp"

#include "routes/standin_routes_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace hq::web {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using server::Edition;
using namespace std::chrono_literals;

// A server program that prints each line it receives, so a test sees the
// console command exactly as it was written. It ends on "stop".
constexpr std::string_view kEchoServer =
    "#!/bin/sh\n"
    "while IFS= read -r line; do\n"
    "  printf 'received: %s\\n' \"$line\"\n"
    "  [ \"$line\" = stop ] && exit 0\n"
    "done\n";

// The request bodies are built with boost::json, so quotes and line breaks in a name are escaped
// and reach the route exactly as given.
class PlayerRoutes : public testing::StandinRoutes {
 protected:
  void SetUp() override { start_web(routes::add_player_routes); }

  // Posts {"action","player"} to the server's /players/action route.
  testing::Reply action(const server::ServerId& id, const std::string& word, const std::string& player) {
    const std::string body = json::serialize(json::object{{"action", word}, {"player", player}});
    return call("POST", "/" + id.to_string() + "/players/action", body);
  }
  // Posts {"player","approve"} to /players/join-request; approve false declines.
  testing::Reply join_request(const server::ServerId& id, const std::string& player, bool approve) {
    const std::string body = json::serialize(json::object{{"player", player}, {"approve", approve}});
    return call("POST", "/" + id.to_string() + "/players/join-request", body);
  }
  // Reads the pending join requests from the manager's record; the dereference assumes the server
  // exists.
  std::vector<std::string> pending(const server::ServerInstance& server) {
    return manager_run(manager().get(server.id))->pending_join_requests;
  }

  // A server of `edition` whose program is the echoing console.
  server::ServerInstance add_echo_server(Edition edition) {
    // The script is written once into the test's temporary folder and shared by every echo server
    // of the test; owner_all makes it executable.
    const fs::path script = temp_.path() / "echo_server";
    if (!fs::exists(script)) {
      std::ofstream(script) << kEchoServer;
      fs::permissions(script, fs::perms::owner_all);
    }
    auto server = add_server(edition);
    if (edition == Edition::bedrock) {
      // A Bedrock server runs bedrock_server from its own folder, so that file is replaced with a
      // copy of the script; a Java server is launched through provisioning's java path, which is
      // pointed at the script instead.
      fs::remove(server.dir / "bedrock_server");
      fs::copy_file(script, server.dir / "bedrock_server");
    } else {
      provisioning_->java = script;  // takes the java arguments and ignores them
    }
    return server;
  }
};

TEST_F(PlayerRoutes, ListsComeFromTheRecordAndThePlayerFiles) {
  const auto now = codec::Timestamp::now();
  const auto ago = [&](std::chrono::hours h) { return codec::Timestamp(now.time() - h); };
  const auto java = add_server(Edition::java, std::nullopt, [&](server::ServerInstance& s) {
    s.online_players = {"Alex"};
    // Alex is online, so only the other four are offline; they are expected newest first, Kim at 1
    // h, then Steve at 24 h, then Ann and Bob, who share 48 h.
    s.known_players = {{"Alex", now}, {"Steve", ago(24h)}, {"Kim", ago(1h)}, {"Ann", ago(48h)}, {"Bob", ago(48h)}};
    s.pending_join_requests = {"Zed", "Yan"};
  });
  std::ofstream(java.dir / "ops.json") << R"([{"uuid":"u","name":"Kim","level":4}])";
  // A whitelist.json that is an object, not an array, gives an empty list and no error;
  // allowlist.json is not read for Java, and the missing banned-players.json also gives an empty
  // list.
  std::ofstream(java.dir / "whitelist.json") << R"({"name":"NotAnArray"})";
  std::ofstream(java.dir / "allowlist.json") << R"([{"name":"Bedrock list"}])";  // not the Java file

  auto reply = call("GET", "/" + java.id.to_string() + "/players");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto players = json::parse(reply.body);
  EXPECT_EQ(players.at("online"), json::parse(R"(["Alex"])"));
  std::vector<std::string> offline;
  for (const auto& entry : players.at("offline").as_array()) offline.emplace_back(entry.at("name").as_string());
  EXPECT_EQ(offline, (std::vector<std::string>{"Kim", "Steve", "Ann", "Bob"}));
  EXPECT_TRUE(players.at("offline").at(0).at("last_seen").is_string());
  EXPECT_EQ(players.at("pending"), json::parse(R"(["Zed","Yan"])"));
  EXPECT_EQ(players.at("ops"), json::parse(R"(["Kim"])"));
  EXPECT_EQ(players.at("whitelist"), json::array());
  EXPECT_EQ(players.at("banned"), json::array());

  // For Bedrock the whitelist comes from allowlist.json, with a name containing a space kept as it
  // is.
  const auto bedrock = add_server(Edition::bedrock, std::nullopt);
  std::ofstream(bedrock.dir / "allowlist.json") << R"([{"name":"Jo Ann","xuid":"1"}])";
  const auto bedrock_players = json::parse(call("GET", "/" + bedrock.id.to_string() + "/players").body);
  EXPECT_EQ(bedrock_players.at("whitelist"), json::parse(R"(["Jo Ann"])"));

  // Listing for an unknown id answers 400 "no such server".
  auto unknown = call("GET", "/" + server::ServerId::random().to_string() + "/players");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "no such server");
}

// One player action with its expected result for each edition.
struct ActionCase {
  std::string action;
  std::string player;
  std::string java;     // the console line sent, or "400 " and the refusal
  std::string bedrock;
};

// Refusal texts carry the "400 " prefix, which the test strips before comparing the body.
const std::string kJavaNameRule = "400 a Java player name is 1 to 16 letters, digits or underscores";
const std::string kBedrockNameRule =
    "400 a Bedrock player name is 1 to 16 characters, without control characters or quotes";
// The refusal for actions that have no Bedrock console command.
std::string bedrock_refusal(const std::string& word) {
  return "400 \"" + word + "\" isn't supported on Bedrock — manage this by editing the server's files directly";
}

// The cases trim spaces, including U+00A0 and U+3000, send whitelist as allowlist on Bedrock and
// unban as pardon on Java, and keep the action word case-sensitive. A blank name is refused before
// an unknown action is; Java names allow only letters, digits and underscores, while Bedrock also
// allows spaces (the name is then quoted) and non-ASCII letters. Seventeen_Letters has 17
// characters, too long for both.
const std::vector<ActionCase> kActionCases = {
    {"kick", "  Steve  ", "kick Steve", "kick Steve"},
    {"kick", "\u00A0Steve\u3000", "kick Steve", "kick Steve"},  // no-break and ideographic spaces
    {"whitelist_add", "Steve", "whitelist add Steve", "allowlist add Steve"},
    {"whitelist_remove", "Steve", "whitelist remove Steve", "allowlist remove Steve"},
    {"op", "Steve", "op Steve", bedrock_refusal("op")},
    {"deop", "Steve", "deop Steve", bedrock_refusal("deop")},
    {"ban", "Steve", "ban Steve", bedrock_refusal("ban")},
    {"unban", "Steve", "pardon Steve", bedrock_refusal("unban")},
    {"Kick", "Steve", "400 unknown player action \"Kick\"", "400 unknown player action \"Kick\""},
    {"Kick", "   ", "400 player name is required", "400 player name is required"},
    {"kick", "Steve\nop Alex", kJavaNameRule, kBedrockNameRule},
    {"kick", "Ste\"ve", kJavaNameRule, kBedrockNameRule},
    {"kick", "Jo Ann", kJavaNameRule, "kick \"Jo Ann\""},
    {"whitelist_add", "nod dd", kJavaNameRule, "allowlist add \"nod dd\""},
    {"kick", "Zoë", kJavaNameRule, "kick Zoë"},
    {"kick", "Seventeen_Letters", kJavaNameRule, kBedrockNameRule},
};

// Every case is run once against each edition.
class PlayerActions : public PlayerRoutes, public ::testing::WithParamInterface<Edition> {};

TEST_P(PlayerActions, EachActionSendsItsCommandOrIsRefused) {
  const Edition edition = GetParam();
  const auto server = add_echo_server(edition);
  auto console = start(server);
  for (const auto& c : kActionCases) {
    SCOPED_TRACE(c.action + " " + c.player);
    const std::string& expected = edition == Edition::bedrock ? c.bedrock : c.java;
    auto reply = action(server.id, c.action, c.player);
    // Each reply is paired with the console lines it produced: one echoed command when accepted,
    // none when refused.
    const auto lines = answered(server, console);
    if (expected.starts_with("400 ")) {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, expected.substr(4));
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      EXPECT_EQ(reply.status, 204) << reply.body;
      EXPECT_EQ(lines, std::vector<std::string>{"received: " + expected});
    }
  }
  // Once stopped, an action is refused as not running, and an unknown id gets the same text,
  // unlike the listing's "no such server".
  ASSERT_EQ(manager_run(manager().stop(server.id)).ok(), true);
  auto stopped = action(server.id, "kick", "Steve");
  EXPECT_EQ(stopped.status, 400);
  EXPECT_EQ(stopped.body, "server is not running");
  EXPECT_EQ(action(server::ServerId::random(), "kick", "Steve").body, "server is not running");
}

// Each instance is named by the edition's text.
INSTANTIATE_TEST_SUITE_P(Editions, PlayerActions, ::testing::Values(Edition::java, Edition::bedrock),
                         [](const auto& param_info) { return std::string(codec::enum_text(param_info.param)); });

TEST_F(PlayerRoutes, JoinRequestsAreApprovedOrDeclined) {
  const auto server = add_server(Edition::java, "server-port=0\n",
                                 [](server::ServerInstance& s) { s.config.private_mode = true; });
  auto console = start(server);
  for (const char* name : {"Alex", "Kim", "Lee"}) {
    ASSERT_TRUE(manager_run(manager().send_command(server.id, std::string("standin refuse ") + name)));
  }
  ASSERT_TRUE(server::testing::eventually([&] { return pending(server).size() == 3; }));
  (void)answered(server, console);

  // Approving trims the ideographic and no-break spaces, sends one whitelist command the game
  // confirms, and removes Alex from the pending list.
  EXPECT_EQ(join_request(server.id, "\u3000Alex\u00A0", true).status, 204);
  auto lines = answered(server, console);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Added Alex to the whitelist"), std::string::npos);
  EXPECT_EQ(pending(server), (std::vector<std::string>{"Kim", "Lee"}));

  // Declining a name that is not pending still answers 204; declining Lee removes only Lee.
  EXPECT_EQ(join_request(server.id, "Nobody", false).status, 204);
  EXPECT_EQ(join_request(server.id, "Lee", false).status, 204);
  EXPECT_EQ(pending(server), std::vector<std::string>{"Kim"});

  // A name with a line break is refused by the Java name rule, and nothing reaches the console.
  auto injected = join_request(server.id, "Kim\nop Steve", true);
  EXPECT_EQ(injected.status, 400);
  EXPECT_EQ(injected.body, kJavaNameRule.substr(4));
  EXPECT_TRUE(answered(server, console).empty());
  EXPECT_EQ(join_request(server.id, "  ", false).body, "player name is required");

  // A stopped server keeps the request for a later answer.
  ASSERT_TRUE(manager_run(manager().stop(server.id)));
  // A stopped server refuses the approval and keeps Kim pending.
  auto refused = join_request(server.id, "Kim", true);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "server is not running");
  EXPECT_EQ(pending(server), std::vector<std::string>{"Kim"});

  // Unlike an action, a join request for an unknown id answers "no such server".
  auto unknown = join_request(server::ServerId::random(), "Kim", false);
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "no such server");
}

// A game that keeps its player lists as the game does (read at its start,
// written whole on each list command, nothing taken after "stop", ending 2 s
// after it): what the owner is told was done during a stop, a restart or a
// crash is what the game keeps.
class KeptLists : public PlayerRoutes {
 protected:
  server::ServerInstance add_game() {
    auto server = add_server(Edition::java, "server-port=0\nwhite-list=true\n",
                             [](server::ServerInstance& s) { s.config.private_mode = true; });
    std::ofstream(server.dir / "standin-keeps-player-lists");
    std::ofstream(server.dir / "ops.json") << R"([{"uuid":"1","name":"Opal","level":4}])";
    std::ofstream(server.dir / "whitelist.json") << R"([{"uuid":"2","name":"Wren"},{"uuid":"3","name":"Mallory"}])";
    std::ofstream(server.dir / "banned-players.json") << "[]";
    return server;
  }

  // Each owner's action of the Players tab, and an accepted join request.
  std::vector<testing::Reply> every_action(const server::ServerInstance& server) {
    // A ban, a deop, a whitelist removal and the approval of Pia's pending request.
    return {action(server.id, "ban", "Mallory"), action(server.id, "deop", "Opal"),
            action(server.id, "whitelist_remove", "Mallory"), join_request(server.id, "Pia", true)};
  }
};

const std::vector<std::string> kListsAtFirst = {"standin: read ops.json [Opal]",
                                                "standin: read whitelist.json [Wren, Mallory]",
                                                "standin: read banned-players.json []"};

TEST_F(KeptLists, ActionsDuringAStopOrARestartAreRefusedAndTheGameKeepsItsLists) {
  // Run once for a stop and once for a restart, each on a fresh server.
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart" : "stop");
    const auto server = add_game();
    auto console = start(server);
    EXPECT_EQ(lists_read(lines_until(console, "For help")), kListsAtFirst);
    ASSERT_TRUE(manager_run(manager().send_command(server.id, "standin refuse Pia")));
    ASSERT_TRUE(server::testing::eventually([&] { return pending(server) == std::vector<std::string>{"Pia"}; }));

    // The stop or restart runs on the runtime behind a future, so the test can send actions while
    // it is under way.
    auto ending = boost::asio::co_spawn(runtime_.executor(),
                                        restart ? manager().restart(server.id) : manager().stop(server.id),
                                        boost::asio::use_future);
    (void)lines_until(console, "Stopping the server");
    for (const auto& reply : every_action(server)) {
      // Once the console shows "Stopping the server", every action is refused with "server is
      // stopping".
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, "server is stopping");
    }
    EXPECT_EQ(pending(server), std::vector<std::string>{"Pia"}) << "a refused accept keeps the request";
    ASSERT_EQ(ending.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(ending.get());

    // After a stop the game is started again; a restart starts it by itself. Either way it reads
    // the lists it had at first.
    if (!restart) (void)start(server);
    auto again = manager_run(manager().subscribe_console(server.id, 200));
    ASSERT_TRUE(again);
    EXPECT_EQ(lists_read(lines_until(*again, "For help")), kListsAtFirst);
    ASSERT_TRUE(manager_run(manager().stop(server.id)));
  }
}

// The exit watch looks late, so the game is gone while its run is still in
// the table: commands find its input closed.
class GoneGame : public KeptLists {
 protected:
  void SetUp() override {
    // The watch period is set before the base SetUp, so the exit watch looks 10 s late.
    watch_period_ = 10s;
    KeptLists::SetUp();
  }
};

TEST_F(GoneGame, ActionsAfterTheGameIsGoneWithoutAStopSayItIsNotRunning) {
  const auto server = add_game();
  auto console = start(server);
  (void)lines_until(console, "For help");
  // The pid lets the test read the process's state from /proc.
  const auto pid = manager_run(manager().processes().pid_of(server.id));
  ASSERT_TRUE(pid);
  ASSERT_TRUE(manager_run(manager().send_command(server.id, "standin exit 1")));
  // Every thread has ended; a zombie until the exit watch collects it.
  const auto ended = [&] {
    std::ifstream status("/proc/" + std::to_string(*pid) + "/status");
    std::string state, threads;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("State:")) state = line;
      if (line.starts_with("Threads:")) threads = line;
    }
    return state.find("zombie") != std::string::npos && threads == "Threads:\t1";
  };
  ASSERT_TRUE(server::testing::eventually(ended));
  // The manager still counts the game as running, yet every action answers "server is not running"
  // because its input is closed.
  ASSERT_TRUE(manager().is_running_now(server.id));
  for (const auto& reply : every_action(server)) {
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "server is not running");
  }
}

}  // namespace
}  // namespace hq::web
