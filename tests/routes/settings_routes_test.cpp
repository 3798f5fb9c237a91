// The settings, LAN-mode and network-check routes through the real server,
// with a manager over a temporary folder and the stand-in game servers.

#include "web/routes_settings.hpp"

#include "core/codec/codec.hpp"
#include "routes/standin_routes_fixture.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace hq::web {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using server::Edition;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// True when any line contains text anywhere within it.
bool mentions(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Builds on StandinRoutes with the settings routes. patch and lan send the two request kinds, and
// record writes the manager's current record compactly, the form that replies are compared
// against.
class SettingsRoutes : public testing::StandinRoutes {
 protected:
  void SetUp() override { start_web(routes::add_settings_routes); }

  testing::Reply patch(const server::ServerInstance& server, const std::string& body) {
    return call("PATCH", "/" + server.id.to_string() + "/settings", body);
  }
  testing::Reply lan(const server::ServerInstance& server, bool enabled) {
    return call("POST", "/" + server.id.to_string() + "/lan", enabled ? R"({"enabled":true})" : R"({"enabled":false})");
  }
  std::string record(const server::ServerInstance& server) {
    // The equality checks against reply bodies need the route to write the record byte for byte as
    // write_compact does.
    return codec::write_compact(*manager_run(manager().get(server.id)));
  }
};

// The server starts private with one pending join request, so the later private_mode patch can
// show that opening the server clears the queue.
TEST_F(SettingsRoutes, PatchStoresClampedValuesAndAnswersTheRecord) {
  const auto server = add_server(Edition::java, "motd=A\n", [](server::ServerInstance& s) {
    s.config.private_mode = true;
    s.pending_join_requests = {"Alex"};
  });
  struct Case {
    std::string body;
    std::string member;
    std::string stored;  // the member's JSON after the patch
  };
  // max_backups 0 becomes 1 and 25 becomes 20. backup_interval_secs 10 becomes 30 while 31 is
  // kept. cpu_limit_percent 150 becomes 100, and 0 clears it to null. A webhook address is stored
  // as sent, surrounding spaces included; null then leaves the stored one, and a blank string
  // clears it.
  const std::vector<Case> cases = {
      {R"({"max_backups":0})", "max_backups", "1"},
      {R"({"max_backups":25})", "max_backups", "20"},
      {R"({"backup_interval_secs":10})", "backup_interval_secs", "30"},
      {R"({"backup_interval_secs":31})", "backup_interval_secs", "31"},
      {R"({"cpu_limit_percent":150})", "cpu_limit_percent", "100"},
      {R"({"cpu_limit_percent":0})", "cpu_limit_percent", "null"},
      {R"({"discord_webhook_url":" https://discord.com/api/webhooks/1/x "})", "discord_webhook_url", R"(" https://discord.com/api/webhooks/1/x ")"},
      {R"({"discord_webhook_url":null})", "discord_webhook_url", R"(" https://discord.com/api/webhooks/1/x ")"},
      {R"({"discord_webhook_url":"   "})", "discord_webhook_url", "null"},
      {R"({"ram_mb":4096})", "ram_mb", "4096"},
      {R"({"force_relay":true,"auto_restart_on_crash":true})", "force_relay", "true"},
      {R"({"lan_broadcast_enabled":true})", "lan_broadcast_enabled", "true"},
      {R"({"view_distance":300})", "view_distance", "10"},  // refused by the reader: does not fit 8 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = patch(server, c.body);
    // The 300 case is picked out by its text. Its refusal answers 422, and its record is checked
    // like the others.
    if (c.body.find("300") != std::string::npos) {
      EXPECT_EQ(reply.status, 422);
    } else {
      ASSERT_EQ(reply.status, 200) << reply.body;
      EXPECT_EQ(reply.header("content-type"), "application/json");
      EXPECT_EQ(reply.body, record(server));
    }
    const auto stored = json::parse(record(server));
    EXPECT_EQ(json::serialize(stored.at("config").at(c.member)), c.stored);
    // An offline server needs no restart to take anything, and only the
    // file keys touch server.properties.
    EXPECT_EQ(stored.at("restart_recommended"), false);
    EXPECT_EQ(properties(server), "motd=A\n");
  }
  EXPECT_TRUE(reachability_->events().empty());  // the announcer runs only for an online server

  // With registry.json removed, even an empty patch answers 200 and writes the registry again.
  fs::remove(temp_.path() / "servers" / "registry.json");
  auto empty = patch(server, "{}");
  EXPECT_EQ(empty.status, 200);
  EXPECT_TRUE(fs::exists(temp_.path() / "servers" / "registry.json"));

  // Turning private_mode off clears pending_join_requests. It is also the first change here to
  // write server.properties: the four owned keys are appended after motd, view-distance stays 10
  // because 300 was refused, and difficulty is normal.
  auto opened = json::parse(patch(server, R"({"private_mode":false})").body);
  EXPECT_TRUE(opened.at("pending_join_requests").as_array().empty());
  EXPECT_EQ(properties(server), "motd=A\nview-distance=10\nsimulation-distance=10\ndifficulty=normal\nwhite-list=false\n");

  // An unknown id is refused with 400 here, whereas network-check answers 404.
  auto unknown = call("PATCH", "/" + server::ServerId::random().to_string() + "/settings", "{}");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "no such server");
}

// Two cases pair a bad member with a valid max_backups. A refused patch applies none of its
// members, so neither the record nor server.properties changes. A difficulty that carries a
// newline is refused like any other unknown value.
TEST_F(SettingsRoutes, ValuesThatCannotBeUsedAreRefusedWithNothingChanged) {
  const auto server = add_server(Edition::java, "motd=A\ndifficulty=easy\n");
  const std::string before = record(server);
  struct Case {
    std::string body;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {R"({"difficulty":"extreme"})", "difficulty must be one of peaceful, easy, normal or hard"},
      {R"({"difficulty":"easy\nop Steve","max_backups":3})", "difficulty must be one of peaceful, easy, normal or hard"},
      {R"({"ram_mb":256,"max_backups":3})", "A Java server needs at least 512 MB of memory; this one is set to 256 MB."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = patch(server, c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, c.refusal);
    EXPECT_EQ(record(server), before);
    EXPECT_EQ(properties(server), "motd=A\ndifficulty=easy\n");
  }
}

// Each refused address differs from an accepted one in a single way: plain http, a host that only
// begins with the accepted one, another host, another path, no webhook id, credentials, a literal
// IP, a file scheme or no scheme. Because each is paired with max_backups, none of the patch
// applies.
TEST_F(SettingsRoutes, WebhookAddressesOutsideDiscordAreRefusedAndTheStoredOneKept) {
  const auto server = add_server(Edition::java, "motd=A\n", [](server::ServerInstance& s) {
    s.config.discord_webhook_url = "https://discord.com/api/webhooks/1/kept";
  });
  const std::string before = record(server);
  const std::string refusal =
      "the Discord webhook address must be an https://discord.com/api/webhooks/… address (copy it from the "
      "channel's Integrations settings)";
  for (const char* address : {"http://discord.com/api/webhooks/1/x", "https://discord.com.evil.test/api/webhooks/1/x",
                              "https://evil.test/api/webhooks/1/x", "https://discord.com/api/users/@me",
                              "https://discord.com/api/webhooks/", "https://me:pw@discord.com/api/webhooks/1/x",
                              "http://127.0.0.1:9/api/webhooks/1/x", "file:///etc/passwd", "discord.com/api/webhooks/1/x"}) {
    SCOPED_TRACE(address);
    auto reply = patch(server, R"({"max_backups":3,"discord_webhook_url":")" + std::string(address) + R"("})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, refusal);
    EXPECT_EQ(record(server), before);
  }
  // Accepted here are the alternate host and a host in capitals with a query string.
  for (const char* address : {"https://discordapp.com/api/webhooks/2/y", "https://DISCORD.com/api/webhooks/3/z?thread_id=4"}) {
    SCOPED_TRACE(address);
    auto reply = patch(server, R"({"discord_webhook_url":")" + std::string(address) + R"("})");
    EXPECT_EQ(reply.status, 200) << reply.body;
  }
}

// Owned keys are removed wherever they stood and written at the end in a fixed order; other lines
// stay as they were. Lines that only look alike, such as one with a leading space or one behind #,
// are kept. Bedrock owns tick-distance instead of simulation-distance and allow-list instead of
// white-list, while javageyser writes the Java keys.
TEST_F(SettingsRoutes, OwnedKeysMoveToTheEndOfServerProperties) {
  struct Case {
    const char* name;
    Edition edition;
    std::optional<std::string> file;
    std::string body;
    std::optional<std::string> expected;  // none: the file is not there afterwards
  };
  // A missing file is created holding only the owned keys, with defaults for any not sent. A patch
  // without owned keys leaves a missing file missing. In the second case, the last line
  // server-port=0 has no newline and gains one.
  const std::vector<Case> cases = {
      {"CRLF lines become LF", Edition::java, "motd=A\r\nview-distance=10\r\ndifficulty=easy\r\npvp=true\r\n",
       R"({"view_distance":12,"simulation_distance":10,"difficulty":"hard","private_mode":false})",
       "motd=A\npvp=true\nview-distance=12\nsimulation-distance=10\ndifficulty=hard\nwhite-list=false\n"},
      {"Java bounds, other lines kept (a lone carriage return ends a line, as the game reads it)", Edition::java,
       "tick-distance=7\n view-distance=3\n#difficulty=peaceful\n\nwhite-list=true\nmotd=A\rB\nserver-port=0",
       R"({"view_distance":40,"simulation_distance":1})",
       "tick-distance=7\n view-distance=3\n#difficulty=peaceful\n\nmotd=A\nB\nserver-port=0\nview-distance=32\n"
       "simulation-distance=2\ndifficulty=normal\nwhite-list=false\n"},
      {"Bedrock keys and bounds", Edition::bedrock, "server-name=B\nallow-list=false\ntick-distance=4\nsimulation-distance=9\n",
       R"({"view_distance":3,"simulation_distance":1,"private_mode":true})",
       "server-name=B\nsimulation-distance=9\nview-distance=5\ntick-distance=4\ndifficulty=normal\nallow-list=true\n"},
      {"Bedrock upper bound, missing file", Edition::bedrock, std::nullopt, R"({"simulation_distance":20})",
       "view-distance=10\ntick-distance=12\ndifficulty=normal\nallow-list=false\n"},
      {"difficulty alone writes all four", Edition::javageyser, std::nullopt, R"({"difficulty":"peaceful"})",
       "view-distance=10\nsimulation-distance=10\ndifficulty=peaceful\nwhite-list=false\n"},
      {"other settings leave the file alone", Edition::java, std::nullopt, R"({"ram_mb":2048,"backup_enabled":true})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto server = add_server(c.edition, c.file);
    auto reply = patch(server, c.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(properties(server), c.expected);
  }
}

// A distance is saved as the number the game reads, so the dashboard shows
// what the file holds: the answer, the record, registry.json and
// server.properties hold the same number (Java 2 to 32 for both distances;
// Bedrock a view distance of at least 5 and a tick distance of 4 to 12).
TEST_F(SettingsRoutes, ADistanceIsSavedAsTheNumberTheGameReads) {
  struct Case {
    Edition edition;
    const char* member;
    const char* key;
    int given;
    int read;
  };
  std::vector<Case> cases;
  for (const auto& [given, read] : {std::pair{0, 2}, {1, 2}, {2, 2}, {32, 32}, {33, 32}, {100, 32}}) {
    cases.push_back({Edition::java, "view_distance", "view-distance", given, read});
    cases.push_back({Edition::java, "simulation_distance", "simulation-distance", given, read});
  }
  cases.push_back({Edition::bedrock, "simulation_distance", "tick-distance", 3, 4});
  cases.push_back({Edition::bedrock, "simulation_distance", "tick-distance", 13, 12});
  cases.push_back({Edition::bedrock, "view_distance", "view-distance", 3, 5});
  cases.push_back({Edition::bedrock, "view_distance", "view-distance", 100, 100});
  const auto java = add_server(Edition::java);
  const auto bedrock = add_server(Edition::bedrock);
  for (const auto& c : cases) {
    const auto& server = c.edition == Edition::java ? java : bedrock;
    SCOPED_TRACE(std::string(c.member) + " " + std::to_string(c.given) + (c.edition == Edition::java ? " (Java)" : " (Bedrock)"));
    auto reply = patch(server, "{\"" + std::string(c.member) + "\":" + std::to_string(c.given) + "}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body).at("config").at(c.member).to_number<int>(), c.read);
    EXPECT_EQ(json::parse(codec::write_compact(manager_run(manager().get(server.id))->config)).at(c.member).to_number<int>(),
              c.read);
    // registry.json is keyed by the server id at its top level.
    const auto registry = json::parse(read_text(temp_.path() / "servers" / "registry.json"));
    EXPECT_EQ(registry.at(server.id.to_string()).at("config").at(c.member).to_number<int>(), c.read);
    const std::string key = std::string(c.key) + "=" + std::to_string(c.read) + "\n";
    EXPECT_NE(properties(server)->find(key), std::string::npos) << *properties(server);
  }
}

TEST_F(SettingsRoutes, RunningServersGetTheConsoleCommandsAndTheRestartAdvice) {
  const auto java = add_server(Edition::java);
  auto console = start(java);
  (void)answered(java, console);  // past the start-up lines

  auto reply = patch(java, R"({"difficulty":"hard","private_mode":false,"ram_mb":2048})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto lines = answered(java, console);
  // The difficulty reaches the console as a command, and the whitelist is switched off there.
  EXPECT_TRUE(mentions(lines, "difficulty hard<--[HERE]"));
  EXPECT_TRUE(mentions(lines, "Whitelist is now turned off"));
  auto answer = json::parse(reply.body);
  EXPECT_EQ(answer.at("status"), "online");
  // The reply is the record of a server that is still online, now advising a restart because
  // ram_mb changed.
  EXPECT_EQ(answer.at("restart_recommended"), true);
  EXPECT_EQ(answer.at("restart_reason"), "RAM, CPU limit, or view/simulation distance changed.");

  // The stored value again is no change.
  manager_run(manager().dismiss_restart_advice(java.id));
  // ram_mb 2048 repeats the stored value and cpu_limit_percent 0 matches the unset limit, so no
  // advice is raised. view_distance 11 differs from the stored value, so advice is raised.
  EXPECT_EQ(json::parse(patch(java, R"({"ram_mb":2048,"cpu_limit_percent":0})").body).at("restart_recommended"), false);
  EXPECT_EQ(json::parse(patch(java, R"({"view_distance":11})").body).at("restart_recommended"), true);

  // A refused difficulty sends nothing.
  EXPECT_EQ(patch(java, R"({"difficulty":"easy\nop Steve"})").status, 400);
  EXPECT_TRUE(answered(java, console).empty());

  // The announcer follows changes of the flag only.
  for (const char* body : {R"({"lan_broadcast_enabled":true})", R"({"lan_broadcast_enabled":true})",
                           R"({"lan_broadcast_enabled":false})"}) {
    EXPECT_EQ(patch(java, body).status, 200);
  }
  // Two enabling patches in a row give a single start event, and the disabling one gives a single
  // stop. The start event names the server, while the stop event names its id.
  EXPECT_EQ(reachability_->events(), (std::vector<std::string>{"start Stand-in", "stop " + java.id.to_string()}));

  // Bedrock: the allow-list command, never a difficulty command.
  const auto bedrock = add_server(Edition::bedrock);
  auto bedrock_console = start(bedrock);
  (void)answered(bedrock, bedrock_console);
  ASSERT_EQ(patch(bedrock, R"({"private_mode":true,"difficulty":"hard"})").status, 200);
  lines = answered(bedrock, bedrock_console);
  EXPECT_TRUE(mentions(lines, "Unknown command: allowlist."));
  EXPECT_FALSE(mentions(lines, "difficulty"));
  // The difficulty is still written to server.properties; only no console command is sent for it.
  EXPECT_EQ(properties(bedrock),
            "server-port=0\nview-distance=10\ntick-distance=10\ndifficulty=hard\nallow-list=true\n");
}

TEST_F(SettingsRoutes, LanSwitchRewritesServerIp) {
  struct Case {
    const char* name;
    Edition edition;
    std::optional<std::string> file;
    bool enabled;
    int calls;
    int status;
    std::optional<std::string> expected;
  };
  const std::string bedrock_refusal =
      "Bedrock Dedicated Server has no LAN-only mode — it always listens on every interface";
  const std::vector<Case> cases = {
      {"switched off, the key moves", Edition::java, "motd=A\nserver-ip=\npvp=true\n", false, 1, 200,
       "motd=A\npvp=true\nserver-ip=127.0.0.1\n"},
      {"switched on, two lines become one", Edition::java,
       "server-ip=127.0.0.1\nmotd=A\nserver-ip=0.0.0.0\n # server-ip=x\nserver-ip =y\n", true, 2, 200,
       "motd=A\n # server-ip=x\nserver-ip =y\nserver-ip=\n"},
      {"missing file is created", Edition::java, std::nullopt, false, 2, 200, "server-ip=127.0.0.1\n"},
      {"Java with Geyser", Edition::javageyser, "a=b\r\n", false, 1, 200, "a=b\nserver-ip=127.0.0.1\n"},
      {"Bedrock is refused", Edition::bedrock, "server-ip=\n", false, 1, 400, "server-ip=\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto server = add_server(c.edition, c.file);
    testing::Reply reply;
    for (int i = 0; i < c.calls; ++i) reply = lan(server, c.enabled);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.status == 200 ? "" : bedrock_refusal);
    EXPECT_EQ(properties(server), c.expected);
    // lan_open follows the request when it succeeds. A refused request leaves it true, the value
    // each new server has in this fixture.
    EXPECT_EQ(manager_run(manager().get(server.id))->config.lan_open, c.status == 200 ? c.enabled : true);
  }

  // An unknown id answers 400 here, as the settings route does.
  auto unknown = call("POST", "/" + server::ServerId::random().to_string() + "/lan", R"({"enabled":true})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "no such server");

  // The registry is saved with the server, and then its folder is removed, so writing
  // server.properties fails. The switch reports that failure, and lan_open stays true both in the
  // manager and in registry.json.
  const auto gone = add_server(Edition::java, std::nullopt);
  ASSERT_TRUE(manager_run(manager().save_registry()));
  fs::remove_all(gone.dir);
  auto failed = lan(gone, false);
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, "the change was not saved: server.properties could not be written (No such file or directory)");
  EXPECT_TRUE(manager_run(manager().get(gone.id))->config.lan_open);
  // The file could not be staged, so nothing was committed.
  std::ifstream saved(temp_.path() / "servers" / "registry.json");
  const auto registry = json::parse(std::string(std::istreambuf_iterator<char>(saved), {}));
  EXPECT_EQ(registry.at(gone.id.to_string()).at("config").at("lan_open"), true);
}

// A directory named server.properties makes the write fail with the directory error text, and the
// directory is left in place.
TEST_F(SettingsRoutes, AServerPropertiesThatCannotBeReadIsLeftAsItWas) {
  // A folder in the file's place cannot be read whoever runs the test.
  const auto odd = add_server(Edition::java, std::nullopt);
  fs::create_directories(odd.dir / "server.properties" / "inside");
  auto refused = lan(odd, false);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "the change was not saved: server.properties could not be written (Is a directory)");
  EXPECT_TRUE(fs::exists(odd.dir / "server.properties" / "inside"));

  // File permissions do not stop root, so the rest cannot be checked when running as root.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files without read permission";
  const auto locked = add_server(Edition::java, "motd=A\nserver-ip=\n");
  // With no permissions the file can be neither read nor written. The permissions are restored
  // before the assertions so that properties() can read the file and the folder can be cleaned up.
  fs::permissions(locked.dir / "server.properties", fs::perms::none);
  auto lan_reply = lan(locked, false);
  auto settings_reply = patch(locked, R"({"difficulty":"hard"})");
  fs::permissions(locked.dir / "server.properties", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(lan_reply.status, 400);
  EXPECT_EQ(lan_reply.body, "the change was not saved: server.properties could not be written (Permission denied)");
  // The settings go back as the switch does; the file is kept.
  EXPECT_EQ(settings_reply.status, 400);
  EXPECT_EQ(settings_reply.body, lan_reply.body);
  EXPECT_EQ(properties(locked), "motd=A\nserver-ip=\n");
}

// The reply lists two methods, each with id, label, status and detail. An unknown id answers 404
// with a body, unlike the empty 404 of the server record route.
TEST_F(SettingsRoutes, NetworkCheck) {
  const auto server = add_server();
  auto known = call("POST", "/" + server.id.to_string() + "/network-check");
  EXPECT_EQ(known.status, 200);
  EXPECT_EQ(known.header("content-type"), "application/json");
  // The fixture's reachability finds no public address; a Java server has no relay.
  EXPECT_EQ(known.body,
            R"x({"methods":[{"id":"direct","label":"Direct Connect (IPv4)","status":"failed","detail":"Could not )x"
            R"x(determine this network's public IPv4 — every external lookup service was unreachable"},{"id":"relay",)x"
            R"x("label":"Tessary Relay","status":"unsupported","detail":"Java doesn't need this — Direct Connect above )x"
            R"x(already covers it"}]})x");
  auto unknown = call("POST", "/" + server::ServerId::random().to_string() + "/network-check");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "no such server");
}

}  // namespace
}  // namespace hq::web
