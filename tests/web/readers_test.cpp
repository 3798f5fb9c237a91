// The readers on their own: UUIDs, query records, content types and the
// split of JSON reasons into syntax (400) and shape (422).

#include "web/readers.hpp"
#include "web/url.hpp"

#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

namespace hq::web {
namespace {

TEST(PathId, ReadsUuidFormsAndExplainsTheRest) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // Lowercase, uppercase, undashed, braced and urn-prefixed forms all read to the same value,
  // which prints back in lowercase dashed form.
  for (const std::string& form : {canonical, std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"),
                                 std::string("67e5504410b1426f9247bb680e5fe0c8"), "{" + canonical + "}",
                                 "urn:uuid:" + canonical}) {
    auto id = parse_uuid(form);
    ASSERT_TRUE(id.ok()) << form;
    EXPECT_EQ(boost::uuids::to_string(*id), canonical);
  }
  // Group indexes count from 0 and character positions from 1. So the `x` of "xyz" is reported at
  // 1, and the `z` at the end of a 36-character text at 36. "abc" and "xyz" have the same length
  // but get different reasons: hex digits lead to a length complaint, a non-hex byte to a
  // character complaint.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"abc", "invalid length: found 3"},
      {"", "invalid length: found 0"},
      {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8a", "invalid group length in group 4: expected 12, found 13"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cz", "invalid character: found `z` at 36"},
      {"xyz", "invalid character: found `x` at 1"},
  };
  for (const auto& [text, reason] : refused) {
    auto id = parse_uuid(text);
    ASSERT_FALSE(id.ok()) << text;
    EXPECT_EQ(id.error().message, reason) << text;
  }
  // read_path_id turns a parse_uuid error into a 400 whose text is the reason behind a fixed
  // prefix.
  auto read = read_path_id("abc");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.refusal().status, 400);
  EXPECT_EQ(read.refusal().text, "Invalid URL: UUID parsing failed: invalid length: found 3");
}

struct SearchQuery {
  std::string query;
  std::optional<std::string> loader;
  std::uint32_t limit = 20;
  bool snapshots = false;
};

// Each query_key ties a query name to a member. A key absent from the text leaves its member at
// the default, so an empty query gives limit 20 and no loader.
Read<SearchQuery> read_search(std::string_view text) {
  return read_query<SearchQuery>(text, {query_key("query", &SearchQuery::query),
                                        query_key("loader", &SearchQuery::loader),
                                        query_key("limit", &SearchQuery::limit),
                                        query_key("snapshots", &SearchQuery::snapshots)});
}

TEST(QueryReader, DecodesConvertsAndRefuses) {
  auto empty = read_search("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->query, "");
  EXPECT_EQ(empty->loader, std::nullopt);
  EXPECT_EQ(empty->limit, 20u);

  // `+` decodes to a space and `%21` to `!`. The empty pair from `&&`, the unknown `token` and the
  // unknown key with an undecodable value are all passed over. `%2B5` decodes to "+5", which the
  // integer reader accepts as 5.
  auto given = read_search("query=a+b%21&loader=&limit=%2B5&&token=x&snapshots=true&bad=%FF");
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->query, "a b!");
  EXPECT_EQ(given->loader, "");  // given, as the empty text
  EXPECT_EQ(given->limit, 5u);
  EXPECT_TRUE(given->snapshots);

  // Refused: a bare sign, a fraction, one past the uint32 range (4294967296), and a repeated key.
  // A boolean takes only the words true and false, so both a key with no `=` and the value 1 are
  // refused.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"limit=", "cannot parse integer from empty string"},
      {"limit=+", "invalid digit found in string"},
      {"limit=1.5", "invalid digit found in string"},
      {"limit=4294967296", "number too large to fit in target type"},
      {"snapshots", "provided string was not `true` or `false`"},
      {"snapshots=1", "provided string was not `true` or `false`"},
      {"loader=a&loader=b", "duplicate field `loader`"},
  };
  for (const auto& [text, reason] : refused) {
    auto read = read_search(text);
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.refusal().status, 400);
    // Every query refusal is a 400 with the same prefix before the reason.
    EXPECT_EQ(read.refusal().text, "Failed to deserialize query string: " + reason) << text;
  }
  // A valid three-byte UTF-8 sequence passes through unchanged. %FF starts no valid sequence, so
  // it becomes the three bytes EF BF BD of the replacement character.
  EXPECT_EQ(form_decode("%E2%82%AC%FFx"), "\xE2\x82\xAC\xEF\xBF\xBDx");
}

TEST(JsonBodies, ContentTypesAndReasonKinds) {
  // Matching ignores case and surrounding spaces, allows parameters after `;`, and takes any
  // application subtype that ends in +json.
  for (const char* type : {"application/json", "Application/JSON", "application/json; charset=utf-8",
                           "application/vnd.api+json", " application/json ;x=y"}) {
    EXPECT_TRUE(is_json_content_type(type)) << type;
  }
  // The type must be application, and json must be either the whole subtype or its +json suffix.
  for (const char* type : {"", "text/json", "application/jsonx", "application/", "json", "text/plain+json"}) {
    EXPECT_FALSE(is_json_content_type(type)) << type;
  }
  // A field path such as `enabled: ` or `[6]: ` before a reason does not change its kind. These
  // are reasons of malformed text, which the server answers with 400.
  for (const char* reason : {"EOF while parsing a value at line 1 column 0", "trailing characters at line 1 column 12",
                             "expected `,` or `}` at line 1 column 9", "key must be a string at line 1 column 2",
                             "enabled: expected value at line 1 column 12",
                             "[6]: expected ident at line 1 column 44", "[2]: EOF while parsing a value at line 1 column 9",
                             "config.port: invalid number at line 1 column 20"}) {
    EXPECT_TRUE(is_json_syntax_reason(reason)) << reason;
  }
  // These are reasons of well-formed JSON with the wrong shape, which the server test shows
  // answered with 422.
  for (const char* reason : {"missing field `enabled` at line 1 column 2",
                             "enabled: invalid type: string \"yes\", expected a boolean at line 1 column 16",
                             "view_distance: invalid value: integer `300`, expected u8 at line 1 column 20",
                             "invalid length 0, expected struct ToggleBody with 1 element at line 1 column 2",
                             "duplicate field `ram_mb` at line 1 column 25",
                             "[6]: invalid type: boolean `true`, expected u16 at line 1 column 45"}) {
    EXPECT_FALSE(is_json_syntax_reason(reason)) << reason;
  }
}

}  // namespace
}  // namespace hq::web
