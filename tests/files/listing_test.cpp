// The file browser's listing of a folder that changes while it is read.
#include "server/files/listing.hpp"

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
    const auto listed = list_folder(dir);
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

}  // namespace
}  // namespace hq::server::files
