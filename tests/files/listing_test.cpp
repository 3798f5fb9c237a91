// The file browser's listing of a folder that changes while it is read.
#include "server/files/listing.hpp"

#include "server/files/file_place.hpp"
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

// The listing of `relative` in the server folder `base`, as the file
// browser takes it.
core::Result<std::vector<FileEntry>> listed(const std::filesystem::path& base, std::string_view relative) {
  auto place = place_of(base, relative, LastLink::followed);
  if (!place) return place.error();
  auto folder = open_as_folder(*place);
  if (!folder) return folder.error();
  return list_folder(std::move(*folder), place->relative);
}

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
    const auto listing = listed(dir, "");
    if (!listing) {
      ++failures;
      continue;
    }
    bool kept = false;
    for (const auto& entry : *listing) kept = kept || entry.name == "kept.txt";
    kept_always = kept_always && kept;
  }
  done.store(true);
  churn.join();
  std::filesystem::remove_all(dir);
  EXPECT_EQ(failures, 0) << "of " << listings << " listings";
  EXPECT_TRUE(kept_always);
}

// A place is opened where it was found, without following links: a link
// to a folder outside put in the place of the folder after it was found is
// refused, as is one found on the way; a folder lists as it is, each entry
// with its id.
TEST(FileListing, ALinkWhereTheCheckSawAFolderIsRefused) {
  const test::TempDir temp;
  const std::filesystem::path base = temp.path() / "server";
  temp.write("server/world/level.dat", "level");
  temp.write("server/world/sub/inside.txt", "inside");
  temp.write("outside/secret.txt", "secret");
  auto found = place_of(base, "world/sub", LastLink::followed);
  ASSERT_TRUE(found) << found.error().message;
  std::filesystem::rename(base / "world" / "sub", base / "world" / "real");
  std::filesystem::create_directory_symlink(temp.path() / "outside", base / "world" / "sub");
  const auto swapped = open_as_folder(*found);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message, "path escapes the server directory");
  for (const auto* target : {"world/sub", "world/sub/deeper"}) {
    SCOPED_TRACE(target);
    const auto listing = listed(base, target);
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().message, "path escapes the server directory");
  }
  const auto world = listed(base, "./world");
  ASSERT_TRUE(world) << world.error().message;
  ASSERT_EQ(world->size(), 3U);
  EXPECT_EQ((*world)[0], (FileEntry{"real", true, 0, "world/real"}));
  EXPECT_EQ((*world)[1], (FileEntry{"level.dat", false, 5, "world/level.dat"}));
  EXPECT_EQ((*world)[2].name, "sub");
  EXPECT_FALSE((*world)[2].is_dir);
  const auto top = listed(base, "");
  ASSERT_TRUE(top) << top.error().message;
  EXPECT_EQ(*top, (std::vector<FileEntry>{{"world", true, 0, "world"}}));
}

}  // namespace
}  // namespace hq::server::files
