// The journal of a server's unfinished work: several pieces of work in one
// file, and the check of every path it names before it is obeyed.

#include "server/backup/file_io.hpp"
#include "server/backup/journal_check.hpp"
#include "server/backup/swap_journal.hpp"
#include "server/backup/work_journal.hpp"

#include "backup/backup_test_util.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace hq::server::backup {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::optional<std::vector<JournalEntry>> read_back(const fs::path& file) {
  const auto text = read_whole_file(file);
  if (!text) return std::nullopt;
  return parse_journal(*text);
}

// Each piece of work is one entry; the file holds what is recorded and goes
// when the last piece ends.
TEST(WorkJournal, HoldsSeveralPiecesOfWorkAndGoesWithTheLast) {
  TempDir dir;
  WorkJournal journal(dir / "journal.json", dir / "server");
  {
    auto import = journal.begin();
    auto download = journal.begin();
    EXPECT_FALSE(fs::exists(journal.file())) << "nothing recorded yet";
    ASSERT_TRUE(import.record_temporary(dir / "disk/.hollowquill~world-import~1"));
    ASSERT_TRUE(download.record_temporary(dir / "mods-elsewhere/.hollowquill~download~2.part"));
    ASSERT_TRUE(import.record_renames({{"world", ".hollowquill~world-previous~3/world", 7}}));
    auto both = read_back(journal.file());
    ASSERT_TRUE(both);
    ASSERT_EQ(both->size(), 2U);
    EXPECT_EQ(both->at(0).renames.at(0).inode, 7U);
    EXPECT_EQ(both->at(1).temporaries, std::vector<fs::path>{dir / "mods-elsewhere/.hollowquill~download~2.part"});
    ASSERT_TRUE(import.forget_swap());
    EXPECT_TRUE(read_back(journal.file())->at(0).renames.empty());
  }
  EXPECT_FALSE(fs::exists(journal.file()));
}

// A swap whose undo could not finish stays for the next start, and no other
// swap of the server begins until then.
TEST(WorkJournal, ASwapLeftForTheNextStartHoldsBackTheNext) {
  TempDir dir;
  WorkJournal journal(dir / "journal.json", dir / "server");
  journal.keep_left_over({JournalEntry{{{"world", ".hollowquill~world-previous~3/world", 7}}, {}, {}}});
  EXPECT_TRUE(journal.has_unfinished_swap());
  EXPECT_FALSE(swap_may_begin(journal));
  { auto other = journal.begin(); ASSERT_TRUE(other.record_temporary(dir / "x")); }
  ASSERT_TRUE(read_back(journal.file()));
  EXPECT_EQ(read_back(journal.file())->size(), 1U) << "the entry left over stays in the file";
  journal.remove();
  EXPECT_FALSE(fs::exists(journal.file()));
}

// The paths a journal may name for a server whose "world" is a link to a
// folder elsewhere and whose "mods" and "plugins" are links too.
TEST(JournalBounds, AllowOnlyTheServersOwnNames) {
  TempDir top;
  const fs::path server = top / "server";
  const fs::path disk = top / "disk";
  fs::create_directories(server);
  fs::create_directories(disk / "world-on-disk");
  fs::create_directories(top / "mods-elsewhere");
  fs::create_directory_symlink("../disk/world-on-disk", server / "world");
  fs::create_directory_symlink(top / "mods-elsewhere", server / "mods");
  // A separator at the end of a link's text names the same folder.
  fs::create_directories(top / "plugins-elsewhere");
  fs::create_directory_symlink((top / "plugins-elsewhere").string() + "/", server / "plugins");
  const JournalBounds bounds(server, BackupEdition::java);
  const std::string d = fs::weakly_canonical(disk).string();
  const std::string m = (top / "mods-elsewhere").string();
  const std::string p = (top / "plugins-elsewhere").string();

  const std::vector<std::string> allowed = {
      "world", "world_nether", "world_the_end", "ops.json", "banned-ips.json", "level.dat",
      "pre-restore-20260101-000000", "pre-restore-20260101-000000-2", "pre-restore-20260101-000000/world_nether",
      ".hollowquill~world-import~0123456789abcdef", ".hollowquill~world-import~0123456789abcdef/world/level.dat",
      d + "/world-on-disk", d + "/.hollowquill~world-previous~0123456789abcdef/world",
      d + "/pre-restore-20260101-000000", d + "/pre-restore-20260101-000000/world-on-disk",
      m + "/.hollowquill~download~0123456789abcdef.part", p + "/.hollowquill~download~0123456789abcdef.part"};
  const std::vector<std::string> refused = {
      "server.properties", "plugins/MyPlugin/config.yml", "world/region/r.0.0.mca", "world/../server.properties",
      "./world", "world/", "../other-server/world", "", "worlds", "pre-restore-2026/world",
      "pre-restore-20260101-000000/ops.json", "pre-restore-20260101-000000/world/level.dat", "backups/base.zip",
      "mods/.hollowquill~download~0123456789abcdef.part", d + "/other-world", d + "/world-on-disk/level.dat",
      d + "/../etc", top.path().string() + "/.hollowquill~world-import~0123456789abcdef", m + "/sodium.jar",
      m + "/pre-restore-20260101-000000", p + "/MyPlugin.jar", "/etc/passwd", (server / "world").string()};
  for (const auto& path : allowed) EXPECT_TRUE(bounds.place_of(path)) << path;
  for (const auto& path : refused) EXPECT_FALSE(bounds.place_of(path)) << path;

  // A folder removed when empty is a pre-restore folder or a reserved name; a
  // temporary removed whole only a reserved name.
  auto checked = [&](JournalEntry entry) { return check_journal({entry}, bounds).ok(); };
  EXPECT_TRUE(checked({{}, {"pre-restore-20260101-000000", d + "/pre-restore-20260101-000000"}, {}}));
  EXPECT_TRUE(checked({{}, {}, {".hollowquill~restore-holding~0123456789abcdef", m + "/.hollowquill~download~1.part"}}));
  for (const std::string& path : std::vector<std::string>{"world", "ops.json", d + "/world-on-disk"}) {
    EXPECT_FALSE(checked({{}, {path}, {}})) << path;
    EXPECT_FALSE(checked({{}, {}, {path}})) << path;
  }
  EXPECT_FALSE(checked({{}, {}, {"pre-restore-20260101-000000"}}));
  const auto refusal = check_journal({JournalEntry{{{"world", "server.properties", 1}}, {}, {}}}, bounds);
  ASSERT_FALSE(refusal);
  EXPECT_EQ(refusal.error().message, "the journal names server.properties, which is not one of the server's own names");
}

