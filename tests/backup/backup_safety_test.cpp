// What a server folder may hold that must not break or leak out of a backup.
#include "server/backup/backup_create.hpp"
#include "server/backup/backup_restore.hpp"
#include "server/backup/backup_sources.hpp"
#include "server/backup/zip_extract.hpp"
#include "server/backup/zip_writer.hpp"

#include "backup/backup_test_util.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace hq::server::backup {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> scanned_paths(const fs::path& server) {
  const auto scan = scan_files(backup_sources(server, BackupEdition::java), server);
  EXPECT_TRUE(scan);
  return all_backup_paths(*scan);
}

TEST(BackupWalk, FollowsLinksOnlyInsideTheServerFolderAndEndsOnCycles) {
  TempDir outside;
  write_file(outside / "secret.txt", "private");
  TempDir server;
  write_file(server / "world/level.dat", "level");
  write_file(server / "ops.json", "[]");
  fs::create_directory_symlink(outside.path(), server / "world/out-folder");
  fs::create_symlink(outside / "secret.txt", server / "world/out-file");
  fs::create_symlink(server / "ops.json", server / "world/ops-link");  // inside: followed
  fs::create_directory_symlink(server / "world", server / "world/loop");
  fs::create_symlink(server / "world/missing", server / "world/dangling");
  ASSERT_EQ(::mkfifo((server / "world/pipe").c_str(), 0644), 0);

  EXPECT_EQ(scanned_paths(server.path()),
            (std::vector<std::string>{"ops.json", "world/level.dat", "world/ops-link"}));
}

TEST(BackupWalk, EmptyFoldersAndAMissingWorldLeaveNoTrace) {
  TempDir server;
  write_file(server / "ops.json", "[]");
  fs::create_directories(server / "world_nether/DIM-1/empty");
  EXPECT_EQ(scanned_paths(server.path()), std::vector<std::string>{"ops.json"});
}

TEST(BackupNames, TwoRunsInOneSecondKeepBothArchives) {
  TempDir server;
  const BackupTarget target{server.path(), BackupEdition::java, true, 10};
  write_file(server / "world/level.dat", "one", 1000);
  const auto first = create_backup_archive_now(target, false);
  write_file(server / "world/level.dat", "two", 2000);
  const auto second = create_backup_archive_now(target, false);
  ASSERT_TRUE(first && first->has_value());
  ASSERT_TRUE(second && second->has_value());
  EXPECT_NE((*first)->entry.filename, (*second)->entry.filename);
  EXPECT_TRUE(testing::same_entries(testing::zip_entries((*first)->entry.path), {{"world/level.dat", "one"}}));
  EXPECT_TRUE(testing::same_entries(testing::zip_entries((*second)->entry.path), {{"world/level.dat", "two"}}));
}

TEST(EntryNames, OnlyNamesThatStayInsideAreSafe) {
  const struct {
    std::string name;
    bool safe;
  } cases[] = {
      {"world/level.dat", true},     {"a/../b", true},         {"./world/x", true},
      {"world\\region\\r.mca", true}, {"../x", false},          {"world/../../x", false},
      {"..\\x", false},              {"/x", false},            {"\\x", false},
      {"C:/x", false},               {"c:x", false},           {"COM1:/x", false},
      {std::string("wo\0rld", 6), false}, {"", false},
      // A ":" past the start is an ordinary character of a Linux file name.
      {"world/data/minecraft:overworld.dat", true}, {"world/CON:x", true}, {"ab:c/d", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_entry_name(c.name), c.safe) << c.name;

  // Where "\\" is a name character (archives made on Unix), only "/" climbs.
  const struct {
    std::string name;
    bool safe;
  } unix_cases[] = {
      {"world\\..\\..\\x", true}, {"..\\x", true}, {"../x", false}, {"\\x", false}, {"C:\\x", false},
  };
  for (const auto& c : unix_cases) EXPECT_EQ(is_safe_entry_name(c.name, false), c.safe) << c.name;
}

TEST(PlantedArchive, NamesThatClimbOutAreRefusedAndNothingChanges) {
  TempDir top;
  const fs::path server = top / "server";
  write_file(server / "world/level.dat", "current");
  write_file(top / "escaped.txt", "planted");
  fs::create_directories(server / "backups");
  ZipWriteOptions options;
  ASSERT_TRUE(write_zip(server / "backups/base-20240101-000000.zip", server, {"world/level.dat", "../escaped.txt"},
                        options));
  fs::remove(top / "escaped.txt");
  const auto before = testing::snapshot(server);

  testing::TestJournal journal(server);
  const auto restored = restore_backup_now(BackupTarget{server, BackupEdition::java, true, 10}, std::nullopt, journal);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message, kInvalidFilePath);
  EXPECT_FALSE(fs::exists(top / "escaped.txt"));
  EXPECT_EQ(testing::snapshot(server), before) << "no staging or pre-restore folder, world untouched";
}

}  // namespace
}  // namespace hq::server::backup
