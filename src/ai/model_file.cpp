#include "ai/model_file.hpp"

#include <mutex>
#include <system_error>
#include <utility>

namespace hq::ai {
namespace {

struct DataDir {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;
};

DataDir& data_dir() {
  static DataDir instance;
  return instance;
}

}  // namespace

void set_data_dir(std::optional<std::filesystem::path> dir) {
  auto& shared = data_dir();
  std::lock_guard lock(shared.mutex);
  shared.path = std::move(dir);
}

std::optional<std::filesystem::path> model_path() {
  auto& shared = data_dir();
  std::lock_guard lock(shared.mutex);
  if (!shared.path) return std::nullopt;
  return *shared.path / "ai" / kModelFileName;
}

core::Task<bool> model_downloaded() {
  auto path = model_path();
  if (!path) co_return false;
  // The callable captures only a pointer into this frame, which outlives the
  // await: with g++ 12, spawn_blocking destroys its callable's captures twice.
  const std::filesystem::path* file = &*path;
  co_return co_await core::spawn_blocking([file] {
    std::error_code error;
    const auto size = std::filesystem::file_size(*file, error);
    return !error && counts_as_downloaded(size);
  });
}

}  // namespace hq::ai
