// Base, delta and emergency archives over several runs, and the cap.
#include "server/backup/archive_store.hpp"
#include "server/backup/backup_create.hpp"
#include "server/backup/backup_retention.hpp"
#include "server/backup/manifest_store.hpp"

#include "backup/backup_test_util.hpp"
#include "core/log.hpp"
#include "server/backup/backup_restore.hpp"
#include "support/immutable.hpp"
#include "support/small_disk.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace hq::server::backup {
namespace {

using testing::TempDir;
using testing::write_file;

class BackupChain : public ::testing::Test {
 protected:
  // The last field is max_backups. At 10 it stays out of the way unless a test lowers it.
  BackupTarget target() const { return BackupTarget{server.path(), BackupEdition::java, true, 10}; }

  CreatedArchive create(bool emergency = false) {
    // The result is an error on failure. On success it holds an optional that is empty when
    // nothing changed. create expects an archive and that unzip accepts it.
    auto created = create_backup_archive_now(target(), emergency);
    EXPECT_TRUE(created) << created.error().message;
    EXPECT_TRUE(created->has_value()) << "an archive was expected";
    EXPECT_TRUE(testing::unzip_accepts(created->value().entry.path));
    return **created;
  }

  // The paths the manifest recorded after the last run, in the same order as an archive's entry
  // names.
  std::vector<std::string> manifest_paths() const { return all_backup_paths(load_manifest(server.path()).files); }

  TempDir server;
};

TEST_F(BackupChain, EachRunArchivesWhatChangedSinceTheLast) {
  // The third argument sets the file's modification time. The manifest compares it together with
  // the size.
  write_file(server / "world/level.dat", "level-1", 1000);
  write_file(server / "world/region/r.0.0.mca", "region-1", 1000);
  write_file(server / "world/gone.dat", "soon deleted", 1000);
  write_file(server / "ops.json", "[]", 1000);
  // An empty folder makes no zip entry, so the base holds four files.
  std::filesystem::create_directories(server / "world/empty-folder");

  const auto base = create(true);  // the first archive is a base whatever the flag
  EXPECT_EQ(base.entry.kind, BackupKind::base);
  EXPECT_EQ(base.files_changed, 4u);
  EXPECT_EQ(testing::zip_names(base.entry.path),
            (std::vector<std::string>{"ops.json", "world/gone.dat", "world/level.dat", "world/region/r.0.0.mca"}));
  EXPECT_EQ(manifest_paths(), testing::zip_names(base.entry.path));
  // Renames the archive to a fixed earlier second. The next archive, made moments later, then
  // sorts after it.
  testing::restamp(base.entry, "20240101-000000");

  write_file(server / "world/level.dat", "level-2", 2000);         // changed
  // Same bytes but a new modification time, which is enough for the delta to take the file again.
  write_file(server / "world/region/r.0.0.mca", "region-1", 1500);  // same bytes, new time
  write_file(server / "world/region/r.1.0.mca", "region-new", 2000);
  // A deleted file makes no entry in the delta. It only leaves the manifest, which drops gone.dat
  // below.
  std::filesystem::remove(server / "world/gone.dat");
  const auto delta = create();
  EXPECT_EQ(delta.entry.kind, BackupKind::delta);
  // The three changed files are level.dat, r.0.0.mca (new time) and r.1.0.mca (new file).
  EXPECT_EQ(delta.files_changed, 3u);
  EXPECT_TRUE(testing::same_entries(testing::zip_entries(delta.entry.path), {{"world/level.dat", "level-2"},
                                                                           {"world/region/r.0.0.mca", "region-1"},
                                                                           {"world/region/r.1.0.mca", "region-new"}}));
  EXPECT_EQ(manifest_paths(), (std::vector<std::string>{"ops.json", "world/level.dat", "world/region/r.0.0.mca",
                                                        "world/region/r.1.0.mca"}));
  // The stamp is the modification time 2000 and the size: "level-2" is 7 bytes.
  EXPECT_EQ(load_manifest(server.path()).files.at("world/level.dat"), (FileStamp{2000, 7}));
  testing::restamp(delta.entry, "20240101-000100");

  write_file(server / "ops.json", "[{\"name\":\"op\"}]", 3000);
  // Once a base exists, the emergency flag gives an emergency archive holding only what changed:
  // here, ops.json.
  const auto emergency = create(true);
  EXPECT_EQ(emergency.entry.kind, BackupKind::emergency);
  EXPECT_EQ(testing::zip_names(emergency.entry.path), std::vector<std::string>{"ops.json"});
}

TEST_F(BackupChain, NothingChangedLeavesTheFolderByteIdentical) {
  write_file(server / "world/level.dat", "level", 1000);
  create();
  const auto before = testing::snapshot(server.path());
  // A run with nothing changed succeeds with no archive.
  const auto again = create_backup_archive_now(target(), false);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
  // The snapshot covers the whole folder, manifest included, so a run with nothing changed
  // rewrites nothing.
  EXPECT_EQ(testing::snapshot(server.path()), before);
}

TEST_F(BackupChain, NeedsAWorldOrAPlayerList) {
  write_file(server / "server.properties", "motd=x");
  // server.properties alone is not a world or a player list. The run fails with kNothingToBackUp.
  const auto nothing = create_backup_archive_now(target(), false);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message, kNothingToBackUp);
  // A failed run leaves no empty backups folder behind.
  EXPECT_FALSE(std::filesystem::exists(server / "backups"));

