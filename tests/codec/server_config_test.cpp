// ServerConfig, its enumerations, ServerConfigPatch and the request bodies.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_test_support.hpp"
#include "core/codec/codec.hpp"
#include "server/model/request_bodies.hpp"
#include "server/model/server_config.hpp"

namespace hq::server {
namespace {

using codec::ReadOptions;
using codec::testing::Case;
using codec::testing::outcome;

// The six members ServerConfig cannot do without, kept without braces so tests can append more
// members.
constexpr const char* kRequired = R"("name":"A","edition":"java","version":"1.21","loader":"paper","ram_mb":2048,"port":25565)";

// more goes just before the closing brace, so it must begin with a comma when not empty.
std::string with_required(const std::string& more) { return std::string("{") + kRequired + more + "}"; }

// The value those six members give when every other member takes its default; reads of the six
// alone are compared against it.
ServerConfig required_only() {
  ServerConfig c;
  c.name = "A";
  c.edition = Edition::java;
  c.version = "1.21";
  c.loader = Loader::paper;
  c.ram_mb = 2048;
  c.port = 25565;
  return c;
}

TEST(ServerConfigRead, RequiredMembersAloneTakeEveryDefault) {
  // With only the six members present, every other member takes its default as checked below:
  // java_major 21, both distances 10, backups on every 300 seconds keeping 10, difficulty normal,
  // lan_open true, the rest empty or false.
  const auto c = codec::read<ServerConfig>(with_required(""));
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(*c, required_only());
  EXPECT_EQ(c->bedrock_port, std::nullopt);
  EXPECT_EQ(c->java_major, 21u);
  EXPECT_EQ(c->view_distance, 10);
  EXPECT_EQ(c->simulation_distance, 10);
  EXPECT_EQ(c->cpu_limit_percent, std::nullopt);
  EXPECT_TRUE(c->backup_enabled);
  EXPECT_EQ(c->backup_interval_secs, 300u);
  EXPECT_EQ(c->max_backups, 10u);
  EXPECT_EQ(c->discord_webhook_url, std::nullopt);
  EXPECT_FALSE(c->discord_player_count_updates);
  EXPECT_TRUE(c->crash_diagnostics_enabled);
  EXPECT_FALSE(c->auto_restart_on_crash);
  EXPECT_FALSE(c->lan_broadcast_enabled);
  EXPECT_EQ(c->difficulty, "normal");
  EXPECT_FALSE(c->private_mode);
  EXPECT_TRUE(c->lan_open);
  EXPECT_FALSE(c->force_relay);

  // The same six values as an array, in either member order of the object.
  EXPECT_EQ(*codec::read<ServerConfig>(R"(["A","java","1.21","paper",2048,25565])"), required_only());
  EXPECT_EQ(*codec::read<ServerConfig>(R"({"port":25565,"ram_mb":2048,"loader":"paper","version":"1.21","edition":"java","name":"A"})"),
            required_only());
}

TEST(ServerConfigRead, Values) {
  // Unknown members are skipped whatever they hold and names match exactly, so Name is skipped and
  // name keeps A; null leaves bedrock_port empty, and 250 for cpu_limit_percent and zero for the
  // backup members are accepted as they are.
  const auto c = codec::read<ServerConfig>(with_required(
      R"(,"bedrock_port":null,"cpu_limit_percent":250,"max_backups":0,"backup_interval_secs":0,)"
      R"("difficulty":"","extra":{"x":[1,{"y":null}]},"Name":"ignored","edition2":1)"));
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(c->bedrock_port, std::nullopt);
  EXPECT_EQ(c->cpu_limit_percent, 250);
  EXPECT_EQ(c->max_backups, 0u);
  EXPECT_EQ(c->backup_interval_secs, 0u);
  EXPECT_EQ(c->difficulty, "");
  EXPECT_EQ(c->name, "A");

  // An enumerator may also be written as an object whose only key is its text and whose value is
  // null, whitespace allowed; 65535 is the largest port a u16 takes.
  const auto geyser = codec::read<ServerConfig>(
      R"({"name":"B","edition":{"bedrock":null},"version":"1.21","loader":{ "fabric" : null },"ram_mb":1,"port":65535,"bedrock_port":19132})");
  ASSERT_TRUE(geyser.ok()) << geyser.error().message;
  EXPECT_EQ(geyser->edition, Edition::bedrock);
  EXPECT_EQ(geyser->loader, Loader::fabric);
  EXPECT_EQ(geyser->port, 65535);
  EXPECT_EQ(geyser->bedrock_port, 19132);
}

TEST(ServerConfigRead, Failures) {
  const std::vector<Case> cases = {
      {"{}", "missing field `name` at line 1 column 2"},
      {R"({"port":1})", "missing field `name` at line 1 column 10"},
      {R"({"port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 13"},
      {R"({"port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 13"},
      {R"({"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {R"({"port":"25565"})", "invalid type: string \"25565\", expected u16 at line 1 column 15"},
      {R"({"ram_mb":1024.0})", "invalid type: floating point `1024.0`, expected u32 at line 1 column 16"},
      {R"({"view_distance":256})", "invalid value: integer `256`, expected u8 at line 1 column 20"},
      {R"({"view_distance":null})", "invalid type: null, expected u8 at line 1 column 21"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"backup_enabled":1})", "invalid type: integer `1`, expected a boolean at line 1 column 19"},
      {R"({"edition":"Java"})", "unknown variant `Java`, expected one of `java`, `bedrock`, `javageyser` at line 1 column 17"},
      {R"({"loader":"quilt"})",
       "unknown variant `quilt`, expected one of `vanilla`, `paper`, `fabric`, `forge` at line 1 column 17"},
      {R"({"edition":1})", "expected value at line 1 column 12"},
      {R"({"edition":null})", "expected value at line 1 column 12"},
      {R"({"edition":{"java":1}})", "invalid type: integer `1`, expected unit at line 1 column 20"},
      {R"({"edition":{"java":null,"bedrock":null}})", "expected value at line 1 column 23"},
      {R"({"name":"a","name":"a"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a", "name" : "a"})", "duplicate field `name` at line 1 column 20"},
      {"{\"Name\":\"a\"," + std::string(kRequired).substr(11) + "}", "missing field `name` at line 1 column 90"},
      {R"("x")", "invalid type: string \"x\", expected struct ServerConfig at line 1 column 3"},
      {"5", "invalid type: integer `5`, expected struct ServerConfig at line 1 column 1"},
      {"null", "invalid type: null, expected struct ServerConfig at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct ServerConfig at line 1 column 4"},
      {"{\n  \"name\": \"a\",\n  \"port\": 70000\n}", "invalid value: integer `70000`, expected u16 at line 3 column 15"},
  };
  // An enumerator given as a number or null fails as expected value, and a tagged object needs
  // null as its value and a single key; a duplicate is caught at its key, two bytes later when
  // spaces surround it; substr(11) drops the 11 bytes of the name member, so only Name remains and
  // name is missing at byte 90.
  for (const auto& c : cases) EXPECT_EQ(outcome<ServerConfig>(c.input), c.expected) << c.input;
}

TEST(ServerConfigRead, ArrayForm) {
  // six is the required part; all adds the other seventeen members in declaration order, 23 values
  // in all.
  const std::string six = R"("A","java","1.21","paper",2048,25565)";
  const std::string all = six + R"(,null,17,12,8,null,true,600,5,"https://h/x",true,false,true,true,"hard",true,false,true)";
  const std::vector<Case> cases = {
      {"[]", "invalid length 0, expected struct ServerConfig with 23 elements at line 1 column 2"},
      {R"(["A","java","1.21","paper",2048])", "invalid length 5, expected struct ServerConfig with 23 elements at line 1 column 32"},
      {"[" + six + ",null,17]", "ok"},
      {"[" + all + "]", "ok"},
      {"[" + all + ",1]", "trailing characters at line 1 column 126"},
      {"[" + all + ",]", "trailing comma at line 1 column 126"},
      {"[" + six + ",]", "trailing comma at line 1 column 39"},
      {R"(["A","java","1.21","paper",2048,"25565"])",
       "invalid type: string \"25565\", expected u16 at line 1 column 39"},
  };
  // A shortened array reads once the six required values are there and the rest take defaults,
  // fewer than six is a length failure, and a 24th value is reported as trailing characters rather
  // than as a length failure.
  for (const auto& c : cases) EXPECT_EQ(outcome<ServerConfig>(c.input), c.expected) << c.input;

  const auto c = codec::read<ServerConfig>("[" + all + "]");
  ASSERT_TRUE(c.ok());
  // Counting from zero, position 7 of all gives java_major 17, position 14 the webhook, 19 the
  // difficulty, 21 lan_open false and 22 force_relay true.
  EXPECT_EQ(c->java_major, 17u);
  EXPECT_EQ(c->discord_webhook_url, "https://h/x");
  EXPECT_EQ(c->difficulty, "hard");
  EXPECT_TRUE(c->force_relay);
  EXPECT_FALSE(c->lan_open);
}

TEST(ServerConfigRead, CreateRequestNamesTheMember) {
  const ReadOptions body = ReadOptions::request_body();
  // With request_body each value failure gains the member name, or the zero-based index [5] for
  // port in the array form; a missing member belongs to the whole record and gets no prefix.
  EXPECT_EQ(outcome<ServerConfig>(R"({"port":70000})", body),
            "port: invalid value: integer `70000`, expected u16 at line 1 column 13");
  EXPECT_EQ(outcome<ServerConfig>(R"({"edition":"Java"})", body),
            "edition: unknown variant `Java`, expected one of `java`, `bedrock`, `javageyser` at line 1 column 17");
  EXPECT_EQ(outcome<ServerConfig>(R"(["A","java","1.21","paper",2048,"1"])", body),
            "[5]: invalid type: string \"1\", expected u16 at line 1 column 35");
  EXPECT_EQ(outcome<ServerConfig>("{}", body), "missing field `name` at line 1 column 2");
}

TEST(StatusRead, EveryTextAndNothingElse) {
  const std::vector<std::pair<std::string, ServerStatus>> texts = {
      {"offline", ServerStatus::offline},   {"starting", ServerStatus::starting},
      {"online", ServerStatus::online},     {"stopping", ServerStatus::stopping},
      {"restarting", ServerStatus::restarting}, {"errored", ServerStatus::errored}};
  // Every status round-trips through its lowercase text, read and written alike; matching is
  // case-sensitive, as Online shows.
  for (const auto& [text, value] : texts) {
    EXPECT_EQ(*codec::read<ServerStatus>("\"" + text + "\""), value);
    EXPECT_EQ(codec::write_compact(value), "\"" + text + "\"");
  }
  EXPECT_EQ(outcome<ServerStatus>(R"("Online")"),
            "unknown variant `Online`, expected one of `offline`, `starting`, `online`, `stopping`, `restarting`, "
            "`errored` at line 1 column 8");
}

TEST(PatchRead, AbsentAndNullAreNotGiven) {
  const ReadOptions body = ReadOptions::request_body();
  // For a patch, absent and null both mean not given; a duplicate is still refused, values are
  // checked against the member's type, and the array form needs all 15 positions, so 14 nulls
  // fail.
  const std::vector<Case> cases = {
      {"{}", "ok"},
      {R"({"ram_mb":null})", "ok"},
      {R"({"name":"x","lan_open":true})", "ok"},
      {R"({"ram_mb":4096,"ram_mb":8192})", "duplicate field `ram_mb` at line 1 column 23"},
      {R"({"view_distance":300})", "view_distance: invalid value: integer `300`, expected u8 at line 1 column 20"},
      {R"({"max_backups":5.0})", "max_backups: invalid type: floating point `5.0`, expected u32 at line 1 column 18"},
      {R"({"max_backups":"5"})", "max_backups: invalid type: string \"5\", expected u32 at line 1 column 18"},
      {"[null,null,null,null,null,null,null,null,null,null,null,null,null,null]",
       "invalid length 14, expected struct ServerConfigPatch with 15 elements at line 1 column 71"},
      {"[null,null,null,null,null,null,null,null,null,null,null,null,null,null,true]", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<ServerConfigPatch>(c.input, body), c.expected) << c.input;
  // Equal to an empty patch, so none of these three members ends up set.
  EXPECT_EQ(*codec::read<ServerConfigPatch>(R"({"name":"x","lan_open":true,"ram_mb":null})"), ServerConfigPatch{});
  // Zero, an empty string and true are values actually given, distinct from not given.
  const auto p = codec::read<ServerConfigPatch>(R"({"cpu_limit_percent":0,"discord_webhook_url":"","force_relay":true})");
  EXPECT_EQ(p->cpu_limit_percent, 0);
  EXPECT_EQ(p->discord_webhook_url, "");
  EXPECT_EQ(p->force_relay, true);
}

TEST(RequestBodies, ReadByTheRequestRules) {
  const ReadOptions body = ReadOptions::request_body();
  // Under request rules extra members and any text after the value are ignored, keys must match
  // exactly, and failures inside enabled carry its name even for syntax such as tru; a second
  // array element is reported as trailing characters.
  const std::vector<Case> toggle = {
      {R"({"enabled":true})", "ok"},
      {R"({"enabled":true,"extra":[1,2,3]})", "ok"},
      {R"({"enabled":true} and more)", "ok"},
      {"[true]", "ok"},
      {"{}", "missing field `enabled` at line 1 column 2"},
      {R"({"Enabled":true})", "missing field `enabled` at line 1 column 16"},
      {R"({"enabled":"yes"})", "enabled: invalid type: string \"yes\", expected a boolean at line 1 column 16"},
      {R"({"enabled":tru})", "enabled: expected ident at line 1 column 15"},
      {"[]", "invalid length 0, expected struct ToggleBody with 1 element at line 1 column 2"},
      {"[true,false]", "trailing characters at line 1 column 7"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"7", "invalid type: integer `7`, expected struct ToggleBody at line 1 column 1"},
  };
  for (const auto& c : toggle) EXPECT_EQ(outcome<ToggleBody>(c.input, body), c.expected) << c.input;
  // The one-element array form fills enabled positionally.
  EXPECT_TRUE(codec::read<ToggleBody>("[true]", body)->enabled);

  // A file is named by `path` or `id`; the route refuses a body with neither.
  EXPECT_EQ(outcome<SetFileEnabledBody>("{}", body), "missing field `enabled` at line 1 column 2");
  // The codec accepts a body that gives only id, and its percent-encoded text is read as a plain
  // string.
  EXPECT_EQ(outcome<SetFileEnabledBody>(R"({"id":"a%FF","enabled":true})", body), "ok");
  EXPECT_EQ(outcome<SetFileEnabledBody>(R"({"path":"a"})", body), "missing field `enabled` at line 1 column 12");
  // The array form of SetFileEnabledBody takes three positions, so one value is too few.
  EXPECT_EQ(outcome<SetFileEnabledBody>(R"(["a"])", body),
            "invalid length 1, expected struct SetFileEnabledBody with 3 elements at line 1 column 5");
  // Member names match exactly, so the capitalised ones are skipped as unknown and action is
  // reported missing.
  EXPECT_EQ(outcome<PlayerActionBody>(R"({"Action":"op","Player":"x"})", body),
            "missing field `action` at line 1 column 28");
  EXPECT_EQ(outcome<InstallBody>(R"({"project_type":"mod","version_id":"v","x":{}})", body), "ok");
  EXPECT_EQ(outcome<JoinRequestBody>(R"({"player":"x","approve":"yes"})", body),
            "approve: invalid type: string \"yes\", expected a boolean at line 1 column 29");
  EXPECT_EQ(outcome<CommandBody>(R"({"command":"say hi"})", body), "ok");
  EXPECT_EQ(outcome<RegisterDeviceBody>(R"({"access_token":5})", body),
            "access_token: invalid type: integer `5`, expected a string at line 1 column 17");
  EXPECT_EQ(outcome<RevealFileBody>(R"({"path":"world"})", body), "ok");
  EXPECT_EQ(outcome<UpdateOneBody>("[]", body), "invalid length 0, expected struct UpdateOneBody with 2 elements at line 1 column 2");

  // An absent up_to and a null one both read as empty; a time with an offset is kept in UTC, so
  // +02:00 moves it back two hours.
  EXPECT_EQ(codec::read<RestoreBody>("{}", body)->up_to, std::nullopt);
  EXPECT_EQ(codec::read<RestoreBody>(R"({"up_to":null})", body)->up_to, std::nullopt);
  EXPECT_EQ(codec::read<RestoreBody>(R"({"up_to":"2024-05-01T20:03:07+02:00"})", body)->up_to->to_string(),
            "2024-05-01T18:03:07Z");
  EXPECT_EQ(outcome<RestoreBody>("[]", body), "invalid length 0, expected struct RestoreBody with 1 element at line 1 column 2");
  // Text that is not a timestamp fails with the timestamp parser's message, and a number fails on
  // its type.
  EXPECT_EQ(outcome<RestoreBody>(R"({"up_to":"yesterday"})", body),
            "up_to: input contains invalid characters at line 1 column 20");
  EXPECT_EQ(outcome<RestoreBody>(R"({"up_to":5})", body),
            "up_to: invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 10");
}

}  // namespace
}  // namespace hq::server
