// Stored server records, known players and the join and leave upkeep.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_test_support.hpp"
#include "core/codec/codec.hpp"
#include "server/model/server_instance.hpp"

namespace hq::server {
namespace {

using codec::testing::Case;
using codec::testing::outcome;

// The six required ServerConfig members, embedded whole as the config member.
const std::string kConfig =
    R"({"name":"A","edition":"java","version":"1.21","loader":"paper","ram_mb":2048,"port":25565})";
// A fixed id so the read id's text can be compared.
const std::string kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The eight members a stored record must have.
std::string stored(const std::string& more = "") {
  // more goes just before the closing brace and must begin with a comma when not empty.
  return R"({"id":")" + kId + R"(","config":)" + kConfig +
         R"(,"status":"online","player_count":0,"max_players":20,"cpu_percent":0,"ram_used_mb":0,)"
         R"("created_at":"2024-05-01T18:03:07Z")" + more + "}";
}

TEST(ServerInstanceRead, RequiredMembersAloneAndWrittenBackWhole) {
  // Only the eight members are given, so every other member takes its empty value and dir stays
  // empty.
  const auto s = codec::read<ServerInstance>(stored());
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->id.to_string(), kId);
  EXPECT_EQ(s->status, ServerStatus::online);
  EXPECT_EQ(s->ping_ms, std::nullopt);
  EXPECT_TRUE(s->online_players.empty() && s->known_players.empty() && s->pending_join_requests.empty());
  EXPECT_FALSE(s->restart_recommended);
  EXPECT_TRUE(s->dir.empty());
  // Writing fills in every member, the config defaults included, writes cpu_percent as 0.0 because
  // it is a float, and leaves dir out entirely.
  EXPECT_EQ(codec::write_compact(*s),
            R"({"id":")" + kId + R"(","config":{"name":"A","edition":"java","version":"1.21","loader":"paper",)"
            R"("ram_mb":2048,"port":25565,"bedrock_port":null,"java_major":21,"view_distance":10,)"
            R"("simulation_distance":10,"cpu_limit_percent":null,"backup_enabled":true,"backup_interval_secs":300,)"
            R"("max_backups":10,"discord_webhook_url":null,"discord_player_count_updates":false,)"
            R"("crash_diagnostics_enabled":true,"auto_restart_on_crash":false,"lan_broadcast_enabled":false,)"
            R"("difficulty":"normal","private_mode":false,"lan_open":true,"force_relay":false},"status":"online",)"
            R"("player_count":0,"max_players":20,"cpu_percent":0.0,"ram_used_mb":0,"ping_ms":null,)"
            R"("upnp_external_address":null,"recommended_method":null,"online_players":[],"known_players":[],)"
            R"("pending_join_requests":[],"created_at":"2024-05-01T18:03:07Z","last_started_at":null,)"
            R"("restart_recommended":false,"restart_reason":null})");
}

TEST(ServerInstanceRead, StoredValues) {
  // dir given in the text still reads as empty, so it is neither read nor written; last_seen with
  // +02:00 comes back in UTC, and the space-separated utc form of last_started_at names the same
  // instant as created_at.
  const auto s = codec::read<ServerInstance>(stored(
      R"(,"dir":"C:/x","ping_ms":3,"known_players":[{"last_seen":"2024-05-01T20:03:07+02:00","name":"Alex"}],)"
      R"("last_started_at":"2024-05-01 18:03:07 utc","restart_recommended":true,"restart_reason":"mods changed")"));
  ASSERT_TRUE(s.ok()) << s.error().message;
  // ping_ms reads the integer 3 as a float.
  EXPECT_EQ(s->ping_ms, 3.0F);
  ASSERT_EQ(s->known_players.size(), 1u);
  EXPECT_EQ(s->known_players[0].last_seen.to_string(), "2024-05-01T18:03:07Z");
  EXPECT_EQ(s->last_started_at, s->created_at);
  EXPECT_EQ(s->restart_reason, "mods changed");
  EXPECT_TRUE(s->dir.empty());
}

TEST(ServerInstanceRead, Refusals) {
  std::string no_max = stored();
  // 17 is the length of "max_players":20 with its comma, so only that member goes.
  no_max.erase(no_max.find(R"("max_players":20,)"), 17);
  // The missing member is named at the closing brace; the appended second player_count is refused
  // at its key, so its -1 is never checked; keys match exactly, so Status and ID are skipped; the
  // id must be a UUID string.
  const std::vector<Case> cases = {
      {no_max, "missing field `max_players` at line 1 column 248"},
      {stored(R"(,"player_count":-1)"), "duplicate field `player_count` at line 1 column 279"},
      {R"({"player_count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 18"},
      {stored(R"(,"Status":"x")"), "ok"},
      {R"({"ID":")" + kId + R"("})", "missing field `id` at line 1 column 45"},
      {R"({"status":"paused"})",
       "unknown variant `paused`, expected one of `offline`, `starting`, `online`, `stopping`, `restarting`, "
       "`errored` at line 1 column 18"},
      {R"({"cpu_percent":"1"})", "invalid type: string \"1\", expected f32 at line 1 column 18"},
      {R"({"known_players":[{"name":"a"}]})", "missing field `last_seen` at line 1 column 30"},
      {R"({"id":5})", "invalid type: integer `5`, expected a formatted UUID string at line 1 column 7"},
      {R"({"id":"nope"})", "UUID parsing failed: invalid character: found `n` at 1 at line 1 column 12"},
      {"[]", "invalid length 0, expected struct ServerInstance with 17 elements at line 1 column 2"},
      {"7", "invalid type: integer `7`, expected struct ServerInstance at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<ServerInstance>(c.input), c.expected) << c.input;
}

TEST(ServerInstanceRead, ArrayForm) {
  // seven holds the first seven members positionally, from id to ram_used_mb; defaults adds the
  // next six, up to pending_join_requests.
  const std::string seven = "\"" + kId + "\"," + kConfig + R"(,"offline",0,20,1.5,0)";
  const std::string defaults = R"(,null,null,null,[],[],[])";
  const std::vector<Case> cases = {
      {"[\"" + kId + "\"," + kConfig + R"(,"offline"])",
       "invalid length 3, expected struct ServerInstance with 17 elements at line 1 column 141"},
      {"[" + seven + "]", "invalid length 13, expected struct ServerInstance with 17 elements at line 1 column 152"},
      {"[" + seven + defaults + "]", "invalid length 13, expected struct ServerInstance with 17 elements at line 1 column 176"},
      {"[" + seven + defaults + R"(,"2024-05-01T18:03:07Z"])", "ok"},
      {"[" + seven + defaults + R"(,"2024-05-01T18:03:07Z",null,false,null])", "ok"},
      {"[" + seven + defaults + R"(,"2024-05-01T18:03:07Z",null,false,null,1])",
       "trailing characters at line 1 column 216"},
  };
  // The array is accepted once created_at, the fourteenth value, is present; the last three
  // members may then be left off, and an eighteenth value is trailing characters.
  for (const auto& c : cases) EXPECT_EQ(outcome<ServerInstance>(c.input), c.expected) << c.input;
  // Position five, counting from zero, carries cpu_percent, read as 1.5.
  EXPECT_EQ(codec::read<ServerInstance>("[" + seven + defaults + R"(,"2024-05-01T18:03:07Z"])")->cpu_percent, 1.5F);
}

TEST(KnownPlayerRead, BothForms) {
  // A KnownPlayer is its name then last_seen, in either form; a date without a time fails as
  // premature end of input.
  const std::vector<Case> cases = {
      {R"({"name":"Steve","last_seen":"2024-05-01T18:03:07Z"})", "ok"},
      {R"(["Steve","2024-05-01T18:03:07Z"])", "ok"},
      {"[]", "invalid length 0, expected struct KnownPlayer with 2 elements at line 1 column 2"},
      {R"(["Steve"])", "invalid length 1, expected struct KnownPlayer with 2 elements at line 1 column 9"},
      {R"({"name":"Steve"})", "missing field `last_seen` at line 1 column 16"},
      {R"({"name":"Steve","last_seen":"2024-05-01"})", "premature end of input at line 1 column 40"},
      {R"("Steve")", "invalid type: string \"Steve\", expected struct KnownPlayer at line 1 column 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<KnownPlayer>(c.input), c.expected) << c.input;
}

TEST(ServerInstanceMake, NewServerRecord) {
  // make keeps the given id, config and directory, starts the server offline with 20 player slots
  // and none online, stamps created_at no earlier than the call, and leaves it never started.
  const auto id = ServerId::random();
  const auto before = codec::Timestamp::now();
  ServerConfig config;
  config.name = "New";
  const auto s = ServerInstance::make(id, config, "/data/servers/" + id.to_string());
  EXPECT_EQ(s.id, id);
  EXPECT_EQ(s.config, config);
  EXPECT_EQ(s.status, ServerStatus::offline);
  EXPECT_EQ(s.max_players, 20u);
  EXPECT_EQ(s.player_count, 0u);
  EXPECT_EQ(s.dir, "/data/servers/" + id.to_string());
  EXPECT_GE(s.created_at, before);
  EXPECT_EQ(s.last_started_at, std::nullopt);
  EXPECT_FALSE(s.restart_recommended);
}

TEST(ServerInstancePlayers, JoinAndLeaveUpkeep) {
  ServerInstance s;
  // Timestamps at 100, 200 and 300 seconds past the clock's epoch, so their order is plain.
  const codec::Timestamp t1(codec::Timestamp::TimePoint(std::chrono::seconds(100)));
  const codec::Timestamp t2(codec::Timestamp::TimePoint(std::chrono::seconds(200)));
  const codec::Timestamp t3(codec::Timestamp::TimePoint(std::chrono::seconds(300)));

  s.record_join("Steve", t1);
  // A second join under the same name adds no online entry but moves last_seen to the later time.
  s.record_join("Steve", t2);
  EXPECT_EQ(s.online_players, std::vector<std::string>{"Steve"});
  EXPECT_EQ(s.player_count, 1u);
  EXPECT_EQ(s.known_players, (std::vector<KnownPlayer>{{"Steve", t2}}));

  s.record_join("steve", t2);  // another name: case matters
  EXPECT_EQ(s.player_count, 2u);

  // Leaving removes the name from online_players, sets the count to that list's size and moves
  // last_seen to the leave time; the other spelling keeps its join time.
  s.record_leave("Steve", t3);
  EXPECT_EQ(s.online_players, std::vector<std::string>{"steve"});
  EXPECT_EQ(s.player_count, 1u);
  EXPECT_EQ(s.known_players, (std::vector<KnownPlayer>{{"Steve", t3}, {"steve", t2}}));

  s.record_leave("Herobrine", t3);  // never joined: only the count is set
  EXPECT_EQ(s.known_players.size(), 2u);
  // The count is rebuilt from online_players rather than lowered by one: 7 becomes 1, the one name
  // still online.
  s.player_count = 7;
  s.record_leave("Herobrine", t3);
  EXPECT_EQ(s.player_count, 1u);
}

}  // namespace
}  // namespace hq::server
