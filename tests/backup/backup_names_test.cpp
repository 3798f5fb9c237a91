// Names that Linux allows and a world kept elsewhere behind a link: they are
// archived, restored and consolidated like any other file.
#include "server/backup/archive_store.hpp"
#include "server/backup/backup_create.hpp"
#include "server/backup/backup_restore.hpp"
#include "server/backup/backup_retention.hpp"
#include "server/backup/backup_sources.hpp"
#include "server/backup/zip_extract.hpp"
#include "server/backup/zip_writer.hpp"

#include "backup/backup_test_util.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace hq::server::backup {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Names with ":" and "\", in a world folder that links out of the server folder.
class LinkedWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(disk / "world-on-disk");
    fs::create_directory_symlink(disk / "world-on-disk", server / "world");
    write_file(server / "world/level.dat", testing::repetitive_bytes(5000), 1000);
    write_file(server / "world/data/minecraft:overworld.dat", "overworld", 1000);
    write_file(server / "world/region\\r.0.0.mca", testing::random_bytes(70000, 3), 1000);
    write_file(server / "world_nether/DIM-1/a:b\\c", "nether", 1000);
    write_file(server / "ops.json", "[]", 1000);
  }

  BackupTarget target(std::uint32_t max_backups = 10) const {
    return BackupTarget{server.path(), BackupEdition::java, true, max_backups};
  }

  void create() {
    const auto created = create_backup_archive_now(target(), false);
    ASSERT_TRUE(created) << created.error().message;
    ASSERT_TRUE(created->has_value());
  }

  // Changes the world after the last backup, then restores and compares.
  void damage_restore_and_compare(const std::map<std::string, std::string>& expected) {
    write_file(server / "world/data/minecraft:overworld.dat", "damaged", 9000);
    fs::remove(server / "world/region\\r.0.0.mca");
    write_file(server / "world_nether/DIM-1/a:b\\c", "damaged", 9000);
    testing::TestJournal journal(server.path());
    const auto restored = restore_backup_now(target(), std::nullopt, journal);
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(testing::server_state(server.path()), expected);
    EXPECT_FALSE(fs::exists(journal.file()));
    EXPECT_TRUE(fs::is_symlink(server / "world")) << "the link stays in place";
    EXPECT_EQ(fs::read_symlink(server / "world"), disk / "world-on-disk");
    for (const auto* folder : {&server, &disk}) {
      for (const auto& entry : fs::directory_iterator(folder->path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".hollowquill~")) << entry.path();
      }
    }
  }

  TempDir disk;
  TempDir server;
};

TEST_F(LinkedWorld, BackupAndRestoreBringBackEveryNameByteForByteBeforeAndAfterConsolidation) {
  ASSERT_NO_FATAL_FAILURE(create());
  write_file(server / "world/data/minecraft:overworld.dat", "overworld, later", 2000);
  write_file(server / "world/new\\file.dat", "new", 2000);
  ASSERT_NO_FATAL_FAILURE(create());
  const auto expected = testing::server_state(server.path());
  ASSERT_EQ(expected.size(), 6u);
  ASSERT_EQ(expected.at("world/region\\r.0.0.mca"), testing::random_bytes(70000, 3));

  ASSERT_NO_FATAL_FAILURE(damage_restore_and_compare(expected));

  // The cap merges the history into one base holding every name.
  const auto capped = enforce_backup_cap_now(target(1));
  ASSERT_TRUE(capped && capped->has_value()) << (capped ? "no base" : capped.error().message);
  ASSERT_EQ(list_backups(server.path())->size(), 1u);
  ASSERT_NO_FATAL_FAILURE(damage_restore_and_compare(expected));
}

TEST_F(LinkedWorld, ALinkedWorldIsScannedButLinksBeneathItStillAreNot) {
  TempDir elsewhere;
  write_file(elsewhere / "secret.txt", "private");
  fs::create_directory_symlink(elsewhere.path(), server / "world/out");
  const auto scan = scan_files(backup_sources(server.path(), BackupEdition::java), server.path());
  ASSERT_TRUE(scan) << scan.error().message;
  EXPECT_EQ(all_backup_paths(*scan),
            (std::vector<std::string>{"ops.json", "world/data/minecraft:overworld.dat", "world/level.dat",
                                      "world/region\\r.0.0.mca", "world_nether/DIM-1/a:b\\c"}));
}

