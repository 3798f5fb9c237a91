#include "server/settings/properties_file.hpp"

#include "support/hostile_files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

namespace hq::server {
namespace {

namespace fs = std::filesystem;

// A settings change rewrites the owned keys and keeps the rest of the file.
TEST(PropertiesFile, RewriteKeepsOtherLinesAndTheFilesMode) {
  test::TempDir dir;
  const fs::path file = dir.write("server/server.properties", "#comment\r\nview-distance=4\nmotd=hi\n");
  ::chmod(file.c_str(), 0640);
  ASSERT_TRUE(properties::rewrite_file(file, {"view-distance"}, {"view-distance=12"}, properties::Reader::java).ok());
  EXPECT_EQ(dir.read("server/server.properties"), "#comment\nmotd=hi\nview-distance=12\n");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640U);
}

// Lines as each game takes them: a Java line runs on after an odd number of
// backslashes (a comment never does) and is kept or dropped whole; Bedrock
// takes the line ends alone. Every line end is the game's: a line feed, a
// carriage return, or both.
TEST(PropertiesFile, LinesAreKeptOrDroppedAsTheGameReadsThem) {
  using properties::Reader;
  const struct {
    const char* what;
    Reader reader;
    std::string text;
    std::string expected;
  } cases[] = {
      {"carriage returns alone", Reader::java, "view-distance=10\rmotd=Mac\r", "motd=Mac\nview-distance=12\n"},
      {"every kind of line end", Reader::bedrock, "a=1\r\nview-distance=3\rb=2\n\r\n",
       "a=1\nb=2\n\nview-distance=12\n"},
      {"a last line that runs on takes an empty line", Reader::java, "motd=A \\", "motd=A \\\n\nview-distance=12\n"},
      {"an owned line runs on over the next", Reader::java, "view-distance=10\\\r\nb=2\nc=3\n",
       "c=3\nview-distance=12\n"},
      {"a kept line runs on over an owned one", Reader::java, "level-name=A\\\nview-distance=10\n",
       "level-name=A\\\nview-distance=10\nview-distance=12\n"},
      {"Bedrock reads no continuation", Reader::bedrock, "level-name=A\\\nview-distance=10\n",
       "level-name=A\\\nview-distance=12\n"},
      {"a comment ending in a backslash does not run on", Reader::java, " # note \\\nview-distance=10\n",
       " # note \\\nview-distance=12\n"},
      {"two backslashes end the line", Reader::java, "a=b\\\\\nview-distance=10\n", "a=b\\\\\nview-distance=12\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(properties::rewritten(c.text, {"view-distance"}, {"view-distance=12"}, c.reader), c.expected) << c.what;
  }
}

// A game server or plugin can leave anything at the file's name. The rewrite
// neither waits on a FIFO, nor follows a link out of the folder (so nothing
// outside is read into the server's file or changed), nor takes a huge file
// into memory: it is refused at once and what lies there stays.
TEST(PropertiesFile, AHostileFileIsRefusedAtOnceAndLeftAsItIs) {
  test::TempDir dir;
  const fs::path outside = dir.write("outside/secret.txt", "password=hunter2\n");
  const struct {
    const char* what;
    std::function<void(const fs::path&)> arrange;
  } cases[] = {
      {"FIFO", [](const fs::path& file) { test::make_fifo(file); }},
      {"link outside", [&](const fs::path& file) { test::make_link(file, outside); }},
      {"link to an endless device", [](const fs::path& file) { test::make_link(file, "/dev/zero"); }},
      {"1.5 GB", [](const fs::path& file) { test::make_sparse(file, test::kHugeFileSize, "motd=hi\n"); }},
  };
  for (const auto& c : cases) {
    const fs::path file = dir / c.what / properties::kFileName;
    c.arrange(file);
    struct stat before {};
    ASSERT_EQ(::lstat(file.c_str(), &before), 0) << c.what;
    test::reset_peak_memory();
    const auto peak_before = test::peak_memory();
    core::Status written = core::success();
    EXPECT_TRUE(test::finishes_within(
        [&] { written = properties::rewrite_file(file, {"view-distance"}, {"view-distance=12"}, properties::Reader::java); },
        std::chrono::seconds(10), {file}))
        << c.what << " kept the rewrite waiting";
    EXPECT_LT(test::peak_memory_growth(peak_before), std::uint64_t{64} << 20) << c.what;
    EXPECT_FALSE(written.ok()) << c.what;
    struct stat after {};
    ASSERT_EQ(::lstat(file.c_str(), &after), 0) << c.what;
    EXPECT_EQ(after.st_ino, before.st_ino) << c.what << " was replaced";
    EXPECT_EQ(dir.read("outside/secret.txt"), "password=hunter2\n");
  }
}

}  // namespace
}  // namespace hq::server
