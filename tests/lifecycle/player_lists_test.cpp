// Player list files in a server folder and the small list operations.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.hpp"
#include "server/players/player_lists.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_dir.hpp"

namespace hq::server::players {
namespace {

using Names = std::vector<std::string>;

// Tests read_player_list, which returns the names in a JSON list file, or no names for anything it
// does not accept. Also covers list_file_name's choice of file per list kind and edition, and the
// offline_players and remove_name helpers. kFiles pairs file content with the names expected. The
// hostile-file test checks that FIFOs, links outside the folder and a 1.5 GB sparse file give no
// names, quickly and in little memory, while a large real list reads whole.
struct FileCase {
  std::string_view what;
  std::string_view content;
  Names expected;
};

// An entry is an object with one string name, or an array like ["Alex"]. Any bad entry, a root
// that is not an array, trailing text, a duplicate key or a second byte order mark makes the whole
// file empty. Names are neither validated nor deduplicated. One leading byte order mark and
// surrounding white space are allowed.
const FileCase kFiles[] = {
    {"whitelist", R"([{"uuid":"069a79f4-44e9-4726-a5be-fca90e38aaf5","name":"Notch"},
                      {"uuid":"853c80ef-3c37-49fd-aa49-938b674adae6","name":"jeb_"}])",
     {"Notch", "jeb_"}},
    {"ops with level and flag", R"([{"uuid":"u","name":"Steve","level":4,"bypassesPlayerLimit":false}])", {"Steve"}},
    {"bans with reason and dates",
     R"([{"uuid":"u","name":"Griefer","created":"2024-01-01 10:00:00 +0000","source":"Server","expires":"forever","reason":"Banned by an operator."}])",
     {"Griefer"}},
    {"array form of an entry", R"([["Alex"],{"name":"Steve"}])", {"Alex", "Steve"}},
    {"names kept as written", R"([{"name":"not a valid name at all"},{"name":"Steve"},{"name":"Steve"}])",
     {"not a valid name at all", "Steve", "Steve"}},
    {"white space around", " \r\n\t[{\"name\":\"Steve\"}]\r\n ", {"Steve"}},
    {"empty array", "[]", {}},
    {"empty file", "", {}},
    {"only white space", " \n ", {}},
    {"object instead of array", R"({"name":"Steve"})", {}},
    {"entry without name", R"([{"name":"Steve"},{"uuid":"u"}])", {}},
    {"name twice", R"([{"name":"Steve","name":"Alex"}])", {}},
    {"name not a string", R"([{"name":7}])", {}},
    {"entry that is a string", R"(["Steve"])", {}},
    {"text after the array", R"([{"name":"Steve"}] x)", {}},
    {"byte order mark, as Notepad saves it", "\xEF\xBB\xBF[{\"name\":\"Steve\"}]\r\n", {"Steve"}},
    {"byte order mark twice", "\xEF\xBB\xBF\xEF\xBB\xBF[{\"name\":\"Steve\"}]", {}},
    {"half-written file", R"([{"name":"Steve"},{"na)", {}},
};

TEST(PlayerLists, ReadsNamesOrNothing) {
  core::Runtime runtime(2);
  test::TempDir dir;
  for (const auto& c : kFiles) {
    const auto path = dir.write("list.json", c.content);
    // The same list.json is rewritten for each case.
    EXPECT_EQ(runtime.block_on(read_player_list(path)), c.expected) << c.what;
  }
  EXPECT_EQ(runtime.block_on(read_player_list(dir / "missing.json")), Names{});
  // A missing file and a folder both read as no names, not as an error.
  EXPECT_EQ(runtime.block_on(read_player_list(dir.path())), Names{});  // a folder
}

TEST(PlayerLists, AllowListFollowsTheEdition) {
  struct Case {
    ListKind kind;
    Edition edition;
    std::string_view file;
  };
  // Only allow_list depends on the edition: bedrock uses allowlist.json, and java and javageyser
  // use whitelist.json.
  for (const auto& c : {Case{ListKind::operators, Edition::bedrock, "ops.json"},
                        Case{ListKind::banned, Edition::java, "banned-players.json"},
                        Case{ListKind::allow_list, Edition::java, "whitelist.json"},
                        Case{ListKind::allow_list, Edition::javageyser, "whitelist.json"},
                        Case{ListKind::allow_list, Edition::bedrock, "allowlist.json"}}) {
    EXPECT_EQ(list_file_name(c.kind, c.edition), c.file);
  }
}

// What a game server or plugin can put in a list's place reads as an empty
// list, at once and in little memory; a list of many thousand players still
// reads whole.
TEST(PlayerLists, HostileFilesReadAsEmpty) {
  core::Runtime runtime(2);
  test::TempDir dir;
  const auto folder = dir / "server";
  dir.write("outside/whitelist.json", R"([{"name":"FromOutside"}])");
  test::make_fifo(folder / "ops.json");
  test::make_link(folder / "whitelist.json", dir / "outside/whitelist.json");
  // Begins with "[" and never closes it, so no prefix of it is a valid list.
  test::make_sparse(folder / "banned-players.json", test::kHugeFileSize, "[");
  std::string many = "[";
  // 20,000 full ban entries, several MB, must still read whole, so the memory bound below is not
  // met by refusing large files.
  for (int i = 0; i < 20'000; ++i) many += std::string(i == 0 ? "" : ",") + R"({"uuid":"u","name":"Player)" + std::to_string(i) + R"(","created":"2024-01-01 10:00:00 +0000","source":"Server","expires":"forever","reason":"Banned by an operator."})";
  many += "]";
  dir.write("server/many.json", many);

  for (const char* name : {"ops.json", "whitelist.json", "banned-players.json"}) {
    test::reset_peak_memory();
    const auto before = test::peak_memory();
    // Starts non-empty, so a read that never finishes cannot pass as an empty result.
    Names names{"not read"};
    EXPECT_TRUE(test::finishes_within([&] { names = runtime.block_on(read_player_list(folder / name)); },
                                      std::chrono::seconds(10), {folder / "ops.json"}))
        << name << " kept the reader waiting";
    // The link's target holds FromOutside, which must not be read.
    EXPECT_EQ(names, Names{}) << name;
    EXPECT_LT(test::peak_memory_growth(before), std::uint64_t{64} << 20) << name;
  }
  const auto read = runtime.block_on(read_player_list(folder / "many.json"));
  ASSERT_EQ(read.size(), 20'000U);
  EXPECT_EQ(read.back(), "Player19999");
}

TEST(PlayerLists, OfflinePlayersAndRemoveName) {
  const codec::Timestamp t;
  const std::vector<KnownPlayer> known{{"A", t}, {"B", t}, {"C", t}};
  // Known players whose names are not in the online list are kept, in their order.
  EXPECT_EQ(offline_players(known, {"B"}), (std::vector<KnownPlayer>{{"A", t}, {"C", t}}));
  EXPECT_EQ(offline_players(known, {}), known);
  EXPECT_TRUE(offline_players({}, {"B"}).empty());

  Names names{"A", "B", "A", "C"};
  // Every copy of the name is dropped and the others keep their order. Matching is case-sensitive,
  // so "a" removes nothing.
  remove_name(names, "A");
  EXPECT_EQ(names, (Names{"B", "C"}));
  remove_name(names, "a");
  EXPECT_EQ(names, (Names{"B", "C"}));
}

}  // namespace
}  // namespace hq::server::players
