#include "server/backup/archive_store.hpp"
#include "server/backup/backup_create.hpp"
#include "server/backup/backup_restore.hpp"
#include "server/backup/file_io.hpp"
#include "server/backup/file_list.hpp"
#include "server/backup/manifest_store.hpp"
#include "server/backup/backup_retention.hpp"
#include "server/backup/backup_sources.hpp"
#include "server/backup/time_stamps.hpp"
#include "server/backup/zip_extract.hpp"
#include "server/backup/zip_writer.hpp"

#include "backup/backup_test_util.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

namespace hq::server::backup {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using namespace std::chrono_literals;

BackupEntry listed(BackupKind kind, const std::string& stamp) {
  return BackupEntry{archive_name(kind, *parse_name_stamp(stamp)), kind, *parse_name_stamp(stamp), 0, {}};
}

TEST(RestoreChain, StartsAtTheNewestBaseNoLaterThanTheTime) {
  const std::vector<BackupEntry> listing = {
      listed(BackupKind::delta, "20240101-000000"),  // left behind before the first base
      listed(BackupKind::base, "20240101-000100"),     listed(BackupKind::delta, "20240101-000100"),
      listed(BackupKind::emergency, "20240101-000200"), listed(BackupKind::base, "20240101-000300"),
      listed(BackupKind::delta, "20240101-000400"),
  };
  const struct {
    std::optional<std::string> up_to;
    std::vector<std::string> chain;
    std::string refusal;
  } cases[] = {
      {std::nullopt, {"base-20240101-000300.zip", "delta-20240101-000400.zip"}, {}},
      // The delta's base is gone: no other base may stand in for it.
      {"20240101-000000", {}, base_gone_text(*parse_name_stamp("20240101-000000"))},
      {"20240101-000059", {}, base_gone_text(*parse_name_stamp("20240101-000000"))},
      {"20240101-000100", {"base-20240101-000100.zip", "delta-20240101-000100.zip"}, {}},
      {"20240101-000259",
       {"base-20240101-000100.zip", "delta-20240101-000100.zip", "emergency-20240101-000200.zip"},
       {}},
      {"20240101-000300", {"base-20240101-000300.zip"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.up_to.value_or("latest"));
    const auto up_to = c.up_to ? parse_name_stamp(*c.up_to) : std::nullopt;
    const auto chain = restore_chain(listing, up_to);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(chain);
      EXPECT_EQ(chain.error().message, c.refusal);
      continue;
    }
    ASSERT_TRUE(chain) << chain.error().message;
    std::vector<std::string> names;
    for (const auto& entry : *chain) names.push_back(entry.filename);
    EXPECT_EQ(names, c.chain);
  }
  EXPECT_EQ(base_gone_text(*parse_name_stamp("20240101-000000")),
            "the backup of 2024-01-01T00:00:00Z can no longer be restored: the base archive it builds on is gone");
  // A time before every archive names that time.
  const auto before_all =
      restore_chain({listed(BackupKind::base, "20240101-000100")}, parse_name_stamp("20231231-000000"));
  ASSERT_FALSE(before_all);
  EXPECT_EQ(before_all.error().message, base_gone_text(*parse_name_stamp("20231231-000000")));
  const auto no_base = restore_chain({listed(BackupKind::delta, "20240101-000000")}, std::nullopt);
  ASSERT_FALSE(no_base);
  EXPECT_EQ(no_base.error().message, kNoBaseBackup);
}

// The player lists as the game writes them: whole JSON arrays.
const std::string kOps1 = R"([{"uuid":"1","name":"First","level":4}])";
const std::string kOps2 = R"([{"uuid":"1","name":"First","level":4},{"uuid":"2","name":"Second","level":4}])";

class Restore : public ::testing::Test {
 protected:
  BackupTarget target() const { return BackupTarget{server.path(), BackupEdition::java, true, 10}; }

  BackupEntry archive(const std::string& stamp, bool emergency = false) {
    auto created = create_backup_archive_now(target(), emergency);
    EXPECT_TRUE(created && created->has_value());
    return testing::restamp((*created)->entry, stamp);
  }

