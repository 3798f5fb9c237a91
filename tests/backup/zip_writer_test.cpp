/*
 * Checks the ZIP writer from the outside. A parameterized round trip writes files of several
 * shapes with write_zip under four option sets, then reads the archive back three ways: Info-ZIP's
 * check, an entry-by-entry comparison and the restore extractor. Separate tests cover missing or
 * non-regular inputs, an existing target, and the conversion of a name stamp to DOS date and time.
 */
#include "server/backup/zip_extract.hpp"
#include "server/backup/zip_writer.hpp"

#include "backup/backup_test_util.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace hq::server::backup {
namespace {

using testing::TempDir;

struct WriterCase {
  const char* label;
  ZipWriteOptions options;
};

// With 64 KiB chunks, the 700 KiB and 900 KiB files each span a dozen or more chunks, so chunk
// joins and their ordering across three threads are exercised.
ZipWriteOptions small_chunks(bool zip64) {
  ZipWriteOptions options;
  options.chunk_size = 64 * 1024;  // many chunks per file: dictionaries, CRC joins, ordering
  options.threads = 3;
  options.force_zip64 = zip64;
  return options;
}

class ZipWriterRoundTrip : public ::testing::TestWithParam<WriterCase> {};

// Files of every shape come back byte for byte, in the given order, from an
// archive that Info-ZIP accepts.
TEST_P(ZipWriterRoundTrip, ArchivesEveryFileExactly) {
  TempDir root;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"world/level.dat", "small"},
      {"world/empty.dat", ""},
      {"world/region/r.0.0.mca", testing::random_bytes(700 * 1024 + 13, 1)},
      {"world/region/r.0.1.mca", testing::repetitive_bytes(900 * 1024 + 7)},
      {"world/ünïcode name.json", "{}"},
      {"ops.json", "[]"},
  };
  std::vector<std::string> names;
  for (const auto& [name, data] : files) {
    testing::write_file(root / name, data);
    names.push_back(name);
  }
  TempDir out;
  const auto archive = out / "a.zip";
  // The input list sets the order, and report->written must repeat it exactly.
  const auto report = write_zip(archive, root.path(), names, GetParam().options);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->written, names);
  EXPECT_TRUE(report->skipped.empty());
  // The reported size must match the size of the archive on disk, not just be nonzero.
  EXPECT_EQ(report->archive_bytes, std::filesystem::file_size(archive));
  EXPECT_TRUE(testing::unzip_accepts(archive));
  EXPECT_TRUE(testing::same_entries(testing::zip_entries(archive), files));
  // And the extraction of restores reads every name of it, ZIP64 fields included.
  std::filesystem::create_directory(out / "extracted");
  const auto extracted = extract_zip(archive, out / "extracted");
  ASSERT_TRUE(extracted) << extracted.error().message;
  EXPECT_EQ(testing::snapshot(out / "extracted"), (std::map<std::string, std::string>(files.begin(), files.end())));
  // The random file alone takes about 700 KiB, so the archive stays under 900 KiB only if the 900
  // KiB repetitive file shrinks to well under 200 KiB.
  EXPECT_LT(std::filesystem::file_size(archive), 700 * 1024 + 200 * 1024) << "the repetitive file compresses";
}

// Each instance is named by its label, so a failure reads as, for example,
// Options/ZipWriterRoundTrip.ArchivesEveryFileExactly/zip64.
INSTANTIATE_TEST_SUITE_P(Options, ZipWriterRoundTrip,
                         ::testing::Values(WriterCase{"defaults", ZipWriteOptions{}},
                                           WriterCase{"small_chunks", small_chunks(false)},
                                           WriterCase{"zip64", small_chunks(true)},
                                           WriterCase{"one_thread", [] {
                                                        // Same small chunks, but one worker thread and
                                                        // compression level 1.
                                                        auto o = small_chunks(false);
                                                        o.threads = 1;
                                                        o.level = 1;
                                                        return o;
                                                      }()}),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(ZipWriter, SkipsWhatCannotBeOpenedAsARegularFile) {
  TempDir root;
  testing::write_file(root / "world/a", "a");
  // A named pipe exists but is not a regular file, while world/gone does not exist at all.
  ASSERT_EQ(::mkfifo((root / "world/pipe").c_str(), 0644), 0);
  TempDir out;
  const auto report = write_zip(out / "a.zip", root.path(), {"world/gone", "world/pipe", "world/a"}, {});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->written, std::vector<std::string>{"world/a"});
  // Skipped names keep the order in which they were given.
  EXPECT_EQ(report->skipped, (std::vector<std::string>{"world/gone", "world/pipe"}));
  EXPECT_EQ(testing::zip_names(out / "a.zip"), std::vector<std::string>{"world/a"});
}

TEST(ZipWriter, NeverOverwritesAnExistingFile) {
  TempDir root;
  testing::write_file(root / "x", "new");
  testing::write_file(root / "a.zip", "old");
  // The writer fails rather than replacing the file, and the old bytes stay.
  EXPECT_FALSE(write_zip(root / "a.zip", root.path(), {"x"}, {}));
  EXPECT_EQ(testing::read_file(root / "a.zip"), "old");
}

TEST(ZipWriter, DosTimesAndTheirOutOfRangeFallback) {
  const struct {
    const char* stamp;
    std::uint16_t date;
    std::uint16_t time;
  } cases[] = {
      {"20240131-235959", static_cast<std::uint16_t>((44 << 9) | (1 << 5) | 31),
       static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29)},
      {"19791231-235959", static_cast<std::uint16_t>((1 << 5) | 1), 0},
      {"21080101-000000", static_cast<std::uint16_t>((1 << 5) | 1), 0},
  };
  for (const auto& c : cases) {
    // DOS dates count years from 1980 in seven bits. For 2024-01-31 that gives 44<<9, month 1<<5
    // and day 31, and 59 seconds are stored halved as 29. The years 1979 and 2108 lie outside 1980
    // to 2107, so both fall back to 1980-01-01 at 00:00:00.
    EXPECT_EQ(dos_date_time(*parse_name_stamp(c.stamp)), std::make_pair(c.date, c.time)) << c.stamp;
  }
}

}  // namespace
}  // namespace hq::server::backup
