// The reader's rules that hold for every value: syntax failures and their
// positions, numbers, strings, nesting, member paths and the trailing text.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codec_test_support.hpp"
#include "core/codec/codec.hpp"

namespace hq::codec {
namespace {

using testing::Case;
using testing::outcome;

// A small family shaped like the outside services' records: nested records,
// lists, optional lists, maps, floats, 64-bit integers and a raw value.
struct Hashes {
  // Neither hash member has a fallback, yet an absent one reads as empty, as the sha512 in the
  // nested test shows.
  std::optional<std::string> sha512;
  std::optional<std::string> sha1;
  friend bool operator==(const Hashes&, const Hashes&) = default;
};
struct File {
  std::string url;
  bool primary = false;
  Hashes hashes;
  friend bool operator==(const File&, const File&) = default;
};
struct Version {
  std::string id;
  std::string kind;
  std::uint64_t downloads = 0;
  std::int64_t offset = 0;
  double score = 0;
  std::vector<File> files;
  std::optional<std::vector<std::string>> loaders;
  std::map<std::string, std::string> dependencies;
  // Raw member: any well-formed value is kept as read and written back unchanged.
  boost::json::value extra;
  friend bool operator==(const Version&, const Version&) = default;
};

// Each describe overload, found through its tag, names the record for messages and lists its
// members in the order the writer uses and the array form expects.
auto describe(tag_t<Hashes>) {
  return record<Hashes>("Hashes", field("sha512", &Hashes::sha512), field("sha1", &Hashes::sha1));
}
auto describe(tag_t<File>) {
  return record<File>("File", field("url", &File::url), field("primary", &File::primary),
                      field("hashes", &File::hashes));
}
// id and downloads have no fallback, so a read fails without them; kind falls back to "release",
// the members marked or_default to their default-constructed value, and loaders, being optional,
// to empty.
auto describe(tag_t<Version>) {
  return record<Version>("Version", field("id", &Version::id), field("kind", &Version::kind, or_value("release")),
                         field("downloads", &Version::downloads), field("offset", &Version::offset, or_default),
                         field("score", &Version::score, or_default), field("files", &Version::files, or_default),
                         field("loaders", &Version::loaders), field("dependencies", &Version::dependencies, or_default),
                         field("extra", &Version::extra, or_default));
}

TEST(Reader, ReadsNestedFamily) {
  // Members arrive out of declaration order and kind is absent; downloads is the largest u64 and
  // offset the smallest i64, and both are read without loss.
  const auto v = read<Version>(R"({"files":[{"url":"u","primary":true,"hashes":{"sha1":"ab"}}],
    "id":"x","downloads":18446744073709551615,"offset":-9223372036854775808,"score":2.5e3,
    "loaders":["fabric"],"dependencies":{"b":"1","a":"2"},"extra":{"k":[1,-2,0.5,null,"s"]}})");
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_EQ(v->kind, "release");
  EXPECT_EQ(v->downloads, 18446744073709551615ull);
  EXPECT_EQ(v->offset, INT64_MIN);
  EXPECT_EQ(v->score, 2500.0);
  ASSERT_EQ(v->files.size(), 1u);
  EXPECT_EQ(v->files[0].hashes, (Hashes{std::nullopt, "ab"}));
  EXPECT_EQ(v->loaders, std::vector<std::string>{"fabric"});
  EXPECT_EQ(v->dependencies.at("a"), "2");
  EXPECT_EQ(write_compact(v->extra), R"({"k":[1,-2,0.5,null,"s"]})");
  // Written back: declaration order, every field present.
  EXPECT_EQ(write_compact(*v),
            R"({"id":"x","kind":"release","downloads":18446744073709551615,"offset":-9223372036854775808,)"
            R"("score":2500.0,"files":[{"url":"u","primary":true,"hashes":{"sha512":null,"sha1":"ab"}}],)"
            R"("loaders":["fabric"],"dependencies":{"a":"2","b":"1"},"extra":{"k":[1,-2,0.5,null,"s"]}})");
}

TEST(Reader, SyntaxFailuresAndPositions) {
  // Each column counts the bytes consumed on the line when reading stopped: for the unterminated
  // object the 23 bytes up to the digit 1, for the trailing comma the closing brace at byte 25,
  // for the tab the ninth byte.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"id":"x","downloads":1)", "EOF while parsing an object at line 1 column 23"},
      {R"({"id":"x","downloads":1,})", "trailing comma at line 1 column 25"},
      {R"({"id" "x"})", "expected `:` at line 1 column 7"},
      {R"({"id":"x" "downloads":1})", "expected `,` or `}` at line 1 column 11"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"id":tru})", "expected ident at line 1 column 10"},
      {R"({"id":"x)", "EOF while parsing a string at line 1 column 8"},
      {"{\"id\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {R"({"id":"\x"})", "invalid escape at line 1 column 9"},
      {R"({"id":"\ud83d"})", "unexpected end of hex escape at line 1 column 14"},
      {R"({"id":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 13"},
      {"{\"id\":\"\xff\"}", "invalid unicode code point at line 1 column 9"},
      {R"({"id":"x","downloads":01})", "invalid number at line 1 column 24"},
      {R"({"id":"x","downloads":1.})", "invalid number at line 1 column 25"},
      {R"({"id":"x","downloads":-})", "invalid number at line 1 column 24"},
      {R"({"id":"x","score":1e999})", "number out of range at line 1 column 23"},
      {R"({"id":"x","downloads":1} x)", "trailing characters at line 1 column 26"},
      {R"({"id":"x","downloads":1,"extra":[1,]})", "trailing comma at line 1 column 36"},
      {R"({"id":"x","downloads":1,"other":[1,]})", "expected value at line 1 column 36"},
      {R"({"id":"x","downloads":1,"extra":{"a" 1}})", "expected `:` at line 1 column 38"},
      // Unknown members are skipped whatever they hold, but must be well formed.
      {R"({"id":"x","downloads":1,"other":{"a":[{},[]]},"more":"\ud800","big":-1e999})", "ok"},
      {R"({"id":"x","downloads":1,"other":[1 2]})", "expected `,` or `]` at line 1 column 36"},
      // Lines count from 1; columns are the bytes read on the line.
      {"{\n  \"id\": \"x\",\n  \"downloads\": 1,\n  \"files\": [}", "expected value at line 4 column 13"},
      {"{\n  \"id\": \"x\",\n  \"downloads\": 1\n", "EOF while parsing an object at line 4 column 0"},
  };
  // The same [1,] gives trailing comma inside extra, which is read into a value, but expected
  // value inside the unknown member, which is only skipped; skipping also lets a lone surrogate
  // and an out-of-range number through.
  for (const auto& c : cases) EXPECT_EQ(outcome<Version>(c.input), c.expected) << c.input;
}