// Runs `body` in a child process as the unprivileged user "nobody" (root reads
// every folder whatever its mode) and returns its exit code.
template <class Body>
int as_nobody(Body body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST(UnreadableSource, AWorldThatCannotBeReadFailsTheBackupWhileEntriesBeneathAreSkipped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir server;
  fs::permissions(server.path(), fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  write_file(server / "world/level.dat", "level");
  write_file(server / "world/locked/r.mca", "region");
  fs::permissions(server / "world/locked", fs::perms::owner_all);
  const BackupTarget target{server.path(), BackupEdition::java, true, 10};

  // Readable world, unreadable folder beneath it: scanned without that folder.
  EXPECT_EQ(as_nobody([&] {
              const auto scan = scan_files(backup_sources(server.path(), BackupEdition::java), server.path());
              return scan && all_backup_paths(*scan) == std::vector<std::string>{"world/level.dat"} ? 0 : 1;
            }),
            0);

  // The world itself unreadable: no backup, an error instead.
  fs::permissions(server / "world", fs::perms::owner_all);
  EXPECT_EQ(as_nobody([&] {
              const auto created = create_backup_archive_now(target, false);
              return !created && created.error().message.find("Permission denied") != std::string::npos ? 0 : 1;
            }),
            0);
  EXPECT_FALSE(fs::exists(server / "backups"));
}

// A folder that a backup could not read is marked so in its list: a restore
// of that point keeps what older archives hold beneath it, and still leaves
// out what was removed elsewhere.
TEST(UnreadableSource, ARestoreKeepsWhatOlderArchivesHoldBeneathAFolderTheBackupCouldNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir server;
  const BackupTarget target{server.path(), BackupEdition::java, true, 10};
  write_file(server / "world/level.dat", "level 1", 100);
  write_file(server / "world/locked/r.mca", "region", 100);
  write_file(server / "world/gone.dat", "gone", 100);
  const auto base = create_backup_archive_now(target, false);
  ASSERT_TRUE(base && base->has_value());
  testing::restamp((*base)->entry, "20240101-000000");
  // Everyone may write the world and the backups, but not read world/locked.
  constexpr auto read_write = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write | fs::perms::others_read | fs::perms::others_write;
  for (const auto& entry : fs::recursive_directory_iterator(server.path())) {
    fs::permissions(entry.path(), entry.is_directory() ? fs::perms::all : read_write);
  }
  fs::permissions(server.path(), fs::perms::all);
  fs::permissions(server / "world/locked", fs::perms::owner_all);
  fs::remove(server / "world/gone.dat");

  EXPECT_EQ(as_nobody([&] {
              write_file(server / "world/level.dat", "level 2");
              const auto delta = create_backup_archive_now(target, false);
              return delta && delta->has_value() && testing::zip_names((*delta)->entry.path) ==
                                                        std::vector<std::string>{"world/level.dat"}
                         ? 0
                         : 1;
            }),
            0);
  testing::TestJournal journal(server.path());
  const auto restored = restore_backup_now(target, std::nullopt, journal);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(testing::server_state(server.path()),
            (std::map<std::string, std::string>{{"world/level.dat", "level 2"}, {"world/locked/r.mca", "region"}}));
}

TEST(ArchiveHost, BackslashSeparatesOnlyInArchivesMadeElsewhereThanUnix) {
  const struct {
    bool made_on_windows;
    const char* lands_at;
  } cases[] = {
      {false, "world/region\\r.0.0.mca"},
      {true, "world/region/r.0.0.mca"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "source", "region");
    fs::create_directory(dir / "out");
    ASSERT_TRUE(write_zip(dir / "a.zip", {ZipSource{"world/region\\r.0.0.mca", dir / "source"}}, ZipWriteOptions{}));
    EXPECT_TRUE(made_on_unix(dir / "a.zip"));
    if (c.made_on_windows) testing::mark_made_on_windows(dir / "a.zip");
    const auto extracted = extract_zip(dir / "a.zip", dir / "out");
    ASSERT_TRUE(extracted) << extracted.error().message;
    EXPECT_EQ(testing::snapshot(dir / "out"), (std::map<std::string, std::string>{{c.lands_at, "region"}}))
        << c.lands_at;
  }
}

// Bit 11 of each entry's flags ("the name is UTF-8"), by name, from its
// directory record; with `mark`, it is then set in both headers of every
// name beyond ASCII, as earlier versions wrote them.
std::map<std::string, bool> utf8_flags(const fs::path& archive, bool mark = false) {
  std::string bytes = testing::read_file(archive);
  const auto le16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
  };
  std::map<std::string, bool> flags;
  const struct {
    std::string signature;
    std::size_t flags_at, name_size_at, name_at;
  } headers[] = {{std::string("PK\x03\x04", 4), 6, 26, 30}, {std::string("PK\x01\x02", 4), 8, 28, 46}};
  for (const auto& header : headers) {
    for (auto at = bytes.find(header.signature); at != std::string::npos; at = bytes.find(header.signature, at + 4)) {
      const std::string name = bytes.substr(at + header.name_at, le16(at + header.name_size_at));
      const bool beyond_ascii = std::any_of(name.begin(), name.end(), [](char c) { return c & 0x80; });
      flags[name] = (le16(at + header.flags_at) & 0x0800) != 0;
      if (mark && beyond_ascii) bytes[at + header.flags_at + 1] = static_cast<char>(bytes[at + header.flags_at + 1] | 8);
    }
  }
  if (mark) std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
  return flags;
}

// A file whose name is not UTF-8 (as a plugin or an unpacked archive can
// leave one) is archived under its bytes, without the UTF-8 mark that a
// UTF-8 name beyond ASCII gets, kept in the manifest, and restored under
// exactly its bytes: also from archives marked UTF-8 as earlier versions
// marked every such name.
TEST(NamesNotUtf8, AreArchivedAndRestoredUnderTheirBytes) {
  const std::string latin1 = "world/data/caf\xe9.dat";
  const std::string accented = "world/data/caf\xc3\xa9.dat";
  for (const bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "marked as UTF-8" : "as written now");
    TempDir server;
    const BackupTarget target{server.path(), BackupEdition::java, true, 10};
    write_file(server / latin1, "latin-1 name", 100);
    write_file(server / accented, "utf-8 name", 100);
    write_file(server / "world/level.dat", "level", 100);
    const auto base = create_backup_archive_now(target, false);
    ASSERT_TRUE(base && base->has_value());
    const auto flags = utf8_flags((*base)->entry.path, marked);
    EXPECT_FALSE(flags.at(latin1));
    EXPECT_TRUE(flags.at(accented));
    EXPECT_TRUE(flags.at("world/level.dat") == false);

    write_file(server / latin1, "latin-1, changed", 200);
    const auto delta = create_backup_archive_now(target, false);
    ASSERT_TRUE(delta && delta->has_value());
    EXPECT_EQ((*delta)->entry.kind, BackupKind::delta) << "the manifest keeps the name";
    utf8_flags((*delta)->entry.path, marked);

    const std::map<std::string, std::string> newest = {
        {latin1, "latin-1, changed"}, {accented, "utf-8 name"}, {"world/level.dat", "level"}};
    const std::map<std::string, std::string> first = {
        {latin1, "latin-1 name"}, {accented, "utf-8 name"}, {"world/level.dat", "level"}};
    const std::pair<std::optional<TimePoint>, std::map<std::string, std::string>> points[] = {
        {(*base)->entry.taken_at, first}, {std::nullopt, newest}};
    for (const auto& [up_to, world] : points) {
      testing::TestJournal journal(server.path());
      const auto restored = restore_backup_now(target, up_to, journal);
      ASSERT_TRUE(restored) << restored.error().message;
      EXPECT_EQ(testing::server_state(server.path()), world);
      for (const auto& entry : fs::directory_iterator(server.path())) {
        if (entry.path().filename().string().starts_with("pre-restore-")) fs::remove_all(entry.path());
      }
    }
  }
}

