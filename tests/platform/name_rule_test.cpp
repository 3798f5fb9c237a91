/*
 * Checks the file-name rule. name_fault gives one fault per name, has_fault tests each fault
 * separately, describe gives text for each real fault, and shown_name escapes what cannot be
 * shown. It also checks that reserved::make, fixed and kind_of build and recognise the program's
 * own prefixed names.
 */
#include "platform/name_rule.hpp"

#include "core/reserved_names.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using hq::platform::NameFault;
using hq::platform::name_fault;
namespace reserved = hq::core::reserved;

TEST(NameRule, RefusesWhatCannotBeShownAsItIsAndTheProgramsOwnForm) {
  struct Case {
    std::string name;
    NameFault fault;
  };
  // A name is reserved only when it starts with the prefix; the same text later in a name, as in
  // "mine.hollowquill~x", is allowed.
  const Case cases[] = {
      {"plain.jar", NameFault::none},
      {"\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE\xD9\x88\xD8\xA7\xD9\x87\xD9\x85.txt", NameFault::none},  // ZWNJ
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x92\xBB.png", NameFault::none},                         // ZWJ
      {"\xE2\x80\x8E" "ltr\xE2\x80\x8F", NameFault::none},                                       // U+200E/F
      {"mine.hollowquill~x", NameFault::none},
      {"a\x01" "b", NameFault::control_character},
      {"a\x7F", NameFault::control_character},
      {"a\xC2\x85" "b", NameFault::control_character},
      {"a\xff\xfe" "b.txt", NameFault::not_utf8},
      {"\xE2\x82", NameFault::not_utf8},
      {"zero\xE2\x80\x8Bwidth", NameFault::invisible_character},
      {"bidi\xE2\x80\xAEraj.exe", NameFault::invisible_character},
      {"\xE2\x80\xAA" "x", NameFault::invisible_character},
      {"\xE2\x81\xA6" "x", NameFault::invisible_character},
      {"x\xE2\x81\xA9", NameFault::invisible_character},
      {"\xEF\xBB\xBF" "bom.txt", NameFault::invisible_character},
      {".hollowquill~upload~0123456789abcdef", NameFault::reserved},
      {".hollowquill~", NameFault::reserved},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_fault(c.name), c.fault) << c.name;
    // describe is empty exactly for none, so every real fault carries a message.
    EXPECT_EQ(hq::platform::describe(c.fault).empty(), c.fault == NameFault::none) << c.name;
  }
}

TEST(NameRule, TellsEachFaultOfANameThatHasSeveral) {
  const std::string name = ".hollowquill~\x01\xE2\x80\x8B";
  for (const auto fault : hq::platform::kNameFaults) {
    // Every fault in kNameFaults except not_utf8 is present. Because none is checked separately
    // below and expected false, kNameFaults cannot contain none.
    EXPECT_EQ(hq::platform::has_fault(name, fault), fault != NameFault::not_utf8) << static_cast<int>(fault);
  }
  EXPECT_FALSE(hq::platform::has_fault(name, NameFault::none));
  // With reserved, control and invisible faults all present, name_fault reports control_character.
  EXPECT_EQ(name_fault(name), NameFault::control_character);
}

TEST(NameRule, ShowsANameWithWhatCannotBeShownEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain.jar", "plain.jar"},
      {"caf\xC3\xA9.jar", "caf\xC3\xA9.jar"},
      {"nl\nname\x1b[2J", "nl\\x0Aname\\x1B[2J"},
      {"c1\xC2\x9B.jar", "c1\\x9B.jar"},
      {"a\xff\xfe" "b", "a\\xFF\\xFEb"},
      {"cut\xE2\x82", "cut\\xE2\\x82"},
      {"bidi\xE2\x80\xAEraj.exe", "bidi\\u202Eraj.exe"},
      {"\xEF\xBB\xBF" "bom", "\\uFEFFbom"},
      {"zw\xE2\x80\x8C" "nj", "zw\xE2\x80\x8C" "nj"},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(hq::platform::shown_name(name), shown) << name;
}

TEST(ReservedNames, MadeNamesAreReservedDistinctAndTellTheirKind) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = reserved::make(reserved::kind::kUpload, ".part");
    EXPECT_TRUE(reserved::is_reserved(name));
    EXPECT_TRUE(name.ends_with(".part"));
    EXPECT_EQ(reserved::kind_of(name), reserved::kind::kUpload);
    // Each of the thousand inserts must succeed, so make never repeats a name within this run.
    EXPECT_TRUE(seen.insert(name).second) << name;
  }
  const std::string journal = reserved::fixed(reserved::kind::kJournal, "4b0c", ".json");
  // fixed is deterministic: the prefix, kind and key joined with "~", then the suffix.
  EXPECT_EQ(journal, ".hollowquill~journal~4b0c.json");
  EXPECT_EQ(reserved::kind_of(journal), reserved::kind::kJournal);
  // kind_of gives no kind for an unknown kind after the prefix, or for a name without the leading
  // prefix.
  EXPECT_EQ(reserved::kind_of(".hollowquill~nokind"), std::nullopt);
  EXPECT_EQ(reserved::kind_of("upload~x"), std::nullopt);
}

}  // namespace