TEST(Reader, SyntaxAndDataFailuresAreToldApart) {
  // Only a read that runs out of text is end_of_input; a wrong character is syntax, and text that
  // parses but lacks id or gives it the wrong type is data.
  EXPECT_EQ(read_detailed<Version>("{").error().kind, ReadErrorKind::end_of_input);
  EXPECT_EQ(read_detailed<Version>("{]").error().kind, ReadErrorKind::syntax);
  EXPECT_EQ(read_detailed<Version>("{}").error().kind, ReadErrorKind::data);
  EXPECT_EQ(read_detailed<Version>(R"({"id":1})").error().kind, ReadErrorKind::data);
}

TEST(Reader, NumbersByWidthAndSign) {
  // An integer that does not fit is reported as an integer value, but -0 and anything with a
  // fraction or exponent count as floating point even when whole, as 1e2 shows; sequences and maps
  // are reported at column 0.
  const std::vector<Case> u8_cases = {
      {"255", "ok"},
      {"256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"-1", "invalid value: integer `-1`, expected u8 at line 1 column 2"},
      {"-0", "invalid type: floating point `-0.0`, expected u8 at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected u8 at line 1 column 3"},
      {"1e2", "invalid type: floating point `100.0`, expected u8 at line 1 column 3"},
      {"\"7\"", "invalid type: string \"7\", expected u8 at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected u8 at line 1 column 4"},
      {"null", "invalid type: null, expected u8 at line 1 column 4"},
      {"[7]", "invalid type: sequence, expected u8 at line 1 column 0"},
      {"{}", "invalid type: map, expected u8 at line 1 column 0"},
  };
  for (const auto& c : u8_cases) EXPECT_EQ(outcome<std::uint8_t>(c.input), c.expected) << c.input;

  // One past the u64 maximum no longer parses as an integer and is reported as the nearest double,
  // whereas one past the i64 maximum still fits u64 and is reported as an integer.
  EXPECT_EQ(outcome<std::uint64_t>("18446744073709551616"),
            "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20");
  EXPECT_EQ(outcome<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(outcome<std::uint32_t>("4294967296"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(outcome<float>("\"1\""), "invalid type: string \"1\", expected f32 at line 1 column 3");
  // An underflowing exponent reads as zero, unlike 1e999 above, which fails as out of range.
  EXPECT_EQ(*read<double>("1e-400"), 0.0);
  EXPECT_EQ(*read<float>("-3"), -3.0F);
  EXPECT_EQ(*read<double>("0.1"), 0.1);
}

TEST(Reader, StringsDecodeEscapes) {
  const auto s = read<std::string>(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(*s, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(outcome<std::string>("5"), "invalid type: integer `5`, expected a string at line 1 column 1");
  EXPECT_EQ(outcome<std::string>("\"\\u12zz\""), "invalid escape at line 1 column 6");
}

TEST(Reader, MemberPathsInFrontOfValueFailures) {
  // request_body puts the dotted member path, with list indexes in brackets, in front of failures
  // inside a member, syntax failures included.
  const ReadOptions body = ReadOptions::request_body();
  // In the array form the index is the member's position, so [7] is dependencies and .a its key; a
  // missing member of a nested record is reported at that record's path, here files[0].
  const std::vector<Case> cases = {
      {R"({"id":1})", "id: invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"({"files":[{"url":"u","primary":true,"hashes":{"sha1":5}}]})",
       "files[0].hashes.sha1: invalid type: integer `5`, expected a string at line 1 column 54"},
      {R"({"files":[{"url":"u"}]})", "files[0]: missing field `primary` at line 1 column 21"},
      {R"(["x","release",1,0,0,[],null,{"a":true}])",
       "[7].a: invalid type: boolean `true`, expected a string at line 1 column 38"},
      {R"({"loaders":["a" "b"]})", "loaders: expected `,` or `]` at line 1 column 17"},
      // Failures of the record as a whole carry no path.
      {R"({"id":"x","id":"y"})", "duplicate field `id` at line 1 column 14"},
      {"{}", "missing field `id` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct Version with 9 elements at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Version>(c.input, body), c.expected) << c.input;
  // Without the option the same failures have no path.
  EXPECT_EQ(outcome<Version>(R"({"id":1})"), "invalid type: integer `1`, expected a string at line 1 column 7");
}

TEST(Reader, TrailingTextOnlyWhenAllowed) {
  // By default only whitespace may follow the value; request_body stops after the first value and
  // ignores whatever follows, even broken text.
  EXPECT_EQ(outcome<std::vector<int>>("[1] [2]"), "trailing characters at line 1 column 5");
  EXPECT_EQ(outcome<std::vector<int>>("[1] \n\t"), "ok");
  EXPECT_EQ(outcome<std::vector<int>>("[1] [2", ReadOptions::request_body()), "ok");
}

TEST(Reader, DeepNestingIsRefused) {
  // 200 opening brackets fail once the 128th is read, while 100 balanced levels still read.
  const std::string deep(200, '[');
  EXPECT_EQ(outcome<boost::json::value>(deep), "recursion limit exceeded at line 1 column 128");
  std::string fine(100, '[');
  fine += std::string(100, ']');
  EXPECT_EQ(outcome<boost::json::value>(fine), "ok");
}

TEST(Reader, ListsAndMaps) {
  EXPECT_EQ(outcome<std::vector<std::string>>(R"(["a",)"), "EOF while parsing a value at line 1 column 5");
  EXPECT_EQ(outcome<std::vector<std::string>>(R"(["a",])"), "trailing comma at line 1 column 6");
  // null is not taken as an empty list.
  EXPECT_EQ(outcome<std::vector<std::string>>("null"), "invalid type: null, expected a sequence at line 1 column 4");
  using IntMap = std::map<std::string, int>;
  EXPECT_EQ(outcome<IntMap>("[]"), "invalid type: sequence, expected a map at line 1 column 0");
  // A repeated map key keeps the last value.
  EXPECT_EQ(read<IntMap>(R"({"a":1,"a":2})")->at("a"), 2);
  using IdMap = std::map<Uuid, int>;
  // Map keys are parsed as the key type, so a key that is not a UUID fails with the UUID parser's
  // message.
  EXPECT_EQ(outcome<IdMap>(R"({"nope" : 1})"),
            "UUID parsing failed: invalid character: found `n` at 1 at line 1 column 8");
}

}  // namespace
}  // namespace hq::codec
