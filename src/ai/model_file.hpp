#pragma once
// Where the on-device model file lives and when it counts as downloaded.

#include "core/runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace hq::ai {

// The model file's name inside the data folder's `ai` folder.
inline constexpr std::string_view kModelFileName = "qwen2.5-0.5b-instruct-q4_k_m.gguf";

// A model file counts as downloaded only when it is larger than this.
inline constexpr std::uintmax_t kDownloadedMinSize = 1'000'000;

// Tells this module the per-user data folder (nothing when there is none).
// Until it is called there is no data folder, so no model path.
void set_data_dir(std::optional<std::filesystem::path> data_dir);

// <data folder>/ai/<kModelFileName>; nothing without a data folder. Does not
// look at the disk.
std::optional<std::filesystem::path> model_path();

// Removes what model downloads cut off by a kill or a power loss left in the
// model's folder: names of the program's own working form (the part files)
// and the part file of earlier versions, the model's name followed by
// ".part". The model file and every other name stay; no link is followed.
// For where no download runs: at start-up, and as a download begins.
void remove_unfinished_downloads();

// True for a file size that counts as a downloaded model.
constexpr bool counts_as_downloaded(std::uintmax_t size) noexcept { return size > kDownloadedMinSize; }

// True when the model file exists and is large enough. The size is read on the
// blocking pool.
core::Task<bool> model_downloaded();

}  // namespace hq::ai
