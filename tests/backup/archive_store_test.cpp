/*
 * Checks the backup store's naming and listing rules. Time points round-trip through RFC 3339 text
 * that carries a fraction only when it is nonzero. Archive file names are accepted only in the
 * exact lower-case kind-date-time.zip form with a real calendar date, and parsing then formatting
 * gives back the same name. list_backups returns only the archives in backups/ that are regular
 * files or links to them, ordered by time with a base ahead of a delta of the same second. Two
 * archives written within one second must get distinct names.
 */
#include "server/backup/archive_store.hpp"
#include "server/backup/time_stamps.hpp"

#include "backup/backup_test_util.hpp"
#include "support/hostile_files.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace hq::server::backup {
namespace {

using namespace std::chrono;

TEST(TimeStamps, Rfc3339WritesAFractionOnlyWhenThereIsOne) {
  // parse_name_stamp reads the compact date-time form used inside archive names.
  const TimePoint second = *parse_name_stamp("20240131-235959");
  const struct {
    nanoseconds fraction;
    const char* text;
  } cases[] = {
      {nanoseconds{0}, "2024-01-31T23:59:59Z"},
      {milliseconds{120}, "2024-01-31T23:59:59.120Z"},
      {microseconds{120001}, "2024-01-31T23:59:59.120001Z"},
      {nanoseconds{5}, "2024-01-31T23:59:59.000000005Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(second + c.fraction), c.text);
    EXPECT_EQ(parse_rfc3339(c.text), second + c.fraction);
  }
  // Offsets are folded into UTC: 00:59:59 at +01:00 on the first of February is 23:59:59Z on the
  // day before.
  EXPECT_EQ(parse_rfc3339("2024-02-01T00:59:59+01:00"), second);
  // A space in place of the T, or any text after the Z, is rejected, so the whole string must be
  // consumed.
  EXPECT_FALSE(parse_rfc3339("2024-01-31 23:59:59").has_value());
  EXPECT_FALSE(parse_rfc3339("2024-01-31T23:59:59Zjunk").has_value());
}

// Each case is a name and the kind it should parse to, or none.
TEST(ArchiveNames, OnlyTheStoresOwnNamesAreRecognised) {
  const struct {
    const char* name;
    std::optional<BackupKind> kind;
  } cases[] = {
      {"base-20240131-235959.zip", BackupKind::base},
      {"delta-20240131-235959.zip", BackupKind::delta},
      {"emergency-20240131-235959.zip", BackupKind::emergency},
      {"Base-20240131-235959.zip", {}},
      {"base-20240131-235959.ZIP", {}},
      {"base-2024-01-31-235959.zip", {}},
      {"base-20241331-235959.zip", {}},
      {"base-20240230-120000.zip", {}},
      {"base-20240131-245959.zip", {}},
      {"base-20240131-235959.zip.part", {}},
      {"manifest.json", {}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_archive_name(c.name);
    ASSERT_EQ(parsed.has_value(), c.kind.has_value()) << c.name;
    if (parsed) {
      EXPECT_EQ(parsed->kind, *c.kind);
      EXPECT_EQ(format_rfc3339(parsed->taken_at), "2024-01-31T23:59:59Z");
      // Formatting an accepted name's kind and time rebuilds the exact input.
      EXPECT_EQ(archive_name(parsed->kind, parsed->taken_at), c.name);
    }
  }
}

TEST(ArchiveListing, SortsByTimeWithBasesFirstAndIgnoresOtherFiles) {
  testing::TempDir server;
  // A server with no backups folder lists as an empty success, not as an error.
  EXPECT_TRUE(list_backups(server.path())->empty()) << "no backups folder yet";
  // The files are created out of order, mixed with names outside the store's form, including the
  // dot-prefixed part file, which must all be left out.
  for (const char* name : {"delta-20240101-000200.zip", "delta-20240101-000100.zip", "base-20240101-000100.zip",
                           "emergency-20240101-000300.zip", "notes.txt", ".hollowquill~backup-part~1.zip", "manifest.json"}) {
    testing::write_file(server / "backups" / name, "1234");
  }
  const auto listed = list_backups(server.path());
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& entry : *listed) names.push_back(entry.filename);
  // The base and the first delta share the second 00:01:00, and the base sorts first.
  EXPECT_EQ(names, (std::vector<std::string>{"base-20240101-000100.zip", "delta-20240101-000100.zip",
                                             "delta-20240101-000200.zip", "emergency-20240101-000300.zip"}));
  EXPECT_EQ(listed->front().size_bytes, 4u);
  EXPECT_EQ(listed->front().path, server / "backups" / "base-20240101-000100.zip");
  // The JSON holds filename, kind, taken_at as RFC 3339 text and size_bytes, in that order; the
  // path is left out.
  EXPECT_EQ(boost::json::serialize(to_json(listed->front())),
            R"({"filename":"base-20240101-000100.zip","kind":"base","taken_at":"2024-01-01T00:01:00Z","size_bytes":4})");
}

// Only regular files are archives: what else bears an archive's name (an
// uploaded folder, a FIFO, a link to nothing or to a folder) is not listed,
// so the cap neither counts nor deletes it; a link to an archive is one.
TEST(ArchiveListing, ListsRegularFilesAndLinksToThemOnly) {
  testing::TempDir server;
  testing::TempDir elsewhere;
  const std::filesystem::path backups = server / "backups";
  testing::write_file(backups / "base-20240101-000000.zip", "1234");
  // A folder dated 2099 would otherwise sort last and be taken for the newest archive.
  testing::write_file(backups / "delta-20991231-235959.zip/inner/x", "a folder");
  test::make_fifo(backups / "delta-20240101-000200.zip");
  test::make_link(backups / "delta-20240101-000300.zip", elsewhere / "gone.zip");
  test::make_link(backups / "delta-20240101-000400.zip", elsewhere.path());
  testing::write_file(elsewhere / "kept.zip", "12345");
  test::make_link(backups / "delta-20240101-000500.zip", elsewhere / "kept.zip");
  const auto listed = list_backups(server.path());
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& entry : *listed) names.push_back(entry.filename);
  EXPECT_EQ(names, (std::vector<std::string>{"base-20240101-000000.zip", "delta-20240101-000500.zip"}));
  // The size listed for the link is that of its target: "12345" gives 5.
  EXPECT_EQ(listed->back().size_bytes, 5u);
}

TEST(ArchiveStore, TwoArchivesInOneSecondGetTwoNamesAndNeitherIsReplaced) {
  testing::TempDir server;
  testing::write_file(server / "level.dat", "one");
  std::filesystem::create_directories(server / "backups");
  // Both calls run within one second, so a name built from the second alone would collide.
  auto first = write_archive(server.path(), BackupKind::delta, {"level.dat"}, list_of({"level.dat"}));
  auto second = write_archive(server.path(), BackupKind::delta, {"level.dat"}, list_of({"level.dat"}));
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(first->entry.filename, second->entry.filename);
  EXPECT_EQ(list_backups(server.path())->size(), 2u);
  // Both zips stay readable, so the second archive did not overwrite the first.
  EXPECT_TRUE(testing::unzip_accepts(first->entry.path));
  EXPECT_TRUE(testing::unzip_accepts(second->entry.path));
}

}  // namespace
}  // namespace hq::server::backup
