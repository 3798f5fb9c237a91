#include "ai/model_file.hpp"
#include "support/temp_dir.hpp"
#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>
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

}  // namespace
}  // namespace hq::ai
