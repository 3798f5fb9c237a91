// The ids of a server folder's entries: plain ASCII for any bytes, read back
// to exactly those bytes, and never naming anything but one entry.

#include "server/files/entry_id.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace hq::server::files {
namespace {

// Tests how entry_id turns a path under the server folder into an id, and how entry_path reads an
// id back. The first test maps fixed paths to fixed ids: unreserved ASCII bytes and '/' stay as
// they are, and every other byte becomes %XX in upper-case hex. The second test builds 500 seeded
// random paths and checks that each id is printable ASCII and reads back to the same bytes. The
// third test checks that entry_path refuses an id in one of two ways: with an "escapes" message
// when it decodes to something other than one entry, and with kInvalidId when the id is badly
// formed.
TEST(EntryId, WritesEveryByteOutsideTheUnreservedOnesAsUpperCaseHex) {
  struct Case {
    std::string relative;
    std::string id;
  };
  // Each byte is escaped on its own, with no UTF-8 check, so 0xFC gives %FC. The NUL case passes
  // its length of 8 so the string keeps the byte after "nul".
  const std::vector<Case> cases = {
      {"", ""},
      {"plugins/M\xFCller.yml", "plugins/M%FCller.yml"},
      {"plugins/M\xC3\xBCller.yml", "plugins/M%C3%BCller.yml"},
      {"b\xEF\xBF\xBD.txt", "b%EF%BF%BD.txt"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b+c%d&e=f?g#h", "a%20b%2Bc%25d%26e%3Df%3Fg%23h"},
      {"line\nbreak\\back:colon", "line%0Abreak%5Cback%3Acolon"},
      {std::string("nul\0byte", 8), "nul%00byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entry_id(c.relative), c.id) << c.id;
  }
}

TEST(EntryId, ReadsBackToTheSameBytes) {
  std::mt19937 random(86);
  // Bytes start at 1, because a decoded NUL is refused, as the "%00" case below shows.
  std::uniform_int_distribution<int> byte(1, 255);
  std::uniform_int_distribution<int> length(1, 12);
  for (int round = 0; round < 500; ++round) {
    std::string relative;
    // length(random) % 4 + 1 gives between 1 and 4 names per path.
    for (int name = 0, names = length(random) % 4 + 1; name < names; ++name) {
      if (name > 0) relative += '/';
      std::string part;
      for (int i = 0, n = length(random); i < n; ++i) {
        const char c = static_cast<char>(byte(random));
        part += c == '/' ? 'x' : c;
      }
      // "." and ".." are refused as escapes, so they become ".x" and "..x".
      if (part == "." || part == "..") part += "x";
      relative += part;
    }
    const std::string id = entry_id(relative);
    // The range 0x21 to 0x7E is printable ASCII without the space.
    for (const char c : id) ASSERT_TRUE(c > 0x20 && c < 0x7F) << id;
    const auto back = entry_path(id);
    ASSERT_TRUE(back) << id << ": " << back.error().message;
    EXPECT_EQ(*back, relative) << id;
  }
  // Hex digits of either case name the same byte.
  EXPECT_EQ(*entry_path("plugins/b%ff.txt"), "plugins/b\xFF.txt");
  EXPECT_EQ(*entry_path("%41%7e"), "A~");
}

TEST(EntryId, RefusesWhatNamesNoSingleEntry) {
  const std::string escapes = "path escapes the server directory";
  const std::string invalid(kInvalidId);
  struct Case {
    const char* id;
    const std::string& refusal;
  };
  // A decoded "%2F" is refused rather than read as a separator. A bare '%', a bad hex digit, or a
  // raw byte that must be escaped counts as invalid.
  const std::vector<Case> cases = {
      {"..", escapes},          {"plugins/..", escapes},   {"%2E%2E", escapes},       {"a/%2e%2e/b", escapes},
      {".", escapes},           {"./plugins", escapes},    {"plugins//a", escapes},   {"/plugins", escapes},
      {"plugins/", escapes},    {"%00", escapes},          {"a%00b", escapes},        {"..%2Fsentinel", escapes},
      {"plugins%2Fa.jar", escapes},
      {"100%", invalid},        {"a%2", invalid},          {"%G0", invalid},          {"%%41", invalid},
      {"a+b", invalid},         {"a b", invalid},          {"caf\xC3\xA9", invalid},  {"a\\b", invalid},
      {"a?b", invalid},
  };
  for (const auto& c : cases) {
    const auto read = entry_path(c.id);
    ASSERT_FALSE(read) << c.id << " reads as " << *read;
    EXPECT_EQ(read.error().message, c.refusal) << c.id;
  }
}

}  // namespace
}  // namespace hq::server::files
