// Reading files another program keeps: links, FIFOs and huge files refused or
// read in part, at once and in little memory.

#include "platform/bounded_read.hpp"
#include "platform/utf8.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace hq::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Turns each ReadFault into its name, so a failed EXPECT_STREQ prints a readable fault instead of
// a raw enum value; "?" is only reached by a value outside the four cases.
const char* fault_name(ReadFault fault) {
  switch (fault) {
    case ReadFault::none: return "none";
    case ReadFault::missing: return "missing";
    case ReadFault::not_regular: return "not_regular";
    case ReadFault::failed: return "failed";
  }
  return "?";
}

// Every path is relative to base. Links count as not_regular whether they are the last part,
// dangle, or stand in the middle ("linked-logs/"), so no link is followed out of the folder;
// "../outside" is expected as failed rather than missing.
TEST(BoundedRead, OnlyRegularFilesBeneathTheFolderAreRead) {
  test::TempDir dir;
  const fs::path base = dir / "server";
  dir.write("server/logs/latest.log", "inside\n");
  dir.write("outside/latest.log", "SECRET\n");
  dir.write("server/plain.json", "[]");
  test::make_fifo(base / "fifo.json");
  test::make_fifo(base / "logs/fifo.log");
  test::make_link(base / "link.json", dir / "outside/latest.log");
  test::make_link(base / "linked-logs", dir / "outside");
  test::make_link(base / "dangling.json", dir / "nowhere");
  fs::create_directories(base / "folder.json");

  struct Case {
    const char* relative;
    ReadFault fault;
    std::string bytes;
  };
  // "plain.json/x" treats a regular file as a folder and must give not_regular, while
  // "missing/latest.log" has a missing folder on the way and gives missing.
  const Case cases[] = {
      {"plain.json", ReadFault::none, "[]"},
      {"logs/latest.log", ReadFault::none, "inside\n"},
      {"missing.json", ReadFault::missing, ""},
      {"missing/latest.log", ReadFault::missing, ""},
      {"fifo.json", ReadFault::not_regular, ""},
      {"logs/fifo.log", ReadFault::not_regular, ""},
      {"link.json", ReadFault::not_regular, ""},
      {"dangling.json", ReadFault::not_regular, ""},
      {"linked-logs/latest.log", ReadFault::not_regular, ""},
      {"folder.json", ReadFault::not_regular, ""},
      {"plain.json/x", ReadFault::not_regular, ""},
      {"../outside/latest.log", ReadFault::failed, ""},
  };
  for (const auto& c : cases) {
    // The FIFO paths are given to finishes_within along with the 10-second limit, because opening
    // a FIFO for reading blocks until a writer appears; a false result names the case that waited.
    bool finished = test::finishes_within(
        [&] {
          // Each case is read from both ends, and the head and the tail must agree on the fault
          // and the bytes.
          for (const bool tail : {false, true}) {
            const auto read = tail ? read_tail(base, c.relative, 1024) : read_head(base, c.relative, 1024);
            EXPECT_STREQ(fault_name(read.fault), fault_name(c.fault)) << c.relative << (tail ? " (tail)" : "");
            EXPECT_EQ(read.bytes, c.bytes) << c.relative;
            // Every file here is shorter than the 1024-byte limit, so each successful read must
            // report the whole file.
            if (read.ok()) {
              EXPECT_TRUE(read.whole()) << c.relative;
            }
          }
        },
        10s, {base / "fifo.json", base / "logs/fifo.log"});
    EXPECT_TRUE(finished) << c.relative << " kept the reader waiting";
  }
}

TEST(BoundedRead, AHugeFileIsReadOnlyAtItsStartOrEnd) {
  test::TempDir dir;
  // The file is sparse, so only the text at each end takes disk space and the rest reads as zero
  // bytes.
  test::make_sparse(dir / "huge.log", test::kHugeFileSize, "first line\n", "last line\n");
  test::reset_peak_memory();
  const auto before = test::peak_memory();

  const auto head = read_head(dir.path(), "huge.log", 16);
  ASSERT_TRUE(head.ok());
  // Limit 16: "first line\n" is 11 bytes, and the 5 zero bytes after it fill the read to 16.
  EXPECT_EQ(head.bytes, std::string("first line\n") + std::string(5, '\0'));
  EXPECT_EQ(head.offset, 0U);
  EXPECT_FALSE(head.reached_end);
  EXPECT_FALSE(head.whole());

  const auto tail = read_tail(dir.path(), "huge.log", 16);
  ASSERT_TRUE(tail.ok());
  // 6 zero bytes and "last line\n" (10 bytes) make the last 16; the offset is the file size minus
  // 16.
  EXPECT_EQ(tail.bytes, std::string(6, '\0') + "last line\n");
  EXPECT_EQ(tail.offset, test::kHugeFileSize - 16);
  EXPECT_TRUE(tail.reached_end);
  EXPECT_FALSE(tail.whole());

  // Growth must stay under 16 MiB (16 << 20), which shows neither read loads the file.
  EXPECT_LT(test::peak_memory_growth(before), std::uint64_t{16} << 20);

  // A file exactly the limit long is read whole.
  dir.write("exact.txt", "0123456789abcdef");
  // whole() needs a read that starts at offset 0 and reaches the end: 16 bytes with a limit of 16
  // are whole from either end, while a limit of 15 leaves one byte out.
  EXPECT_TRUE(read_head(dir.path(), "exact.txt", 16).whole());
  EXPECT_TRUE(read_tail(dir.path(), "exact.txt", 16).whole());
  EXPECT_FALSE(read_head(dir.path(), "exact.txt", 15).whole());
}

TEST(BoundedRead, FolderEntriesAsTheyLie) {
  test::TempDir dir;
  dir.write("reports/crash.txt", "report");
  test::make_fifo(dir / "reports/fifo.txt");
  test::make_link(dir / "reports/link.txt", dir / "reports/crash.txt");
  const auto folder = open_folder_beneath(dir.path(), "reports");
  ASSERT_TRUE(folder.ok());
  std::map<std::string, bool> regular;
  // link.txt points at a regular file yet is reported as not regular, so entries are described as
  // they are and not through their targets.
  for_each_entry(folder.fd.get(), [&](FolderEntry& entry) { regular[entry.name] = entry.regular; });
  EXPECT_EQ(regular, (std::map<std::string, bool>{{"crash.txt", true}, {"fifo.txt", false}, {"link.txt", false}}));
}

TEST(Utf8, ACharacterCutAtTheEndIsLeftOut) {
  const struct {
    std::string bytes;
    std::size_t length;
  } cases[] = {
      {"abc", 3},
      {"ab\xE2\x82", 2},          // the first two bytes of a euro sign
      {"ab\xE2", 2},              // its lead byte alone
      {"ab\xE2\x82\xAC", 5},      // whole
      {"ab\xF0\x9F\x98", 2},      // three of four bytes
      {"ab\xC3", 2},              // the lead of a two-byte character
      {"ab\xFF", 3},              // not a piece of any character: left for the UTF-8 test
      {"ab\xE2\x41", 4},          // broken before the end: likewise
      {"ab\x82", 3},              // a continuation byte without its lead
      {"", 0},
  };
  // without_cut_character gives the length to keep, which drops only an incomplete sequence at the
  // very end; bytes that are invalid in some other way are kept. The bytes are streamed on
  // failure.
  for (const auto& c : cases) EXPECT_EQ(without_cut_character(c.bytes), c.length) << c.bytes;
}

}  // namespace
}  // namespace hq::platform