  // base: A1 B1; delta: A2 C1; emergency: B2; delta: A3.
  void build_history() {
    write_file(server / "world/a.dat", "A1", 100);
    write_file(server / "world_nether/b.dat", "B1", 100);
    write_file(server / "ops.json", kOps1, 100);
    archive("20240101-000000");
    write_file(server / "world/a.dat", "A2-", 200);
    write_file(server / "world/region/c.mca", "C1", 200);
    archive("20240101-000100");
    write_file(server / "world_nether/b.dat", "B2-", 300);
    archive("20240101-000200", true);
    write_file(server / "world/a.dat", "A3--", 400);
    write_file(server / "world/later-only.dat", "L", 400);
    write_file(server / "ops.json", kOps2, 400);
    archive("20240101-000300");
  }

  std::map<std::string, std::string> restored_world() const {
    return testing::snapshot(server.path(), {"backups", pre_restore_folder()});
  }

  std::string pre_restore_folder() const {
    for (const auto& entry : fs::directory_iterator(server.path())) {
      const auto name = entry.path().filename().string();
      if (name.starts_with("pre-restore-")) return name;
    }
    return {};
  }

  TempDir server;
  testing::TestJournal journal{server.path()};
};

TEST_F(Restore, ToAPointInTimeMovesTheWorldAside) {
  build_history();
  write_file(server / "world/made-after.dat", "new");
  const auto applied = restore_backup_now(target(), parse_name_stamp("20240101-000100"), journal);
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(*applied, 2u);
  EXPECT_EQ(restored_world(), (std::map<std::string, std::string>{{"ops.json", kOps1},  // from the base
                                                                  {"world/a.dat", "A2-"},
                                                                  {"world/region/c.mca", "C1"},
                                                                  {"world_nether/b.dat", "B1"}}));
  const auto aside = server / pre_restore_folder();
  EXPECT_EQ(testing::read_file(aside / "world/made-after.dat"), "new");
  EXPECT_EQ(testing::read_file(aside / "world_nether/b.dat"), "B2-");
  EXPECT_EQ(list_backups(server.path())->size(), 4u);
}

// Scans begin in the second given while one of these lives.
class ScanSecond {
 public:
  explicit ScanSecond(std::int64_t second) { set_scan_second([second] { return second; }); }
  ~ScanSecond() { set_scan_second({}); }
  ScanSecond(const ScanSecond&) = delete;
  ScanSecond& operator=(const ScanSecond&) = delete;
};

// A game that rewrites a file at the same size within the second of the
// backup that took it (a region file keeps its size when a chunk is rewritten
// in place) leaves its time and size as they were: the next point still
// holds the new bytes. The file is stamped with the very second its scans
// begin in.
TEST_F(Restore, ASameSizeRewriteInTheSecondOfItsBackupGoesIntoTheNextPoint) {
  write_file(server / "world/level.dat", "level", 100);
  archive("20240101-000000");
  constexpr std::int64_t kScansSecond = 1'700'000'000;
  const ScanSecond scans_begin(kScansSecond);
  const fs::path region = server / "world/region/r.0.0.mca";
  write_file(region, "chunk, first", kScansSecond);
  archive("20240101-000100");
  write_file(region, "chunk, again", kScansSecond);
  const auto next = create_backup_archive_now(target(), false);
  ASSERT_TRUE(next) << next.error().message;
  ASSERT_TRUE(next->has_value()) << "the rewrite went into no archive";
  EXPECT_EQ((*next)->entry.kind, BackupKind::delta);
  EXPECT_EQ(testing::zip_names((*next)->entry.path), std::vector<std::string>{"world/region/r.0.0.mca"});

  const auto applied = restore_backup_now(target(), std::nullopt, journal);
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(restored_world(), (std::map<std::string, std::string>{{"world/level.dat", "level"},
                                                                  {"world/region/r.0.0.mca", "chunk, again"}}));
}

TEST_F(Restore, ToTheLastCrash) {
  build_history();
  const auto listing = list_backups(server.path());
  const auto crash = std::find_if(listing->rbegin(), listing->rend(),
                                  [](const BackupEntry& e) { return e.kind == BackupKind::emergency; });
  ASSERT_NE(crash, listing->rend());
  const auto applied = restore_backup_now(target(), crash->taken_at, journal);
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, 3u);
  EXPECT_EQ(restored_world(), (std::map<std::string, std::string>{{"ops.json", kOps1},
                                                                  {"world/a.dat", "A2-"},
                                                                  {"world/region/c.mca", "C1"},
                                                                  {"world_nether/b.dat", "B2-"}}));
}