// A Bedrock server's import replaces one folder of worlds/ at a time: a
// journal may name each folder in worlds/ (or in the folder a linked
// worlds/ leads to) and one in worlds/ of a reserved folder, nothing deeper,
// and no Java server's journal may.
TEST(JournalBounds, ABedrockServersOwnNamesHoldEachFolderOfWorlds) {
  TempDir top;
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "worlds/ a link" : "worlds/ a folder");
    const fs::path server = top / (linked ? "linked" : "plain");
    fs::create_directories(server);
    std::vector<std::string> allowed = {
        "worlds", "worlds/Main", "worlds/Kids world", "allowlist.json",
        ".hollowquill~world-previous~0123456789abcdef/worlds/Main",
        ".hollowquill~world-import~0123456789abcdef/worlds/Kids world"};
    std::vector<std::string> refused = {
        "worlds/Main/db/CURRENT", "worlds/Main/level.dat", "worlds/../server.properties", "worlds/./Main",
        "world/Main", "pre-restore-20260101-000000/worlds/Main", "Main", "server.properties/Main"};
    if (linked) {
      fs::create_directories(top / "disk/bedrock-worlds");
      fs::create_directory_symlink("../disk/bedrock-worlds", server / "worlds");
      const std::string d = fs::weakly_canonical(top / "disk").string();
      allowed.insert(allowed.end(), {d + "/bedrock-worlds", d + "/bedrock-worlds/Main",
                                     d + "/.hollowquill~world-previous~0123456789abcdef/Main",
                                     d + "/.hollowquill~world-import~0123456789abcdef/Kids world"});
      refused.insert(refused.end(), {d + "/bedrock-worlds/Main/db/CURRENT", d + "/other/Main", d + "/Main"});
    }
    const JournalBounds bedrock(server, BackupEdition::bedrock);
    for (const auto& path : allowed) EXPECT_TRUE(bedrock.place_of(path)) << path;
    for (const auto& path : refused) EXPECT_FALSE(bedrock.place_of(path)) << path;
    const JournalBounds java(server, BackupEdition::java);
    for (const auto& path : {"worlds/Main", "world/Main"}) EXPECT_FALSE(java.place_of(path)) << path;
  }
}

// A world that is a link to a link: the names beside the folder the links
// end in, not beside the link on the way.
TEST(JournalBounds, FollowALinkToALinkToItsFolder) {
  TempDir top;
  const fs::path server = top / "server";
  fs::create_directories(server);
  fs::create_directories(top / "disk/v3");
  fs::create_directory_symlink("v3", top / "disk/current");
  fs::create_directory_symlink("../disk/current", server / "world");
  const JournalBounds bounds(server, BackupEdition::java);
  const std::string d = fs::weakly_canonical(top / "disk").string();
  for (const auto& path : {d + "/v3", d + "/pre-restore-20260101-000000/v3",
                           d + "/.hollowquill~world-previous~0123456789abcdef/world"}) {
    EXPECT_TRUE(bounds.place_of(path)) << path;
  }
  for (const auto& path : {d + "/current", d + "/pre-restore-20260101-000000/current"}) {
    EXPECT_FALSE(bounds.place_of(path)) << path;
  }
}