  // A level.dat at the top of the folder is enough to count as a world.
  write_file(server / "level.dat", "only this");
  EXPECT_EQ(testing::zip_names(create().entry.path), std::vector<std::string>{"level.dat"});
}

TEST_F(BackupChain, BedrockServersBackUpTheirWorldsAndLists) {
  write_file(server / "worlds/Bedrock level/db/000001.ldb", "leveldb");
  write_file(server / "worlds/Bedrock level/level.dat", "dat");
  write_file(server / "allowlist.json", "[]");
  write_file(server / "permissions.json", "[]");
  // whitelist.json is a Java list, so the Bedrock backup leaves it out and keeps allowlist.json
  // and permissions.json.
  write_file(server / "whitelist.json", "not a bedrock file");
  auto bedrock = target();
  bedrock.edition = BackupEdition::bedrock;
  auto created = create_backup_archive_now(bedrock, false);
  ASSERT_TRUE(created && created->has_value());
  EXPECT_EQ(testing::zip_names((*created)->entry.path),
            (std::vector<std::string>{"allowlist.json", "permissions.json", "worlds/Bedrock level/db/000001.ldb",
                                      "worlds/Bedrock level/level.dat"}));
}

TEST(ManifestAfterArchive, AFileThatCouldNotBeReadIsTriedAgainNextTime) {
  Manifest previous;
  // Each stamp is a time followed by a size, as in FileStamp{2000, 7} above.
  previous.files["world/known.dat"] = {100, 1};
  FileMap scan{{"world/known.dat", {200, 2}}, {"world/new.dat", {200, 3}}, {"world/ok.dat", {200, 4}}};
  // The third argument names files the archive failed to read. known.dat keeps its previous stamp
  // {100, 1}, new.dat gets none, and ok.dat takes its scanned stamp.
  const Manifest next = manifest_after_archive(scan, previous, {"world/known.dat", "world/new.dat"});
  EXPECT_EQ(next.files, (FileMap{{"world/known.dat", {100, 1}}, {"world/ok.dat", {200, 4}}}));
  // Because the manifest does not match the scan for the two failed files, the next run lists
  // exactly those as changed and tries them again.
  EXPECT_EQ(changed_backup_paths(scan, next), (std::vector<std::string>{"world/known.dat", "world/new.dat"}));
}

