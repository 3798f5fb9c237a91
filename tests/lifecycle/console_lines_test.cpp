// Console lines of real Java and Bedrock servers and what they say about players.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "server/players/console_lines.hpp"
#include "server/players/player_tracking.hpp"

namespace hq::server::players {
namespace {

using Kind = LineEvent::Kind;

// One row of the classification table. The label only appears in failure messages, the edition
// picks which console grammar applies, and the expected event is either a kind with a name or
// nullopt when the line must be ignored.
struct LineCase {
  std::string_view what;
  // The edition matters because the same text can match under one edition and fail under another.
  // The "bds line on a java server" and "java line on bedrock" rows expect nothing for lines that
  // would match under the other edition.
  Edition edition;
  std::string_view line;
  // nullopt means the classifier must report no event at all, not an event with an empty name.
  std::optional<LineEvent> expected;
};

// The rows mark the edges of the rules. "Abcdefghijklmn_1" is 16 characters and matches, while
// adding "2" makes 17 and gives nothing. On Bedrock, "Big Red Fox 2024" counts its spaces toward
// the same 16, so "Big Red Fox 20245" fails. Chat, say, emote and command-log lines still contain
// the joined or left wording, so the match has to depend on what precedes the name. The "text
// after the message" row shows it also depends on nothing following the message.
const LineCase kLines[] = {
    // Java joins and leaves in the prefixes of each server family.
    {"vanilla join", Edition::java, "[04:32:13] [Server thread/INFO]: gammelgamer joined the game",
     LineEvent{Kind::join, "gammelgamer"}},
    {"vanilla leave", Edition::java, "[04:40:02] [Server thread/INFO]: gammelgamer left the game",
     LineEvent{Kind::leave, "gammelgamer"}},
    {"paper leave with full stop", Edition::java, "[10:06:47 INFO]: GamePlayer_TV left the game.",
     LineEvent{Kind::leave, "GamePlayer_TV"}},
    {"paper join on geyser", Edition::javageyser, "[10:50:08 INFO]: Aaron2550 joined the game",
     LineEvent{Kind::join, "Aaron2550"}},
    {"forge logger group", Edition::java,
     "[12Jan2024 12:34:56.789] [Server thread/INFO] [net.minecraft.server.MinecraftServer/]: Steve joined the game",
     LineEvent{Kind::join, "Steve"}},
    {"fabric console", Edition::java, "[19:19:07] [Server thread/INFO] (Minecraft) Steve left the game",
     LineEvent{Kind::leave, "Steve"}},
    {"renamed player", Edition::java, "[12:00:00] [Server thread/INFO]: Steve (formerly known as Bob) joined the game",
     LineEvent{Kind::join, "Steve"}},
    {"carriage return", Edition::java, "[12:00:00] [Server thread/INFO]: Steve joined the game\r",
     LineEvent{Kind::join, "Steve"}},
    {"ansi colours", Edition::java, "\x1B[0;33;22m[10:06:47 INFO]: \x1B[0;33;1mSteve joined the game\x1B[m",
     LineEvent{Kind::join, "Steve"}},
    {"section colour codes", Edition::java, "[10:06:47 INFO]: \xC2\xA7" "eSteve left the game\xC2\xA7r",
     LineEvent{Kind::leave, "Steve"}},
    {"case kept", Edition::java, "[12:00:00] [Server thread/INFO]: steve left the game", LineEvent{Kind::leave, "steve"}},
    {"16 characters", Edition::java, "[12:00:00] [Server thread/INFO]: Abcdefghijklmn_1 joined the game",
     LineEvent{Kind::join, "Abcdefghijklmn_1"}},

    // Text a player can produce never counts.
    {"chat imitating a join", Edition::java, "[12:00:00] [Server thread/INFO]: <Steve> Alex joined the game", std::nullopt},
    {"secure-chat marker", Edition::java, "[12:00:00] [Server thread/INFO]: [Not Secure] <Steve> Alex left the game",
     std::nullopt},
    {"paper chat", Edition::java, "[12:00:00 INFO]: <Steve> Alex joined the game", std::nullopt},
    {"say", Edition::java, "[12:00:00] [Server thread/INFO]: [Steve] Alex joined the game", std::nullopt},
    {"emote", Edition::java, "[12:00:00] [Server thread/INFO]: * Steve joined the game", std::nullopt},
    {"command log", Edition::java, "[12:00:00 INFO]: Steve issued server command: /msg Alex joined the game",
     std::nullopt},
    {"chat imitating a refusal", Edition::java,
     "[12:00:00 INFO]: <Steve> Disconnecting Alex (/1.2.3.4:5): You are not whitelisted on this server!", std::nullopt},
    {"chat naming a bedrock join", Edition::javageyser, "[12:00:00 INFO]: <Steve> Player connected: Alex, xuid: 1",
     std::nullopt},
    {"no prefix", Edition::java, "Steve joined the game", std::nullopt},
    {"warning level", Edition::java, "[12:00:00] [Server thread/WARN]: Steve joined the game", std::nullopt},
    {"text after the message", Edition::java, "[12:00:00] [Server thread/INFO]: Steve joined the game to grief",
     std::nullopt},

    // Names outside the player-name rule.
    {"two spaces before joined", Edition::java, "[12:00:00] [Server thread/INFO]: Steve  joined the game", std::nullopt},
    {"17 characters", Edition::java, "[12:00:00] [Server thread/INFO]: Abcdefghijklmn_12 joined the game", std::nullopt},
    {"hyphen", Edition::java, "[12:00:00] [Server thread/INFO]: Ste-ve joined the game", std::nullopt},
    {"floodgate dot", Edition::javageyser, "[12:00:00 INFO]: .Steve joined the game", std::nullopt},
    {"non-ASCII letter", Edition::java, "[12:00:00] [Server thread/INFO]: St\xC3\xA9ve joined the game", std::nullopt},

    // Bedrock Dedicated Server.
    {"bds join", Edition::bedrock, "[2019-11-17 10:42:08 INFO] Player connected: foxynotail, xuid: 2535421815690915",
     LineEvent{Kind::join, "foxynotail"}},
    {"bds old prefix", Edition::bedrock, "[INFO] Player disconnected: Sirherobrine, xuid: 2535413418839840",
     LineEvent{Kind::leave, "Sirherobrine"}},
    {"bds pfid", Edition::bedrock,
     "[2024-02-01 18:03:07:123 INFO] Player disconnected: Steve, xuid: 2535413418839840, pfid: c31902da495f4549",
     LineEvent{Kind::leave, "Steve"}},
    {"bds name alone", Edition::bedrock, "[2022-07-17 02:32:53:104 INFO] Player connected: Alex",
     LineEvent{Kind::join, "Alex"}},
    {"bds spaces trimmed", Edition::bedrock, "[INFO] Player connected:   Alex \t, xuid: 1", LineEvent{Kind::join, "Alex"}},
    // Gamertags may hold spaces; the whole gamertag counts.
    {"bds gamertag with a space", Edition::bedrock, "[2024-03-09 20:14:51:017 INFO] Player connected: nod dd, xuid:",
     LineEvent{Kind::join, "nod dd"}},
    {"bds spaced gamertag leaves", Edition::bedrock,
     "[2024-03-09 20:31:02:448 INFO] Player disconnected: nod dd, xuid: 2535413418839840, pfid: c31902da495f4549",
     LineEvent{Kind::leave, "nod dd"}},
    {"bds 16-character gamertag", Edition::bedrock, "[INFO] Player connected: Big Red Fox 2024, xuid: 1",
     LineEvent{Kind::join, "Big Red Fox 2024"}},
    {"bds 17-character gamertag", Edition::bedrock, "[INFO] Player connected: Big Red Fox 20245, xuid: 1",
     std::nullopt},
    {"bds tab in a gamertag", Edition::bedrock, "[INFO] Player connected: nod\tdd, xuid: 1", std::nullopt},
    {"bds say naming a gamertag", Edition::bedrock, "[2024-03-09 20:15:00:000 INFO] [Server] Player connected: nod dd, xuid: 1",
     std::nullopt},
    {"spaced name on java", Edition::java, "[12:00:00] [Server thread/INFO]: nod dd joined the game", std::nullopt},
    {"bds spawn line", Edition::bedrock, "[INFO] Player Spawned: Steve xuid: ", std::nullopt},
    {"bds line on a java server", Edition::java, "[INFO] Player connected: Alex, xuid: 1", std::nullopt},
    {"java line on bedrock", Edition::bedrock, "[12:00:00] [Server thread/INFO]: Steve joined the game", std::nullopt},

    // Logins refused by the allow list.
    {"paper refusal", Edition::java,
     "[10:00:00 INFO]: Disconnecting Steve (/127.0.0.1:50442): You are not whitelisted on this server!",
     LineEvent{Kind::refused, "Steve"}},
    {"refusal in other case", Edition::javageyser,
     "[10:00:00 INFO]: Disconnecting Steve (/127.0.0.1:50442): Not on the WhiteList", LineEvent{Kind::refused, "Steve"}},
    {"vanilla disconnecting says white-listed", Edition::java,
     "[10:00:00] [Server thread/INFO]: Disconnecting Steve (/127.0.0.1:50442): You are not white-listed on this server!",
     LineEvent{Kind::refused, "Steve"}},
    {"vanilla 1.14 game profile", Edition::java,
     "[04:34:25] [Server thread/INFO]: Disconnecting com.mojang.authlib.GameProfile@3557a2f2[id=ca5bfccc-f243-45e0-b53e-"
     "ad2096062435,name=Cornelius_Y,properties={textures=[com.mojang.authlib.properties.Property@68c9705c]},legacy=false] "
     "(/*ip*:50442): You are not white-listed on this server!",
     LineEvent{Kind::refused, "Cornelius_Y"}},
    {"vanilla 1.14 game profile lost connection", Edition::java,
     "[04:34:25] [Server thread/INFO]: com.mojang.authlib.GameProfile@3557a2f2[id=ca5bfccc-f243-45e0-b53e-ad2096062435,"
     "name=Cornelius_Y,properties={textures=[com.mojang.authlib.properties.Property@68c9705c]},legacy=false] "
     "(/*ip*:50442) lost connection: You are not white-listed on this server!",
     LineEvent{Kind::refused, "Cornelius_Y"}},
    {"vanilla lost connection with address", Edition::java,
     "[10:00:00] [Server thread/INFO]: Steve (/127.0.0.1:50442) lost connection: You are not white-listed on this server!",
     LineEvent{Kind::refused, "Steve"}},
    {"vanilla lost connection, address hidden", Edition::java,
     "[10:00:00] [Server thread/INFO]: Scratch2033YT (IP HIDDEN) lost connection: You are not white-listed on this server!",
     LineEvent{Kind::refused, "Scratch2033YT"}},
    {"vanilla lost connection without address", Edition::java,
     "[10:00:00] [Server thread/INFO]: Steve lost connection: You are not white-listed on this server!",
     LineEvent{Kind::refused, "Steve"}},
    {"forge lost connection", Edition::java,
     "[10:00:00] [Server thread/INFO] [minecraft/ServerGamePacketListenerImpl]: Steve lost connection: You are not "
     "white-listed on this server!",
     LineEvent{Kind::refused, "Steve"}},
    {"lost connection for another reason", Edition::java,
     "[10:00:00] [Server thread/INFO]: Steve (/127.0.0.1:50442) lost connection: Disconnected", std::nullopt},
    {"lost connection without a prefix", Edition::java,
     "Scratch2033YT (IP HIDDEN) lost connection: You are not white-listed on this server!", std::nullopt},
    {"chat quoting a lost connection", Edition::java,
     "[10:00:00] [Server thread/INFO]: <Alex> Steve lost connection: You are not white-listed on this server!",
     std::nullopt},
    {"chat quoting a refusal", Edition::java,
     "[10:00:00 INFO]: <Alex> Disconnecting Steve (/127.0.0.1:1): You are not whitelisted on this server!", std::nullopt},
    {"say quoting a lost connection", Edition::java,
     "[10:00:00] [Server thread/INFO]: [Server] Steve lost connection: You are not white-listed on this server!",
     std::nullopt},
    {"game profile without a name", Edition::java,
     "[04:34:25] [Server thread/INFO]: Disconnecting com.mojang.authlib.GameProfile@3557a2f2[id=ca5bfccc,legacy=false] "
     "(/*ip*:50442): You are not white-listed on this server!",
     std::nullopt},
    {"unclosed parenthesis", Edition::java,
     "[10:00:00] [Server thread/INFO]: Steve (/127.0.0.1:50442 lost connection: You are not white-listed on this server!",
     std::nullopt},
    {"parenthesis first", Edition::java, "[10:00:00 INFO]: Disconnecting (/127.0.0.1:5): You are not whitelisted",
     std::nullopt},
    {"other reason", Edition::java, "[10:00:00 INFO]: Disconnecting Steve (/127.0.0.1:5): Timed out", std::nullopt},
    {"word only in the name", Edition::java, "[10:00:00 INFO]: Disconnecting whitelist_fan (/127.0.0.1:5): Timed out",
     std::nullopt},
    {"refusal on bedrock", Edition::bedrock, "[INFO] Disconnecting Steve (/1.2.3.4:5): You are not whitelisted",
     std::nullopt},

    {"other line", Edition::java, "[10:00:00] [Server thread/INFO]: Done (1.423s)! For help, type \"help\"", std::nullopt},
};

// Every row is checked with EXPECT rather than ASSERT, so one bad row reports its label and raw
// line without hiding the rows after it.
TEST(ConsoleLines, ClassifiesServerLinesOnly) {
  for (const auto& c : kLines) {
    // Comparing the two optionals checks presence, kind and name together. A LineEvent where
    // nullopt is expected fails, and so does a join where a leave is expected.
    EXPECT_EQ(classify_console_line(c.edition, c.line), c.expected) << c.what << ": " << c.line;
  }
}

// Builds a bare instance named "Survival". That name reappears in the expected player-count
// notice, so changing it here means changing that test too. Every other field keeps
// ServerInstance's defaults.
ServerInstance fresh_server(bool private_mode = false) {
  ServerInstance instance;
  instance.config.name = "Survival";
  instance.config.private_mode = private_mode;
  return instance;
}

// Turns a whole number of seconds after the clock's epoch into a Timestamp. This makes at(1) and
// at(2) distinct, exactly comparable values for checking last_seen.
codec::Timestamp at(int seconds) { return codec::Timestamp(codec::Timestamp::TimePoint(std::chrono::seconds(seconds))); }

// Steve's join in the vanilla prefix. kLeave below uses the same prefix and exact name, so the
// pair can open and then close one online entry.
constexpr std::string_view kJoin = "[04:32:13] [Server thread/INFO]: Steve joined the game";
constexpr std::string_view kLeave = "[04:40:02] [Server thread/INFO]: Steve left the game";
// A Paper-style allow-list refusal, using the "whitelisted" spelling and a bracketed address after
// the name.
constexpr std::string_view kRefused =
    "[10:00:00 INFO]: Disconnecting Steve (/127.0.0.1:50442): You are not whitelisted on this server!";

// Traces one player through join, repeated join, wrong-case leave, real leave and an unknown
// leave, checking the online list, count, known players and last_seen after each step.
TEST(PlayerTracking, JoinAndLeaveKeepTheRecordAndAskForASave) {
  auto server = fresh_server();
  EXPECT_TRUE(apply_console_line(server, Edition::java, kJoin, at(1)).save_registry);
  // A second join of a player already online still asks for a save, because last_seen moves from
  // at(1) to at(2). The checks below show it adds neither a second online entry nor a second known
  // player.
  EXPECT_TRUE(apply_console_line(server, Edition::java, kJoin, at(2)).save_registry);  // the same join twice
  EXPECT_EQ(server.online_players, std::vector<std::string>{"Steve"});
  EXPECT_EQ(server.player_count, 1U);
  ASSERT_EQ(server.known_players.size(), 1U);
  EXPECT_EQ(server.known_players[0].last_seen, at(2));

  // A leave for "steve" does not match the online "Steve", so that entry stays. The return value
  // is deliberately not checked here.
  apply_console_line(server, Edition::java, "[04:40:02] [Server thread/INFO]: steve left the game", at(3));
  EXPECT_EQ(server.online_players, std::vector<std::string>{"Steve"});  // names compare exactly

  // The exact-name leave removes Steve and drops the count to zero. It still asks for a save
  // because last_seen becomes at(4). No notice comes back since fresh_server set no webhook.
  const auto effect = apply_console_line(server, Edition::java, kLeave, at(4));
  EXPECT_TRUE(effect.save_registry);
  EXPECT_FALSE(effect.notice);
  EXPECT_TRUE(server.online_players.empty());
  EXPECT_EQ(server.player_count, 0U);
  EXPECT_EQ(server.known_players[0].last_seen, at(4));

  // "Ghost" was never seen. The leave must neither create a record nor touch Steve's, so there is
  // still exactly one known player.
  apply_console_line(server, Edition::java, "[04:40:02] [Server thread/INFO]: Ghost left the game", at(5));
  EXPECT_EQ(server.known_players.size(), 1U);  // a leave never adds a known player
}

// A player-count notice needs both a webhook URL and the updates setting. The three rows cover
// both set, no webhook, and setting off. Only the first expects a notice.
TEST(PlayerTracking, PlayerCountNoticeNeedsWebhookAndSetting) {
  struct Case {
    std::optional<std::string> webhook;
    bool updates;
    bool notice;
  };
  // The URL is only ever copied into the notice; nothing is sent to it in this test.
  for (const auto& c : {Case{"https://discord.example/hook", true, true}, Case{std::nullopt, true, false},
                        Case{"https://discord.example/hook", false, false}}) {
    auto server = fresh_server();
    server.config.discord_webhook_url = c.webhook;
    server.config.discord_player_count_updates = c.updates;
    // max_players becomes the notice's last field. With one player online after the join, the
    // expected notice carries 1 and 12.
    server.max_players = 12;
    // Called without a timestamp, so the default argument of apply_console_line applies.
    const auto effect = apply_console_line(server, Edition::java, kJoin);
    // ASSERT ends the iteration when presence differs, so *effect.notice below is only read when a
    // notice exists.
    ASSERT_EQ(effect.notice.has_value(), c.notice);
    if (c.notice) {
      // The notice carries the webhook, the configured server name, the online count and the
      // maximum, in that order.
      EXPECT_EQ(*effect.notice, (PlayerCountNotice{*c.webhook, "Survival", 1, 12}));
    }
  }
}

// In private mode a refused login is queued as a join request instead of putting the player
// online. The same refusal arriving three times must still leave exactly one request.
TEST(PlayerTracking, RefusedLoginsBecomeJoinRequestsOnlyWhenPrivate) {
  auto server = fresh_server(true);
  // Each refusal returns an empty Effect, meaning no registry save and no notice, even though the
  // request list changes.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(apply_console_line(server, Edition::java, kRefused), Effect{});
  EXPECT_EQ(server.pending_join_requests, std::vector<std::string>{"Steve"});
  EXPECT_TRUE(server.online_players.empty());

  // An open server treats the same refusal line as having nothing to act on, so no request is
  // queued.
  auto open = fresh_server(false);
  apply_console_line(open, Edition::java, kRefused);
  EXPECT_TRUE(open.pending_join_requests.empty());
}

// What each kind of server prints when the allow list turns a player away.
TEST(PlayerTracking, EachServersRefusalBecomesOneJoinRequest) {
  // For each server family, the lines it prints for a single refused login. Paper and vanilla 1.14
  // print both a Disconnecting line and a lost-connection line for the same player. Since one
  // request is expected, the second line must not add a duplicate.
  struct Case {
    const char* server;
    std::vector<std::string_view> lines;
    std::string name;
  };
  // Paper's lost-connection line spells "whitelisted" while vanilla's says "white-listed", so both
  // spellings are exercised within one server's pair of lines. The vanilla 1.14 lines name the
  // player only inside the GameProfile dump as name=Cornelius_Y.
  const std::vector<Case> cases = {
      {"paper", {kRefused, "[10:00:00 INFO]: Steve (/127.0.0.1:50442) lost connection: You are not whitelisted on this server!"},
       "Steve"},
      {"vanilla 1.14",
       {"[04:34:25] [Server thread/INFO]: Disconnecting com.mojang.authlib.GameProfile@3557a2f2[id=ca5bfccc,name=Cornelius_Y,"
        "properties={},legacy=false] (/*ip*:50442): You are not white-listed on this server!",
        "[04:34:25] [Server thread/INFO]: com.mojang.authlib.GameProfile@3557a2f2[id=ca5bfccc,name=Cornelius_Y,"
        "properties={},legacy=false] (/*ip*:50442) lost connection: You are not white-listed on this server!"},
       "Cornelius_Y"},
      {"vanilla",
       {"[10:00:00] [Server thread/INFO]: Alex (/127.0.0.1:50442) lost connection: You are not white-listed on this server!"},
       "Alex"},
      {"fabric", {"[10:00:00] [Server thread/INFO] (Minecraft) Alex lost connection: You are not white-listed on this server!"},
       "Alex"},
  };
  // Each family gets its own private server, so requests never carry over between cases.
  for (const auto& c : cases) {
    auto server = fresh_server(true);
    // Effects are ignored here; only the resulting request list is compared.
    for (const auto line : c.lines) apply_console_line(server, Edition::java, line);
    EXPECT_EQ(server.pending_join_requests, std::vector<std::string>{c.name}) << c.server;
  }
}

// A chat line that imitates a join must change no part of the server and return an empty Effect.
TEST(PlayerTracking, OtherLinesChangeNothing) {
  auto server = fresh_server(true);
  // A full copy taken before the call. Comparing whole instances catches a change to any field,
  // not just the player lists.
  const auto before = server;
  EXPECT_EQ(apply_console_line(server, Edition::java, "[12:00:00] [Server thread/INFO]: <Steve> Alex joined the game"),
            Effect{});
  EXPECT_EQ(server, before);
}

}  // namespace
}  // namespace hq::server::players