// Names that differ only by composition: "é" composed (c3 a9) and decomposed
// ("e" and its accent, 65 cc 81), as a Mac writes names. Each is a name of
// its own: every point, before and after the cap merges them, gives back
// every file under the exact bytes of its name, and a file removed before a
// point stays out of it.
TEST(NamesByTheirBytes, EveryPointGivesBackEachFileUnderItsOwnBytes) {
  const std::string composed = "Caf\xc3\xa9";
  const std::string decomposed = "Cafe\xcc\x81";
  using World = std::map<std::string, std::string>;
  const struct {
    const char* what;
    World first;        // beside world/level.dat
    World later;        // changed or added for the second point
    std::string gone;   // removed before the second point
  } cases[] = {
      {"a file pair",
       {{"world/data/" + composed + ".dat", "composed"}, {"world/data/" + decomposed + ".dat", "decomposed"}},
       {{"world/data/" + decomposed + ".dat", "decomposed, rewritten"}},
       {}},
      {"a lone decomposed file", {{"world/data/" + decomposed + ".dat", "first"}},
       {{"world/data/" + decomposed + ".dat", "second"}}, {}},
      {"a decomposed folder", {{"world/datapacks/" + decomposed + " Pack/pack.mcmeta", "pack"}},
       {{"world/datapacks/" + decomposed + " Pack/data/a.json", "added"}}, {}},
      {"a decomposed name inside a composed folder",
       {{"world/datapacks/" + composed + " Pack/" + decomposed + ".json", "inner"},
        {"world/datapacks/" + composed + " Pack/pack.mcmeta", "pack"}},
       {{"world/datapacks/" + composed + " Pack/" + decomposed + ".json", "inner, rewritten"}},
       {}},
      {"a decomposed file removed before the second point",
       {{"world/data/" + decomposed + ".dat", "first"}, {"world/data/" + composed + ".dat", "stays"}}, {},
       "world/data/" + decomposed + ".dat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir server;
    const BackupTarget target{server.path(), BackupEdition::java, true, 10};
    World first = c.first;
    first["world/level.dat"] = "level 1";
    for (const auto& [name, bytes] : first) write_file(server / name, bytes, 100);
    const auto base = create_backup_archive_now(target, false);
    ASSERT_TRUE(base && base->has_value());
    const auto base_entry = testing::restamp((*base)->entry, "20240101-000000");

    World second = first;
    second["world/level.dat"] = "level 2";
    for (const auto& [name, bytes] : c.later) second[name] = bytes;
    if (!c.gone.empty()) {
      second.erase(c.gone);
      fs::remove(server / c.gone);
    }
    for (const auto& [name, bytes] : second) {
      if (first.contains(name) && first.at(name) == bytes) continue;
      write_file(server / name, bytes, 200);
    }
    const auto delta = create_backup_archive_now(target, false);
    ASSERT_TRUE(delta && delta->has_value());
    EXPECT_EQ((*delta)->entry.kind, BackupKind::delta);
    const auto delta_entry = testing::restamp((*delta)->entry, "20240101-000100");
    ASSERT_EQ(testing::server_state(server.path()), second);

    const auto restores_to = [&](std::optional<TimePoint> up_to, const World& world) {
      write_file(server / "world/level.dat", "changed since", 300);
      testing::TestJournal journal(server.path());
      const auto restored = restore_backup_now(target, up_to, journal);
      ASSERT_TRUE(restored) << restored.error().message;
      EXPECT_EQ(testing::server_state(server.path()), world);
      for (const auto& entry : fs::directory_iterator(server.path())) {
        if (entry.path().filename().string().starts_with("pre-restore-")) fs::remove_all(entry.path());
      }
    };
    {
      SCOPED_TRACE("the base");
      restores_to(base_entry.taken_at, first);
    }
    {
      SCOPED_TRACE("the delta");
      restores_to(delta_entry.taken_at, second);
    }
    // The cap merges both points into one base, which holds every name.
    const BackupTarget capped{server.path(), BackupEdition::java, true, 1};
    const auto merged = enforce_backup_cap_now(capped);
    ASSERT_TRUE(merged && merged->has_value()) << (merged ? "no base" : merged.error().message);
    ASSERT_EQ(list_backups(server.path())->size(), 1u);
    SCOPED_TRACE("the consolidated base");
    restores_to(std::nullopt, second);
  }
}

}  // namespace
}  // namespace hq::server::backup
