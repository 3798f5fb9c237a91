// The compact and pretty forms, floats, escapes and event objects.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "codec_test_support.hpp"
#include "core/codec/codec.hpp"
#include "server/model/server_instance.hpp"

namespace hq::server {
namespace {

using codec::testing::data_file;

// Fixed values, with a name holding a quote, a tab and non-ASCII bytes to exercise escaping, and a
// ping written in exponent form.
ServerInstance sample() {
  ServerConfig config;
  config.name = "Caf\xc3\xa9 \"Q\"\tserver";
  config.edition = Edition::javageyser;
  config.version = "1.21.1";
  config.loader = Loader::paper;
  config.ram_mb = 4096;
  config.port = 25565;
  config.bedrock_port = 19132;
  config.cpu_limit_percent = 50;
  auto s = ServerInstance::make(*ServerId::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"), config, "/srv/x");
  s.created_at = *codec::Timestamp::parse("2024-05-01T18:03:07Z");
  s.status = ServerStatus::online;
  s.cpu_percent = 12.5F;
  s.ram_used_mb = 2048;
  s.ping_ms = 0.0000001F;
  s.upnp_external_address = "203.0.113.7:25565";
  s.recommended_method = "direct";
  s.record_join("Steve", *codec::Timestamp::parse("2024-05-01T18:03:07.25Z"));
  return s;
}

TEST(Writer, CompactAndPrettyForms) {
  const ServerInstance s = sample();
  // Both forms are compared byte for byte with stored files, so any change to spacing, key order
  // or number text fails here.
  EXPECT_EQ(codec::write_compact(s), data_file("server_instance.json"));
  const std::unordered_map<ServerId, ServerInstance> registry{{s.id, s}};
  EXPECT_EQ(codec::write_pretty(registry), data_file("registry.json"));

  // What was written reads back as the same record (the folder aside).
  auto back = codec::read<std::unordered_map<ServerId, ServerInstance>>(data_file("registry.json"));
  ASSERT_TRUE(back.ok()) << back.error().message;
  // Copying dir over lets equality check every other field of the record read back.
  back->at(s.id).dir = s.dir;
  EXPECT_EQ(back->at(s.id), s);
}

TEST(Writer, EmptyContainers) {
  // Empty containers stay on one line even in pretty form. Filled ones put each element on its own
  // line, indented two spaces per level.
  EXPECT_EQ(codec::write_pretty(std::map<std::string, int>{}), "{}");
  EXPECT_EQ(codec::write_compact(std::vector<ServerInstance>{}), "[]");
  EXPECT_EQ(codec::write_pretty(std::vector<std::vector<int>>{{}, {1, 2}}), "[\n  [],\n  [\n    1,\n    2\n  ]\n]");
  EXPECT_EQ(codec::write_pretty(std::map<std::string, std::vector<int>>{{"a", {}}}), "{\n  \"a\": []\n}");
}

TEST(Writer, Float32ShortestText) {
  // The text is the shortest decimal that reads back to the same float, not to its double
  // widening, so 0.1F gives 0.1. Whole values keep .0. Floats stay plain from 1e-6 to 1e12, and
  // doubles up to 1e15. Beyond these bounds the exponent form is used, with + only on positive
  // exponents.
  const std::vector<std::pair<float, std::string>> cases = {
      {0.0F, "0.0"},           {-0.0F, "-0.0"},           {12.5F, "12.5"},
      {100.0F, "100.0"},       {0.25F, "0.25"},           {0.1F, "0.1"},
      {0.000001F, "0.000001"}, {0.0000001F, "1e-7"},      {1.5e-7F, "1.5e-7"},
      {1e12F, "1000000000000.0"}, {2.5e13F, "2.5e+13"},   {16777216.0F, "16777216.0"},
      {-3.75F, "-3.75"},       {3.4028235e38F, "3.4028235e+38"}, {1e-45F, "1e-45"},
      {123456.79F, "123456.79"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(codec::write_compact(value), text) << text;
  // Non-finite values have no JSON form, so NaN and infinities become null, like an empty
  // optional.
  EXPECT_EQ(codec::write_compact(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(codec::write_compact(-std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(codec::write_compact(std::optional<float>{}), "null");
  EXPECT_EQ(codec::write_compact(0.1), "0.1");
  EXPECT_EQ(codec::write_compact(1e16), "1e+16");
  EXPECT_EQ(codec::write_compact(1e15), "1000000000000000.0");
}

TEST(Writer, TextEscapes) {
  EXPECT_EQ(codec::write_compact(std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f \xc3\xa9")),
            "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xc3\xa9\"");
  EXPECT_EQ(codec::write_compact(std::map<std::string, int>{{"k\"", 1}}), "{\"k\\\"\":1}");
}

TEST(Writer, EventObjectsSortTheirKeys) {
  // Keys are written in byte order whatever the order of set calls. set returns the object so
  // calls chain.
  codec::SortedObject crash;
  crash.set("type", "crash")
      .set("server_id", *ServerId::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"))
      .set("exit_code", -1)
      .set("ai_generated", false)
      .set("emergency_backup", std::optional<std::string>{})
      .set("log_excerpt", std::string("line\n"));
  EXPECT_EQ(codec::write_compact(crash),
            R"({"ai_generated":false,"emergency_backup":null,"exit_code":-1,"log_excerpt":"line\n",)"
            R"("server_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","type":"crash"})");
}

}  // namespace
}  // namespace hq::server