TEST_F(Restore, ABrokenArchiveLeavesTheServerFolderAsItWas) {
  build_history();
  write_file(server / "backups/delta-20240101-000300.zip", "not a zip");
  const auto before = testing::snapshot(server.path());
  const auto applied = restore_backup_now(target(), std::nullopt, journal);
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().message.starts_with("invalid Zip archive: ")) << applied.error().message;
  EXPECT_EQ(testing::snapshot(server.path()), before);
  EXPECT_EQ(pre_restore_folder(), "");
}

TEST_F(Restore, WithoutABaseNothingIsTouched) {
  write_file(server / "world/a.dat", "A1");
  write_file(server / "backups/delta-20240101-000000.zip", "x");
  const auto applied = restore_backup_now(target(), std::nullopt, journal);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, kNoBaseBackup);
  EXPECT_EQ(pre_restore_folder(), "");
}

// The game writes a list by truncating it and writing it anew; a plugin may
// take its time between the two. A backup that reads it meanwhile never
// stores the empty file: restored, the point gives a whole list, the one
// before or the one after.
TEST_F(Restore, APlayerListCaughtHalfWrittenIsNeverWhatAPointRestores) {
  const std::string before = R"([{"uuid":"1","name":"Mallory","reason":"Banned by an operator."}])";
  const std::string after = R"([{"uuid":"1","name":"Mallory"},{"uuid":"2","name":"Eve"}])";
  const fs::path banned = server / "banned-players.json";
  write_file(server / "world/level.dat", "level", 100);
  write_file(banned, before, 100);
  archive("20240101-000000");

  std::ofstream truncated(banned, std::ios::binary | std::ios::trunc);
  std::thread writer([&] {
    std::this_thread::sleep_for(300ms);
    truncated << after;
    truncated.close();
  });
  const auto next = create_backup_archive_now(target(), false);
  writer.join();
  ASSERT_TRUE(next) << next.error().message;

  write_file(banned, "[]");
  const auto applied = restore_backup_now(target(), std::nullopt, journal);
  ASSERT_TRUE(applied) << applied.error().message;
  const std::string restored = testing::read_file(banned);
  EXPECT_TRUE(restored == before || restored == after) << "restored: \"" << restored << "\"";
}

// A point whose copy of a list is not one whole list (stored so by a base
// with nothing earlier to keep, or by an earlier version) leaves the server's
// current file as it is; the other lists, and the answer, are as ever.
TEST_F(Restore, APointsCopyOfAListThatIsNotWholeLeavesTheCurrentFile) {
  write_file(server / "world/level.dat", "level", 100);
  write_file(server / "banned-players.json", "", 100);
  write_file(server / "ops.json", R"([{"uuid":"1","name":"Op)", 100);
  write_file(server / "whitelist.json", R"([{"name":"Wren"}])", 100);
  const auto base = archive("20240101-000000");
  const auto stored = testing::zip_entries(base.path);
  EXPECT_NE(std::find(stored.begin(), stored.end(), std::pair<std::string, std::string>{"banned-players.json", ""}),
            stored.end())
      << "nothing earlier holds it: stored as read";

  const std::string banned = R"([{"name":"Mallory"}])";
  const std::string ops = R"([{"name":"Opal"}])";
  write_file(server / "banned-players.json", banned);
  write_file(server / "ops.json", ops);
  write_file(server / "whitelist.json", "[]");
  const auto applied = restore_backup_now(target(), std::nullopt, journal);
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(*applied, 1u);
  EXPECT_EQ(restored_world(), (std::map<std::string, std::string>{{"banned-players.json", banned},
                                                                  {"ops.json", ops},
                                                                  {"whitelist.json", R"([{"name":"Wren"}])"},
                                                                  {"world/level.dat", "level"}}));
}

