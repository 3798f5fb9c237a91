// The file browser's listing of a folder that changes while it is read.
#include "server/files/listing.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace hq::server::files {
namespace {

// A log rotated while the folder is read: entries that vanish between the
// folder's read and their look-up are left out, and the listing succeeds.
TEST(FileListing, EntriesRemovedWhileTheFolderIsReadAreLeftOut) {
  std::string pattern = (std::filesystem::temp_directory_path() / "hq-listing-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  std::ofstream(dir / "kept.txt") << "kept";
  std::atomic<bool> done{false};
  std::thread churn([&] {
    while (!done.load()) {
      for (int i = 0; i < 200; ++i) std::ofstream(dir / ("rotated-" + std::to_string(i) + ".log")) << i;
      for (int i = 0; i < 200; ++i) std::filesystem::remove(dir / ("rotated-" + std::to_string(i) + ".log"));
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int failures = 0;
  int listings = 0;
  bool kept_always = true;
  for (; listings < 2000 && std::chrono::steady_clock::now() < deadline; ++listings) {
    const auto listed = list_folder(dir, dir);
    if (!listed) {
      ++failures;
      continue;
    }
    bool kept = false;
    for (const auto& entry : *listed) kept = kept || entry.name == "kept.txt";
    kept_always = kept_always && kept;
  }
  done.store(true);
  churn.join();
  std::filesystem::remove_all(dir);
  EXPECT_EQ(failures, 0) << "of " << listings << " listings";
  EXPECT_TRUE(kept_always);
}

// The folder the path check found is opened beneath the server folder
// without following links: a link to a folder outside in its place (or on
// the way to it) is refused, and a folder lists as it is.
TEST(FileListing, ALinkWhereTheCheckSawAFolderIsRefused) {
  const test::TempDir temp;
  const std::filesystem::path base = temp.path() / "server";
  temp.write("server/world/level.dat", "level");
  temp.write("outside/secret.txt", "secret");
  std::filesystem::create_directory_symlink(temp.path() / "outside", base / "world" / "sub");
  for (const auto& target : {base / "world" / "sub", base / "world" / "sub" / "deeper"}) {
    SCOPED_TRACE(target.string());
    const auto listed = list_folder(base, target);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message, "path escapes the server directory");
  }
  const auto world = list_folder(base, base / "world");
  ASSERT_TRUE(world) << world.error().message;
  ASSERT_EQ(world->size(), 2U);
  EXPECT_EQ((*world)[0].name, "level.dat");
  EXPECT_EQ((*world)[1].name, "sub");
  EXPECT_FALSE((*world)[1].is_dir);
  const auto top = list_folder(base, base);
  ASSERT_TRUE(top) << top.error().message;
  ASSERT_EQ(top->size(), 1U);
  EXPECT_EQ((*top)[0].name, "world");
}

}  // namespace
}  // namespace hq::server::files
