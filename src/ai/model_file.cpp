/*
 * Keeps the data folder under a mutex so any thread can set or read it, and derives the model
 * file's path from it. It also clears leftover download files from the model's folder and checks
 * on the blocking pool whether the file is big enough to count. Every function starts from
 * model_path(), so none acts until set_data_dir has given a folder.
 */
#include "ai/model_file.hpp"

#include "core/reserved_names.hpp"
#include "platform/tree_removal.hpp"
#include "platform/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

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

void remove_unfinished_downloads() {
  const auto model = model_path();
  if (!model) return;
  // The folder stays open for the whole run so removal works relative to it. The listing gets a
  // duplicate, because closedir closes the descriptor it was given.
  const platform::UniqueFd folder(::open(model->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return;
  const std::string earlier_part = std::string(kModelFileName) + ".part";
  std::vector<std::string> names;
  platform::UniqueFd copy(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
  DIR* listing = copy ? ::fdopendir(copy.get()) : nullptr;
  if (listing == nullptr) return;
  copy.release();  // the listing owns it now
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    // Names are only collected here and removed after the listing is closed, so the folder does
    // not change while readdir walks it.
    if (core::reserved::is_reserved(name) || name == earlier_part) names.push_back(name);
  }
  ::closedir(listing);
  // A failed removal is ignored; the remaining names are still tried.
  for (const auto& name : names) (void)platform::remove_tree_at(folder.get(), name);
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