// A list saved by hand with a byte-order mark first (as Windows' Notepad and
// PowerShell save UTF-8) is whole to the game, which skips the mark: a
// backup stores it and its point puts it back.
TEST_F(Restore, AListSavedWithAByteOrderMarkIsBackedUpAndRestored) {
  const std::string hand_saved = "\xEF\xBB\xBF[\r\n  {\"name\": \"Mallory\"}\r\n]\r\n";
  write_file(server / "world/level.dat", "level", 100);
  write_file(server / "banned-players.json", "[]", 100);
  archive("20240101-000000");
  write_file(server / "banned-players.json", hand_saved, 200);
  ASSERT_TRUE(create_backup_archive_now(target(), false));

  write_file(server / "banned-players.json", "[]", 300);
  const auto applied = restore_backup_now(target(), std::nullopt, journal);
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(testing::read_file(server / "banned-players.json"), hand_saved);
}

// A list too large to be read whole (a ban list of some 100,000 players, over
// 8 MiB) is stored by a backup and put back by a restore as it is.
TEST_F(Restore, AListTooLargeToBeReadWholeIsBackedUpAndRestoredAsItIs) {
  std::string banned = "[";
  for (int i = 0; banned.size() <= (std::size_t{9} << 20); ++i) {
    banned += R"({"uuid":")" + std::to_string(i) + R"(","name":"griefer)" + std::to_string(i) +
              R"(","reason":"Banned by an operator."},)";
  }
  banned.back() = ']';
  write_file(server / "world/level.dat", "level", 100);
  write_file(server / "banned-players.json", banned, 100);
  ASSERT_TRUE(create_backup_archive_now(target(), false));

  write_file(server / "banned-players.json", "[]", 200);
  const auto applied = restore_backup_now(target(), std::nullopt, journal);
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_TRUE(testing::read_file(server / "banned-players.json") == banned);
}

TEST_F(Restore, BedrockWorldsComeBackInWorlds) {
  auto bedrock = target();
  bedrock.edition = BackupEdition::bedrock;
  write_file(server / "worlds/Level/db/1.ldb", "v1", 100);
  write_file(server / "allowlist.json", "[1]", 100);
  ASSERT_TRUE(create_backup_archive_now(bedrock, false));
  write_file(server / "worlds/Level/db/1.ldb", "v2", 200);
  write_file(server / "worlds/Level/db/2.ldb", "extra", 200);
  const auto applied = restore_backup_now(bedrock, std::nullopt, journal);
  ASSERT_TRUE(applied);
  EXPECT_EQ(restored_world(),
            (std::map<std::string, std::string>{{"allowlist.json", "[1]"}, {"worlds/Level/db/1.ldb", "v1"}}));
  EXPECT_EQ(testing::read_file(server / pre_restore_folder() / "worlds/Level/db/2.ldb"), "extra");
}

// Every entry beneath `root`, folders included, with the contents of files.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto name = fs::relative(entry.path(), root).generic_string();
    entries[name] = entry.is_directory() ? std::string("<folder>") : testing::read_file(entry.path());
  }
  return entries;
}

TEST_F(Restore, AFailedSwapPutsEverythingBack) {
  // The base holds a file "ops.json" where the server folder now has a
  // folder: the restored tree cannot be moved in after the worlds went aside.
  write_file(server / "world/a.dat", "A1");
  write_file(server / "world_nether/b.dat", "B1");
  write_file(server / "ops.json", kOps1);
  fs::create_directories(server / "backups");
  ASSERT_TRUE(write_zip(server / "backups/base-20240101-000000.zip", server.path(),
                        {"world/a.dat", "world_nether/b.dat", "ops.json"}, ZipWriteOptions{}));
  write_file(server / "world/a.dat", "A2-live");
  fs::remove(server / "ops.json");
  write_file(server / "ops.json/kept.txt", "a folder now");
  const auto before = tree(server.path());

  const auto applied = restore_backup_now(target(), std::nullopt, journal);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, os_error_text(EISDIR));
  EXPECT_EQ(tree(server.path()), before);
  EXPECT_FALSE(fs::exists(journal.file()));
}

// Backups carry the world folders and the player lists; an archive holding
// anything else (one put into the backups folder by hand) is refused before
// anything changes, and the files it names stay as they are.
TEST_F(Restore, OnlyWorldFoldersAndPlayerListsAreRestored) {
  for (const std::string planted : {"config/settings.txt", "server.properties", "plugins/evil.jar"}) {
    SCOPED_TRACE(planted);
    TempDir source;
    write_file(source / "world/a.dat", "A1");
    write_file(source / planted, "from the archive");
    fs::remove_all(server / "backups");
    fs::create_directories(server / "backups");
    ASSERT_TRUE(write_zip(server / "backups/base-20240101-000000.zip", source.path(),
                          {"world/a.dat", planted}, ZipWriteOptions{}));
    write_file(server / "world/a.dat", "live");
    write_file(server / "server.properties", "motd=mine");
    const auto before = tree(server.path());

    const auto applied = restore_backup_now(target(), std::nullopt, journal);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message, "the backup archive holds " + planted +
                                           ", which is not part of a world (only world folders and player lists are "
                                           "restored)");
    EXPECT_EQ(tree(server.path()), before);
  }
}