// An update's replacement names two content files of one of the server's
// content folders, by the folder's name or, for a link, by where it leads;
// a journal of an earlier version, which names none, reads as it did.
TEST(JournalBounds, AReplacementNamesTwoContentFilesOfOneContentFolder) {
  TempDir top;
  const fs::path server = top / "server";
  fs::create_directories(server / "resourcepacks");
  fs::create_directories(top / "mods-elsewhere");
  fs::create_directory_symlink(top / "mods-elsewhere", server / "mods");
  const JournalBounds bounds(server, BackupEdition::java);
  const std::string a(40, 'a');
  const std::string b(40, 'b');
  const fs::path m = top / "mods-elsewhere";
  struct Case {
    fs::path folder;
    std::string old_name;
    std::string new_name;
    std::string old_sha1;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"resourcepacks", "pack-1.zip", "pack-2.zip", a, true},
      {"mods", "alpha-1.jar.disabled", "alpha-2.jar.disabled", a, true},
      {m, "alpha-1.jar", "alpha-2.jar", a, true},
      {"world", "alpha-1.jar", "alpha-2.jar", a, false},
      {"mods/sub", "alpha-1.jar", "alpha-2.jar", a, false},
      {"../mods", "alpha-1.jar", "alpha-2.jar", a, false},
      {top / "elsewhere", "alpha-1.jar", "alpha-2.jar", a, false},
      {"mods", "alpha-1.jar", "alpha-1.jar", a, false},
      {"mods", "../alpha-1.jar", "alpha-2.jar", a, false},
      {"mods", "server.properties", "alpha-2.jar", a, false},
      {"mods", "alpha-1.jar", ".hollowquill~download~0123456789abcdef.jar", a, false},
      {"mods", "alpha-1.jar", "alpha-2.jar", "not a digest", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder / c.old_name);
    JournalEntry entry;
    entry.replace = ContentReplacement{c.folder, c.old_name, c.new_name, c.old_sha1, b};
    EXPECT_EQ(check_journal({entry}, bounds).ok(), c.allowed);
    const auto back = parse_journal(journal_text({entry}));
    ASSERT_TRUE(back && back->at(0).replace);
    EXPECT_EQ(back->at(0).replace->new_name, c.new_name);
  }
  const auto earlier =
      parse_journal(R"({"work":[{"renames":[],"folders":[],"temporaries":["/x/.hollowquill~download~1.part"]}]})");
  ASSERT_TRUE(earlier);
  EXPECT_FALSE(earlier->at(0).replace);
  EXPECT_FALSE(parse_journal(R"({"work":[{"renames":[],"replace":{"folder":"mods","old":"a.jar"}}]})"));
}

// The undo moves back only what the rename moved (the same inode), never
// through a link, and removes the work's temporaries only once every rename
// went back.
TEST(JournalUndo, MovesBackOnlyWhatWasMoved) {
  TempDir top;
  const fs::path server = top / "server";
  write_file(server / ".hollowquill~world-import~1/world/level.dat", "new");
  write_file(server / ".hollowquill~world-previous~2/world/level.dat", "old");
  write_file(server / "ops.json", "mine");
  struct stat moved {};
  ASSERT_EQ(::lstat((server / ".hollowquill~world-previous~2/world").c_str(), &moved), 0);
  fs::rename(server / ".hollowquill~world-import~1/world", server / "world");
  struct stat placed {};
  ASSERT_EQ(::lstat((server / "world").c_str(), &placed), 0);
  const JournalBounds bounds(server, BackupEdition::java);
  const std::vector<JournalEntry> entries = {
      {{{"world", ".hollowquill~world-previous~2/world", moved.st_ino},
        {".hollowquill~world-import~1/world", "world", placed.st_ino},
        // Never happened: another file than the one recorded is there.
        {".hollowquill~write~3", "ops.json", placed.st_ino + 1}},
       {},
       {".hollowquill~world-import~1"}}};
  const auto checked = check_journal(entries, bounds);
  ASSERT_TRUE(checked) << checked.error().message;
  const auto undone = undo_journal_entry(checked->front());
  EXPECT_FALSE(undone.left);
  EXPECT_EQ(testing::read_file(server / "world/level.dat"), "old");
  EXPECT_EQ(testing::read_file(server / "ops.json"), "mine");
  EXPECT_FALSE(fs::exists(server / ".hollowquill~world-import~1"));

  // A link below the base is not followed: nothing is moved through it, and
  // the link itself, a name of the program's own form, goes as a link.
  write_file(top / "elsewhere/world/level.dat", "not ours");
  fs::create_directory_symlink(top / "elsewhere", server / ".hollowquill~world-previous~4");
  struct stat outside {};
  ASSERT_EQ(::lstat((top / "elsewhere/world").c_str(), &outside), 0);
  fs::remove_all(server / "world");
  const std::vector<JournalEntry> through_link = {
      {{{"world", ".hollowquill~world-previous~4/world", outside.st_ino}}, {}, {".hollowquill~world-previous~4"}}};
  const auto linked = check_journal(through_link, bounds);
  ASSERT_TRUE(linked);
  undo_journal_entry(linked->front());
  EXPECT_FALSE(fs::exists(fs::symlink_status(server / "world")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(server / ".hollowquill~world-previous~4")));
  EXPECT_EQ(testing::read_file(top / "elsewhere/world/level.dat"), "not ours");
}

}  // namespace
}  // namespace hq::server::backup