class RetentionCap : public BackupChain {
 protected:
  // `count` archives in distinct seconds, the last one just made.
  void make_archives(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      // A new modification time each round, 1000 + i, so every run after the first makes a delta.
      write_file(server / "world/level.dat", "level " + std::to_string(i), static_cast<std::int64_t>(1000 + i));
      const auto made = create();
      char stamp[32];
      // The stamp for round i is 20240101-0000 followed by i in two digits: for four archives
      // these are 000000, 000001 and 000002.
      std::snprintf(stamp, sizeof stamp, "20240101-0000%02zu", i);
      // The last archive keeps the name of the second it was made in. That name sorts after the
      // restamped ones, so it stays the newest.
      if (i + 1 < count) testing::restamp(made.entry, stamp);
    }
  }
};

TEST_F(RetentionCap, AtTheLimitNothingIsDeleted) {
  write_file(server / "world/region/r.0.0.mca", "region", 1);
  make_archives(3);
  auto capped = target();
  capped.max_backups = 3;
  // At the cap the result is success with no consolidated base.
  const auto result = enforce_backup_cap_now(capped);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(list_backups(server.path())->size(), 3u);
}

TEST_F(RetentionCap, OneAboveCollapsesIntoOneCompleteBaseOfALaterSecond) {
  write_file(server / "world/region/r.0.0.mca", "region", 1);
  make_archives(4);
  // The newest archive's time, which the consolidated base must follow.
  const TimePoint newest = list_backups(server.path())->back().taken_at;
  auto capped = target();
  capped.max_backups = 3;
  // Four archives against a cap of 3 collapse into a single base.
  const auto result = enforce_backup_cap_now(capped);
  ASSERT_TRUE(result && result->has_value());
  // An archive of the run's second left behind never sorts after the base.
  EXPECT_GT(std::chrono::floor<std::chrono::seconds>((*result)->taken_at),
            std::chrono::floor<std::chrono::seconds>(newest));
  const auto listed = list_backups(server.path());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().filename, (*result)->filename);
  EXPECT_EQ(listed->front().kind, BackupKind::base);
  // The base holds the newest level.dat and the region file carried over from the first base, so
  // it is a complete copy of the newest point.
  EXPECT_TRUE(testing::same_entries(testing::zip_entries(listed->front().path),
                                    {{"world/level.dat", "level 3"}, {"world/region/r.0.0.mca", "region"}}));
}

// Deletions go newest first, the old base last; one that fails keeps only
// that archive, beside the consolidated base, and the others still go.
TEST_F(RetentionCap, ADeletionThatFailsKeepsOnlyThatArchive) {
  write_file(server / "world/region/r.0.0.mca", "region", 1);
  make_archives(4);
  const auto before = list_backups(server.path());
  ASSERT_EQ(before->size(), 4u);
  // Pins the base at index 0 and the second delta at index 2, so deleting them fails and they
  // survive beside the new base.
  test::Immutable base((*before)[0].path);
  test::Immutable second_delta((*before)[2].path);
  // Without immutable-file support there is nothing to test, so the test skips.
  if (!base.pinned() || !second_delta.pinned()) GTEST_SKIP() << "this file system keeps no immutable files";
  auto capped = target();
  capped.max_backups = 3;
  const auto result = enforce_backup_cap_now(capped);
  ASSERT_TRUE(result && result->has_value());
  // Released so the temporary folder can be removed afterwards.
  base.release();
  second_delta.release();
  const auto after = list_backups(server.path());
  std::vector<std::string> names;
  for (const auto& entry : *after) names.push_back(entry.filename);
  // The old base and the pinned delta remain, with the new base last. The unpinned deltas at
  // indexes 1 and 3 are gone.
  EXPECT_EQ(names, (std::vector<std::string>{(*before)[0].filename, (*before)[2].filename, (*result)->filename}));
}