TEST_F(Restore, AnArchiveHoldingTheProgramsOwnNamesIsRefusedAndBackupsNeverHoldThem) {
  // A backup leaves out a working file caught in the world (an upload being written).
  write_file(server / "world/a.dat", "A1");
  write_file(server / "world/.hollowquill~upload~0123456789abcdef", "half an upload");
  const auto base = archive("20240101-000000");
  EXPECT_EQ(testing::zip_names(base.path), std::vector<std::string>{"world/a.dat"});

  // An archive put among the backups by hand that holds one is refused.
  fs::remove(base.path);
  write_file(server / "source", "x");
  ASSERT_TRUE(write_zip(server / "backups/base-20240101-000100.zip",
                        {ZipSource{"world/a.dat", server / "source"},
                         ZipSource{"world/.hollowquill~journal~x.json", server / "source"}},
                        ZipWriteOptions{}));
  fs::remove(server / "world/.hollowquill~upload~0123456789abcdef");
  const auto before = tree(server.path());
  const auto applied = restore_backup_now(target(), std::nullopt, journal);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message,
            "the backup archive holds world/.hollowquill~journal~x.json, whose name has the form Hollowquill keeps "
            "for its own working files, so it cannot be restored");
  EXPECT_EQ(tree(server.path()), before);
}

TEST_F(Restore, WorksWhereFoldersCannotBeRenamedWithoutReplacing) {
  build_history();
  disable_no_replace_rename(true);
  const auto applied = restore_backup_now(target(), std::nullopt, journal);
  disable_no_replace_rename(false);
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(*applied, 4u);
  EXPECT_EQ(testing::read_file(server / "world/a.dat"), "A3--");
  EXPECT_EQ(testing::read_file(server / pre_restore_folder() / "world/a.dat"), "A3--");
}

TEST_F(Restore, EachRestoreGetsItsOwnPreRestoreFolder) {
  build_history();
  // Folders of restores run this second and the next one hold a world.
  const auto now = Clock::now();
  for (const auto& second : {now, now + std::chrono::seconds(1)}) {
    write_file(server / ("pre-restore-" + format_name_stamp(second)) / "world/a.dat", "earlier restore");
  }
  const auto applied = restore_backup_now(target(), std::nullopt, journal);
  ASSERT_TRUE(applied) << applied.error().message;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(server.path())) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("pre-restore-")) names.push_back(name);
  }
  EXPECT_EQ(names.size(), 3u);
  for (const auto& second : {now, now + std::chrono::seconds(1)}) {
    EXPECT_EQ(testing::read_file(server / ("pre-restore-" + format_name_stamp(second)) / "world/a.dat"),
              "earlier restore");
  }
}

