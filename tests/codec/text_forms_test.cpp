// Text forms of ids and time stamps.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_test_support.hpp"
#include "core/codec/codec.hpp"

namespace hq::codec {
namespace {

// Each accepted spelling of one id (lower case, upper case, no hyphens, braced, urn-prefixed) must
// parse to one value whose text is the lower-case hyphenated form.
TEST(UuidText, FourFormsReadAsOne) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const std::string& text : {canonical, std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"),
                                 std::string("67e5504410b1426f9247bb680e5fe0c8"), "{" + canonical + "}",
                                 "urn:uuid:" + canonical}) {
    const auto id = Uuid::parse(text);
    ASSERT_TRUE(id.ok()) << text << ": " << id.error().message;
    EXPECT_EQ(id->to_string(), canonical) << text;
    // write_compact gives an id as a JSON string, so the canonical text appears inside quotes.
    EXPECT_EQ(write_compact(*id), "\"" + canonical + "\"");
  }
}

TEST(UuidText, Refusals) {
  // Positions are 1-based and count every input character: the g sits at 36, and the brace shifts
  // it to 37. A multi-byte character is reported whole, at its first byte. A short hyphenated text
  // is refused by group count, a short unhyphenated one by length. Groups are numbered from 0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid length: found 0"},
      {"abc", "invalid length: found 3"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character: found `g` at 36"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cg}", "invalid character: found `g` at 37"},
      {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8a", "invalid group length in group 4: expected 12, found 13"},
      {"67e55044-10b1-426f-9247-bb680e5fe0\xc3\xa9", "invalid character: found `\xc3\xa9` at 35"},
      {"67e5504410b1426f9247bb680e5fe0c8a", "invalid length: found 33"},
  };
  for (const auto& [text, reason] : cases) {
    const auto id = Uuid::parse(text);
    ASSERT_FALSE(id.ok()) << text;
    EXPECT_EQ(id.error().message, "UUID parsing failed: " + reason) << text;
  }
}

TEST(UuidText, RandomIdsAreVersionFour) {
  const Uuid a = Uuid::random();
  const Uuid b = Uuid::random();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.version(), 4u);
  // Masking with 0xC0 keeps the top two bits of byte 8, which must read 10 in binary.
  EXPECT_EQ(a.bytes()[8] & 0xC0, 0x80);  // RFC 4122 variant
}

TEST(TimestampText, ReadWithAnyOffsetWrittenInUtc) {
  // Offsets are removed to reach UTC: +02:00 takes 20:03 to 18:03, -00:30 moves 18:03 to 18:33,
  // and +01:00 at 00:30 falls into the previous day. Fractions are written in groups of three
  // digits: .25 becomes .250, seven digits become nine, and more than nine are cut to nine. A
  // whole second has no dot.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-05-01T18:03:07Z", "2024-05-01T18:03:07Z"},
      {"2024-05-01T20:03:07+02:00", "2024-05-01T18:03:07Z"},
      {"2024-05-01 18:03:07 utc", "2024-05-01T18:03:07Z"},
      {"2024-05-01t18:03:07z", "2024-05-01T18:03:07Z"},
      {"2024-05-01T18:03:07.25Z", "2024-05-01T18:03:07.250Z"},
      {"2024-05-01T18:03:07.000001-00:30", "2024-05-01T18:33:07.000001Z"},
      {"2024-05-01T18:03:07.1234567Z", "2024-05-01T18:03:07.123456700Z"},
      {"2024-05-01T18:03:07.123456789123Z", "2024-05-01T18:03:07.123456789Z"},
      {"2024-05-01T00:30:00+01:00", "2024-04-30T23:30:00Z"},
      {"2024-02-29T23:59:59.999-23:59", "2024-03-01T23:58:59.999Z"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z"},
  };
  for (const auto& [text, written] : cases) {
    const auto t = Timestamp::parse(text);
    ASSERT_TRUE(t.ok()) << text << ": " << t.error().message;
    EXPECT_EQ(t->to_string(), written) << text;
  }
}

TEST(TimestampText, Refusals) {
  // Month 13, hour 24 and offset 24:00 fail their own field's range. February 30 has every field
  // in range but no such date, so its reason differs. Zone names other than utc count as invalid
  // characters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "premature end of input"},
      {"yesterday", "input contains invalid characters"},
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T18:03:07", "premature end of input"},
      {"2024-05-01T18:03:07Zx", "trailing input"},
      {"2024-05-01X18:03:07Z", "input contains invalid characters"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-02-30T00:00:00Z", "no possible date and time matching input"},
      {"2024-05-01T18:03:07+24:00", "input is out of range"},
      {"2024-05-01T18:03:07+02:60", "input is out of range"},
      {"2024-05-01T18:03:07 CET", "input contains invalid characters"},
  };
  for (const auto& [text, reason] : cases) {
    const auto t = Timestamp::parse(text);
    ASSERT_FALSE(t.ok()) << text;
    EXPECT_EQ(t.error().message, reason) << text;
  }
}

}  // namespace
}  // namespace hq::codec