// An archive bound as a mount onto itself (as a user shares a file between
// two places) cannot be deleted: it stays beside the consolidated base, a
// warning names it with its error, and every other archive goes.
TEST_F(RetentionCap, AnArchiveThatCannotBeRemovedIsNamedAndTheOthersGo) {
  write_file(server / "world/region/r.0.0.mca", "region", 1);
  make_archives(4);
  const auto before = list_backups(server.path());
  ASSERT_EQ(before->size(), 4u);
  const BackupEntry pinned = (*before)[1];
  TempDir scratch;
  // The bind mount needs a mount namespace of its own. on_small_disk provides one and runs the
  // lambda inside it, or reports unavailable, and the test then skips.
  const auto ran = test::on_small_disk(scratch.path(), "size=1m", [&] {
    // With the file bind-mounted onto itself, removing it fails with EBUSY, the error the warning
    // must name.
    ASSERT_EQ(::mount(pinned.path.c_str(), pinned.path.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    log::Options logging;
    logging.color = false;
    // Colour off, so the captured log is plain text that the searches below can match.
    log::install(logging);
    ::testing::internal::CaptureStdout();
    auto capped = target();
    // Four archives against a cap of 2 force a consolidation that has to delete the pinned one.
    capped.max_backups = 2;
    const auto result = enforce_backup_cap_now(capped);
    const std::string logged = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result && result->has_value()) << (result ? "nothing consolidated" : result.error().message);
    std::vector<std::string> names;
    const auto after = list_backups(server.path());
    for (const auto& entry : *after) names.push_back(entry.filename);
    EXPECT_EQ(names, (std::vector<std::string>{pinned.filename, (*result)->filename}));
    EXPECT_NE(logged.find(" warning "), std::string::npos) << logged;
    EXPECT_NE(logged.find("archive=" + pinned.filename), std::string::npos) << logged;
    EXPECT_NE(logged.find("err=" + os_error_text(EBUSY)), std::string::npos) << logged;
    // Undone inside the namespace so that the temporary folder can be removed.
    ASSERT_EQ(::umount(pinned.path.c_str()), 0);
  });
  if (ran == test::SmallDiskRun::unavailable) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(ran, test::SmallDiskRun::passed);
}

// An archive named in a later second than the clock shows (one a plugin put
// there, or a clock set back) does not hold the cap back.
TEST_F(RetentionCap, AnArchiveNamedInTheFutureDoesNotHoldTheCapBack) {
  write_file(server / "world/region/r.0.0.mca", "region", 1);
  make_archives(3);
  const auto listed = list_backups(server.path());
  // A copy of the newest archive under a 2099 name brings the count to four, one above the cap.
  std::filesystem::copy_file(listed->back().path, server / "backups/delta-20991231-235959.zip");
  auto capped = target();
  capped.max_backups = 3;
  const auto started = std::chrono::steady_clock::now();
  const auto result = enforce_backup_cap_now(capped);
  // The cap must not wait for the clock to reach the future second. The 10 s bound catches such a
  // wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_TRUE(result && result->has_value());
}

TEST_F(RetentionCap, KeepsEverythingWhenTheBaseWouldBeIncomplete) {
  write_file(server / "world/region/r.0.0.mca", "region", 1);
  make_archives(3);
  auto capped = target();
  // A cap of 1 on three archives needs a consolidation that reads the whole chain.
  capped.max_backups = 1;
  const auto listed = list_backups(server.path());
  const BackupEntry base = listed->front();
  const BackupEntry middle = (*listed)[1];
  const std::string base_bytes = testing::read_file(base.path);
  const std::string middle_bytes = testing::read_file(middle.path);
  // Matches the error the cap reports when it keeps the old archives.
  const auto kept = [](const std::string& message) {
    return message.starts_with("could not consolidate the backups: ") &&
           message.ends_with(", so the older archives were kept");
  };
  const auto archives = [&] {  // every name in backups/, so that nothing unfinished stays either
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(server / "backups")) {
      names.insert(entry.path().filename().string());
    }
    return names;
  };
  // The names in backups/ before any case, the set every case must return to.
  const auto before = archives();

  // An archive of the point's chain that cannot be read, that lacks a path
  // the point's list names, or whose entry fails its checksum.
  std::string flipped = base_bytes;
  // Index just past the first place the entry's name appears in the base's bytes. One byte after
  // that is flipped by XOR 0x55, the case the list calls a checksum failure.
  const std::size_t data = flipped.find("world/region/r.0.0.mca") + std::string("world/region/r.0.0.mca").size();
  flipped[data + 1] = static_cast<char>(flipped[data + 1] ^ 0x55);
  const struct {
    const char* what;
    std::function<void()> spoil;
  } cases[] = {
      {"the base cannot be read", [&] { write_file(base.path, "not a zip"); }},
      {"the base lacks a file", [&] {
         write_file(server / "elsewhere", "level 0");
         ASSERT_TRUE(write_zip(base.path.string() + ".new", {ZipSource{"world/level.dat", server / "elsewhere"}},
                               ZipWriteOptions{}));
         std::filesystem::rename(base.path.string() + ".new", base.path);
       }},
      {"an entry of the base fails its checksum", [&] { write_file(base.path, flipped); }},
      {"the middle delta is gone", [&] { std::filesystem::remove(middle.path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    // Each case must fail the cap with the kept-archives message.
    const auto result = enforce_backup_cap_now(capped);
    ASSERT_FALSE(result);
    EXPECT_TRUE(kept(result.error().message)) << result.error().message;
    // Both archives are put back after each case, so every case starts from the intact chain.
    write_file(base.path, base_bytes);
    write_file(middle.path, middle_bytes);
    // Nothing was deleted and no unfinished file is left in backups/.
    EXPECT_EQ(archives(), before);
  }

  std::filesystem::remove(manifest_path(server.path()));  // an empty manifest
  // Without a manifest there is no point to consolidate, so the cap fails.
  EXPECT_FALSE(enforce_backup_cap_now(capped));
  auto without_manifest = before;
  without_manifest.erase("manifest.json");
  // The manifest is the only name missing, so the failed cap touched no archive.
  EXPECT_EQ(archives(), without_manifest);
}

// The consolidated base is the point the manifest names, read from its
// archives: what the game writes after that backup is not in it.
TEST_F(RetentionCap, CopiesThePointFromItsArchivesNotFromTheWorld) {
  write_file(server / "world/region/r.0.0.mca", "region", 1);
  write_file(server / "world/data/gone.dat", "gone later", 1);
  write_file(server / "world/level.dat", "level 0", 1000);
  // First point: region, gone.dat and level 0.
  testing::restamp(create().entry, "20240101-000000");
  // gone.dat leaves the world before the second point, so the consolidated base must not hold it.
  std::filesystem::remove(server / "world/data/gone.dat");
  write_file(server / "world/level.dat", "level 1", 1001);
  testing::restamp(create().entry, "20240101-000001");
  write_file(server / "world/level.dat", "level 2", 1002);
  create();
  // Changes after the last point: the region rewritten and level.dat deleted. Neither may reach
  // the base.
  write_file(server / "world/region/r.0.0.mca", "rewritten since", 5000);
  std::filesystem::remove(server / "world/level.dat");
  auto capped = target();
  capped.max_backups = 1;
  const auto result = enforce_backup_cap_now(capped);
  ASSERT_TRUE(result && result->has_value()) << (result ? "" : result.error().message);
  EXPECT_TRUE(testing::same_entries(testing::zip_entries((*result)->path),
                                    {{"world/level.dat", "level 2"}, {"world/region/r.0.0.mca", "region"}}));
  // The manifest now names the consolidated base as its archive, so later runs build on it.
  EXPECT_EQ(load_manifest(server.path()).archive->name, (*result)->filename);
  EXPECT_TRUE(testing::unzip_accepts((*result)->path));
  // The next backup is a delta on it.
  write_file(server / "world/level.dat", "level 9", 9000);
  const auto next = create();
  EXPECT_EQ(next.entry.kind, BackupKind::delta);
}

// A base of another server with the same file names, planted under a name
// later than every archive: the cap's base is this server's newest point,
// and the planted archive goes with the others, nothing of it copied.
TEST_F(RetentionCap, AForeignBasePlantedUnderALaterNameGoesAndIsNeverCopied) {
  write_file(server / "world/region/r.0.0.mca", "region", 1);
  make_archives(3);
  TempDir other;
  write_file(other / "world/region/r.0.0.mca", "the other server's region", 1);
  write_file(other / "world/level.dat", "the other server's level", 1);
  // A base made in another server's folder, holding the same paths with other bytes.
  const auto foreign = create_backup_archive_now(BackupTarget{other.path(), BackupEdition::java, true, 10}, false);
  ASSERT_TRUE(foreign && foreign->has_value());
  // Copied in under a base name dated 2099, later than every real archive.
  std::filesystem::copy_file((*foreign)->entry.path, server / "backups/base-20991231-235959.zip");
  // Written after the last point. The base must still hold "level 2".
  write_file(server / "world/level.dat", "written by the game after the point", 5000);
  auto capped = target();
  // A cap of 1 sweeps the planted archive out with the others.
  capped.max_backups = 1;
  const auto result = enforce_backup_cap_now(capped);
  ASSERT_TRUE(result && result->has_value()) << (result ? "nothing consolidated" : result.error().message);
  const auto listed = list_backups(server.path());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().filename, (*result)->filename);
  EXPECT_TRUE(testing::same_entries(testing::zip_entries((*result)->path),
                                    {{"world/level.dat", "level 2"}, {"world/region/r.0.0.mca", "region"}}));
  testing::TestJournal journal(server.path());
  // Restoring with no point given yields exactly the consolidated content, with nothing of the
  // other server's files.
  const auto restored = restore_backup_now(target(), std::nullopt, journal);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(testing::snapshot(server / "world"),
            (std::map<std::string, std::string>{{"level.dat", "level 2"}, {"region/r.0.0.mca", "region"}}));
}

// Waits until the clock has just begun a second, so that a few milliseconds
// of work after it fall within that second.
void at_the_start_of_a_second() {
  // If the clock shows 12:00:00.700, ceil gives 12:00:01, so the sleep ends at 12:00:01.020.
  std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(Clock::now()) +
                                std::chrono::milliseconds(20));
}

// Drops the fraction: 12:00:01.020 becomes 12:00:01.
std::chrono::sys_seconds second_of(TimePoint time) { return std::chrono::floor<std::chrono::seconds>(time); }

// Two archives written back to back, the second begun while the clock still
// shows the first one's second: the second waits for a second of its own, so
// that the first one's point never takes it in, and each point restores the
// world it was taken of.
TEST(ArchivesInOneSecond, EachGetsASecondOfItsOwnAndRestoresItsOwnWorld) {
  struct Made {
    BackupEntry first, second;
    TimePoint second_begun;  // when the second archive was asked for
  };
  using World = std::map<std::string, std::string>;
  const World w1 = {{"world/level.dat", "level 1"}, {"world/region/r.0.0.mca", "region 1"}};
  const World w2 = {{"world/level.dat", "level 2"}, {"world/region/r.0.0.mca", "region 1"}};
  const World w3 = {{"world/level.dat", "level 3"}, {"world/region/r.0.0.mca", "region 3"}};
  const auto set_world = [](const TempDir& server, const World& world, std::int64_t modified) {
    for (const auto& [name, bytes] : world) write_file(server / name, bytes, modified);
  };
  // The last listed archive, which sorts newest.
  const auto newest = [](const TempDir& server) { return list_backups(server.path())->back(); };
  const struct {
    const char* what;
    std::function<Made(TempDir& server, const BackupTarget& target)> make;
    World first_world, second_world;
  } cases[] = {
      {"a consolidated base, then a delta",
       [&](TempDir& server, const BackupTarget& target) {
         set_world(server, w1, 100);
         // .value() on both layers: the run must succeed and must make an archive.
         testing::restamp(create_backup_archive_now(target, false).value()->entry, "20240101-000000");
         set_world(server, w2, 200);
         testing::restamp(create_backup_archive_now(target, false).value()->entry, "20240101-000100");
         // A cap of 1 on two archives consolidates them, so the first point is the base holding
         // w2.
         auto capped = target;
         capped.max_backups = 1;
         at_the_start_of_a_second();
         Made made;
         // The consolidated base itself, not a created archive, is the first point.
         made.first = enforce_backup_cap_now(capped).value().value();
         set_world(server, w3, 300);
         // Taken just before the request, to check below that it falls in the base's second.
         made.second_begun = Clock::now();
         made.second = create_backup_archive_now(target, false).value()->entry;
         EXPECT_EQ(made.second.kind, BackupKind::delta);
         return made;
       },
       w2, w3},
      {"a first base, then its mark of the crash",
       [&](TempDir& server, const BackupTarget& target) {
         set_world(server, w1, 100);
         at_the_start_of_a_second();
         Made made;
         // A first run with the emergency flag writes a base and then its emergency archive, both
         // from this one call.
         made.first = create_backup_archive_now(target, true).value()->entry;
         // Both archives come from one call, so the second is taken as begun at the first's time.
         made.second_begun = made.first.taken_at;
         // The emergency archive sorts after the base, so it is the newest entry.
         made.second = newest(server);
         EXPECT_EQ(made.second.kind, BackupKind::emergency);
         return made;
       },
       w1, w1},
      {"a delta, then an emergency archive",
       [&](TempDir& server, const BackupTarget& target) {
         set_world(server, w1, 100);
         testing::restamp(create_backup_archive_now(target, false).value()->entry, "20240101-000000");
         set_world(server, w2, 200);
         at_the_start_of_a_second();
         Made made;
         made.first = create_backup_archive_now(target, false).value()->entry;
         set_world(server, w3, 300);
         made.second_begun = Clock::now();
         made.second = create_backup_archive_now(target, true).value()->entry;
         EXPECT_EQ(made.second.kind, BackupKind::emergency);
         return made;
       },
       w2, w3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A busy machine may take the rest of the second before the second
    // archive is asked for: such a round shows nothing and is made again.
    std::optional<TempDir> made_in;
    Made made;
    // At most 10 rounds. emplace destroys the previous folder, so each round starts empty.
    for (int round = 0; round < 10; ++round) {
      made_in.emplace();
      made = c.make(*made_in, BackupTarget{made_in->path(), BackupEdition::java, true, 10});
      // The round counts only once the second archive was asked for within the first one's second.
      if (second_of(made.second_begun) == second_of(made.first.taken_at)) break;
    }
    const TempDir& server = *made_in;
    const BackupTarget target{server.path(), BackupEdition::java, true, 10};
    // Fails if every round began late.
    ASSERT_EQ(second_of(made.second_begun), second_of(made.first.taken_at)) << "the second archive was begun late";
    // The second archive's stamp must fall in a later second than the first's.
    EXPECT_NE(second_of(made.second.taken_at), second_of(made.first.taken_at))
        << made.first.filename << " and " << made.second.filename;
    testing::TestJournal journal(server.path());
    // Both points are restored in turn into the same folder, and each must give back exactly the
    // world it was taken of.
    for (const auto& [point, world] : {std::pair{made.first, c.first_world}, std::pair{made.second, c.second_world}}) {
      SCOPED_TRACE(point.filename);
      // restore_backup_now takes the point's time and the journal.
      const auto restored = restore_backup_now(target, point.taken_at, journal);
      ASSERT_TRUE(restored) << restored.error().message;
      EXPECT_EQ(testing::server_state(server.path()), world);
    }
  }
}

}  // namespace
}  // namespace hq::server::backup
