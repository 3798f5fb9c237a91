#include "ai/model_file.hpp"
#include "support/temp_dir.hpp"
#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <optional>

namespace hq::ai {
namespace {

class ModelFileTest : public ::testing::Test {
 protected:
  void TearDown() override { set_data_dir(std::nullopt); }

  bool downloaded() { return runtime_.block_on(model_downloaded()); }

  hq::test::TempDir dir_;
  core::Runtime runtime_{1};
};

TEST_F(ModelFileTest, PathNeedsADataFolder) {
  set_data_dir(std::nullopt);
  EXPECT_EQ(model_path(), std::nullopt);
  EXPECT_FALSE(downloaded());

  set_data_dir(dir_.path());
  EXPECT_EQ(model_path(), dir_.path() / "ai" / "qwen2.5-0.5b-instruct-q4_k_m.gguf");
  EXPECT_FALSE(downloaded());  // no file yet
}

TEST_F(ModelFileTest, DownloadedOnlyAboveAMillionBytes) {
  set_data_dir(dir_.path());
  const auto path = *model_path();
  std::filesystem::create_directories(path.parent_path());
  struct Case {
    std::uintmax_t size;
    bool downloaded;
  };
  for (const Case c : {Case{0, false}, Case{999'999, false}, Case{1'000'000, false}, Case{1'000'001, true},
                       Case{400'000'000, true}}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    std::filesystem::resize_file(path, c.size);  // sparse: no real bytes written
    EXPECT_EQ(downloaded(), c.downloaded) << c.size << " bytes";
  }
  // A folder in the file's place is no model.
  std::filesystem::remove(path);
  std::filesystem::create_directories(path);
  EXPECT_FALSE(downloaded());
}

// What downloads cut off by a kill left in the model's folder goes: part
// files of the program's own form (a file, or a link as the link), and the
// one part file of earlier versions. The model and every other name stay.
TEST_F(ModelFileTest, UnfinishedDownloadsAreRemovedAndNothingElse) {
  set_data_dir(dir_.path());
  const auto folder = model_path()->parent_path();
  const auto elsewhere = dir_.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::ofstream(elsewhere / "mine.gguf") << "the user's own";
  std::filesystem::create_directories(folder);
  const std::vector<std::string> removed = {".hollowquill~download~0123456789abcdef.part",
                                            ".hollowquill~download~fedcba9876543210.part",
                                            std::string(kModelFileName) + ".part"};
  const std::vector<std::string> kept = {std::string(kModelFileName), "notes.txt", "other.gguf.part",
                                         std::string(kModelFileName) + ".part.bak"};
  for (const auto& name : removed) std::ofstream(folder / name) << "cut off";
  for (const auto& name : kept) std::ofstream(folder / name) << "kept " << name;
  std::filesystem::create_symlink(elsewhere / "mine.gguf", folder / ".hollowquill~download~1111111111111111.part");

  remove_unfinished_downloads();
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  auto expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  for (const auto& name : kept) {
    std::ifstream in(folder / name);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept " + name);
  }
  std::ifstream mine(elsewhere / "mine.gguf");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(mine), {}), "the user's own");

  // Without a data folder, or before the folder exists, nothing happens.
  set_data_dir(std::nullopt);
  remove_unfinished_downloads();
  set_data_dir(dir_.path() / "fresh");
  remove_unfinished_downloads();
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "fresh"));
}

}  // namespace
}  // namespace hq::ai