// Files removed between two backups stay removed when the later point is
// restored, and come back with the earlier one.
TEST(RestoreAfterRemovals, GivesBackTheWorldOfEachPoint) {
  const struct {
    const char* what;
    std::vector<std::string> removed;
    bool crash;   // the later point is the emergency archive of a crash that found nothing else changed
    bool linked;  // "world" is a link to a folder elsewhere
  } cases[] = {
      {"a region file", {"world/region/r.5.5.mca"}, false, false},
      {"a dimension folder", {"world_the_end"}, false, false},
      {"a data pack", {"world/datapacks/pack"}, false, false},
      {"a region file of a linked world", {"world/region/r.5.5.mca"}, false, true},
      {"a region file before a crash", {"world/region/r.5.5.mca"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir server;
    TempDir disk;
    if (c.linked) {
      fs::create_directory(disk / "world-on-disk");
      fs::create_directory_symlink(disk / "world-on-disk", server / "world");
    }
    const BackupTarget target{server.path(), BackupEdition::java, true, 10};
    write_file(server / "world/level.dat", "level 1", 100);
    write_file(server / "world/region/r.0.0.mca", "near", 100);
    write_file(server / "world/region/r.5.5.mca", "far", 100);
    write_file(server / "world/datapacks/pack/pack.mcmeta", "{}", 100);
    write_file(server / "world/datapacks/pack/data/x.json", "x", 100);
    write_file(server / "world_the_end/DIM1/region/r.0.0.mca", "end", 100);
    write_file(server / "ops.json", "[]", 100);
    const auto before = testing::server_state(server.path());
    auto base = create_backup_archive_now(target, false);
    ASSERT_TRUE(base && base->has_value());
    const auto base_entry = testing::restamp((*base)->entry, "20240101-000000");

    for (const auto& path : c.removed) fs::remove_all(server / path);
    if (!c.crash) write_file(server / "world/level.dat", "level 2", 200);
    const auto after = testing::server_state(server.path());
    auto later = create_backup_archive_now(target, c.crash);
    ASSERT_TRUE(later && later->has_value());
    EXPECT_EQ(testing::zip_names((*later)->entry.path).empty(), c.crash);
    testing::restamp((*later)->entry, "20240101-000100");
    write_file(server / "world/level.dat", "level 3", 300);

    testing::TestJournal journal(server.path());
    const auto latest = restore_backup_now(target, std::nullopt, journal);
    ASSERT_TRUE(latest) << latest.error().message;
    EXPECT_EQ(testing::server_state(server.path()), after);
    for (const auto& path : c.removed) EXPECT_FALSE(fs::exists(server / path)) << path;
    EXPECT_TRUE(fs::is_directory(server / "world/region"));

    const auto earlier = restore_backup_now(target, base_entry.taken_at, journal);
    ASSERT_TRUE(earlier) << earlier.error().message;
    EXPECT_EQ(testing::server_state(server.path()), before);
    EXPECT_EQ(fs::is_symlink(server / "world"), c.linked);
  }
}

// Archives of the versions before the list of files restore as they did:
// nothing they do not hold is removed.
TEST(RestoreAfterRemovals, ArchivesWithoutAListRestoreAsBefore) {
  TempDir server;
  const BackupTarget target{server.path(), BackupEdition::java, true, 10};
  write_file(server / "world/level.dat", "level 1");
  write_file(server / "world/region/r.5.5.mca", "far");
  fs::create_directories(server / "backups");
  ASSERT_TRUE(write_zip(server / "backups/base-20240101-000000.zip", server.path(),
                        {"world/level.dat", "world/region/r.5.5.mca"}, ZipWriteOptions{}));
  fs::remove(server / "world/region/r.5.5.mca");
  write_file(server / "world/level.dat", "level 2");
  ASSERT_TRUE(write_zip(server / "backups/delta-20240101-000100.zip", server.path(), {"world/level.dat"},
                        ZipWriteOptions{}));
  testing::TestJournal journal(server.path());
  const auto applied = restore_backup_now(target, std::nullopt, journal);
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(*applied, 2u);
  EXPECT_EQ(testing::server_state(server.path()),
            (std::map<std::string, std::string>{{"world/level.dat", "level 2"}, {"world/region/r.5.5.mca", "far"}}));
}

// Every archive the backups write ends with its list of files: what the
// manifest it leaves names, never only its own entries, with an id of its
// own and the link to the archive it builds on; the manifest names the
// archive it was written with.
TEST(FileListEntry, EndsEveryBackupArchive) {
  TempDir server;
  auto target = BackupTarget{server.path(), BackupEdition::java, true, 10};
  // The archive's list, which must be its last entry, and its identity.
  auto identity_of = [](const fs::path& archive) {
    const auto last = testing::all_zip_entries(archive).back();
    EXPECT_EQ(last.first, kFileListEntry);
    auto list = FileList::parse(last.second);
    EXPECT_TRUE(list && list->identity()) << archive;
    return list && list->identity() ? *list->identity() : ArchiveIdentity{};
  };
  // What the list of an archive of `identity` holds when it names what the manifest names.
  auto list_of_manifest = [&](const ArchiveIdentity& identity) {
    return file_list_bytes(all_backup_paths(load_manifest(server.path()).files), {}, identity);
  };
  auto expect_list = [&](const BackupEntry& archive, const std::optional<ArchiveLink>& builds_on) {
    SCOPED_TRACE(archive.filename);
    const auto identity = identity_of(archive.path);
    EXPECT_EQ(identity.id.size(), 32u);
    EXPECT_EQ(identity.builds_on, builds_on);
    EXPECT_EQ(testing::all_zip_entries(archive.path).back().second, list_of_manifest(identity));
    return ArchiveLink{archive.filename, identity.id};
  };

  write_file(server / "world/level.dat", "level 1", 100);
  write_file(server / "world/region/r.0.0.mca", "region", 100);
  auto base = create_backup_archive_now(target, true);  // a first crash: a base and its mark
  ASSERT_TRUE(base && base->has_value());
  const auto listed = list_backups(server.path());
  ASSERT_EQ(listed->size(), 2u);
  const auto base_link = expect_list(listed->front(), std::nullopt);
  const auto mark_link = expect_list(listed->back(), base_link);
  EXPECT_EQ(load_manifest(server.path()).archive, mark_link);
  EXPECT_EQ(testing::zip_names(listed->back().path), std::vector<std::string>{});

  write_file(server / "world/level.dat", "level 2", 200);
  auto delta = create_backup_archive_now(target, false);
  ASSERT_TRUE(delta && delta->has_value());
  EXPECT_EQ(testing::zip_names((*delta)->entry.path), std::vector<std::string>{"world/level.dat"});
  const auto delta_link = expect_list((*delta)->entry, mark_link);
  EXPECT_EQ(load_manifest(server.path()).archive, delta_link);

  target.max_backups = 1;
  auto capped = enforce_backup_cap_now(target);
  ASSERT_TRUE(capped && capped->has_value());
  const auto capped_link = expect_list(**capped, std::nullopt);
  EXPECT_EQ(load_manifest(server.path()).archive, capped_link);
  EXPECT_NE(capped_link.id, delta_link.id);

  EXPECT_EQ(file_list_bytes({"b", "a", "b"}, {"z"}), std::string("Hollowquill file list 1\na\0b\0\0z\0\0", 32));
  const ArchiveIdentity delta_of{"0123456789abcdef0123456789abcdef", ArchiveLink{"base-20240101-000000.zip", ""}};
  EXPECT_EQ(file_list_bytes({"a"}, {}, delta_of),
            std::string("Hollowquill file list 2\n0123456789abcdef0123456789abcdef\nbase-20240101-000000.zip \na\0\0\0",
                        87));
  for (const char* forged : {"Hollowquill file list 2\nnot-an-id\n\na\0\0\0",
                             "Hollowquill file list 2\n0123456789abcdef0123456789abcdef\nno-space\na\0\0\0",
                             "Hollowquill file list 2\n0123456789abcdef0123456789abcdef\nbase.zip bad-id\na\0\0\0"}) {
    EXPECT_FALSE(FileList::parse(std::string(forged, std::strlen(forged) + 3))) << forged;
  }
}

// Archives a plugin may drop into the backups folder with a list of their
// own: a list that would leave less than its archive holds, or is not its
// archive's single last entry, or is too large, refuses the restore before
// anything changes; names outside the world folders match nothing.
TEST(FileListEntry, AForgedListNeverLeavesLessThanItsArchiveHolds) {
  const std::string damaged = "the backup of 2024-01-01T00:01:00Z cannot be restored: its list of files is damaged";
  const std::string world_only = file_list_bytes({"world/level.dat"}, {});
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;  // before the closing list
    std::optional<std::string> list;                            // the closing entry
    std::string refusal;                                        // none: the restore goes through
  } cases[] = {
      {"a list naming nothing", {{"world/level.dat", "forged"}}, file_list_bytes({}, {}), damaged},
      {"a list naming only other files", {{"world/level.dat", "forged"}}, file_list_bytes({"world/other"}, {}),
       damaged},
      {"a list in the middle", {{std::string(kFileListEntry), world_only}, {"world/level.dat", "forged"}}, {}, damaged},
      {"a list twice", {{"world/level.dat", "forged"}, {std::string(kFileListEntry), world_only}}, world_only, damaged},
      {"a list that is no list", {{"world/level.dat", "forged"}}, std::string("world/level.dat\n"), damaged},
      {"a list past 64 MiB", {{"world/level.dat", "forged"}},
       world_only + std::string((std::size_t{64} << 20) - world_only.size() + 1, 'x'),
       "the backup of 2024-01-01T00:01:00Z cannot be restored: its list of files is larger than 64 MiB"},
      // Names no archive of the chain holds refuse the point; nothing outside
      // the world is ever pruned.
      {"a list naming paths outside the world",
       {{"world/level.dat", "forged"}},
       file_list_bytes({"../outside.txt", "/etc/passwd", "server.properties", "world/level.dat"}, {"..", "/"}),
       "the backup of 2024-01-01T00:01:00Z can no longer be restored: an archive it builds on is missing or damaged"},
      {"a list naming less than the chain holds", {{"world/level.dat", "forged"}},
       file_list_bytes({"world/level.dat"}, {}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir server;
    const BackupTarget target{server.path(), BackupEdition::java, true, 10};
    write_file(server / "world/level.dat", "level 1", 100);
    write_file(server / "world/region/r.0.0.mca", "region", 100);
    write_file(server / "server.properties", "motd=mine");
    // The base as an earlier version wrote it, with a list that carries no id:
    // the planted delta continues its chain.
    fs::create_directories(server / "backups");
    const std::vector<std::string> world = {"world/level.dat", "world/region/r.0.0.mca"};
    const ClosingEntry earlier_list{std::string(kFileListEntry),
                                    [&](const ZipWriteReport&) { return file_list_bytes(world, {}); }};
    ASSERT_TRUE(write_zip(server / "backups/base-20240101-000000.zip",
                          {ZipSource{world[0], server / world[0]}, ZipSource{world[1], server / world[1]}},
                          ZipWriteOptions{}, earlier_list));
    TempDir sources;
    std::vector<ZipSource> entries;
    for (const auto& [name, bytes] : c.entries) {
      const fs::path file = sources / std::to_string(entries.size());
      write_file(file, bytes);
      entries.push_back(ZipSource{name, file});
    }
    ClosingEntry closing;
    if (c.list) closing = ClosingEntry{std::string(kFileListEntry), [&](const ZipWriteReport&) { return *c.list; }};
    ASSERT_TRUE(write_zip(server / "backups/delta-20240101-000100.zip", entries, ZipWriteOptions{}, closing));
    const auto before = testing::snapshot(server.path());

    testing::TestJournal journal(server.path());
    const auto applied = restore_backup_now(target, std::nullopt, journal);
    if (c.refusal.empty()) {
      ASSERT_TRUE(applied) << applied.error().message;
      const std::map<std::string, std::string> restored = {{"server.properties", "motd=mine"},
                                                           {"world/level.dat", "forged"}};
      EXPECT_EQ(testing::server_state(server.path()), restored);
      continue;
    }
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message, c.refusal);
    EXPECT_EQ(testing::snapshot(server.path()), before);
  }
}

// An archive whose list carries no id, planted after a base of this version,
// is no delta of it: that base is no base of the planted point.
TEST(FileListEntry, APlantedArchiveWithoutAnIdDoesNotBuildOnABaseWithOne) {
  TempDir server;
  const BackupTarget target{server.path(), BackupEdition::java, true, 10};
  write_file(server / "world/level.dat", "level 1", 100);
  auto base = create_backup_archive_now(target, false);
  ASSERT_TRUE(base && base->has_value());
  testing::restamp((*base)->entry, "20240101-000000");
  write_file(server / "forged", "forged");
  const ClosingEntry list{std::string(kFileListEntry),
                          [](const ZipWriteReport&) { return file_list_bytes({"world/level.dat"}, {}); }};
  ASSERT_TRUE(write_zip(server / "backups/delta-20240101-000100.zip", {ZipSource{"world/level.dat", server / "forged"}},
                        ZipWriteOptions{}, list));
  const auto before = testing::snapshot(server.path());
  testing::TestJournal journal(server.path());
  const auto applied = restore_backup_now(target, std::nullopt, journal);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, base_gone_text(*parse_name_stamp("20240101-000100")));
  EXPECT_EQ(testing::snapshot(server.path()), before);
  // Its own point restores as it was.
  ASSERT_TRUE(restore_backup_now(target, *parse_name_stamp("20240101-000000"), journal));
  EXPECT_EQ(testing::read_file(server / "world/level.dat"), "level 1");
}

}  // namespace
}  // namespace hq::server::backup
