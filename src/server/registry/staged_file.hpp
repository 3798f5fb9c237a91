#pragma once
// A file replaced whole: its new text written beside it under a reserved
// write name and flushed to disk, then renamed over it, so that a crash or a
// full disk never leaves a torn file.

#include "core/result.hpp"

#include <filesystem>
#include <functional>
#include <string_view>

namespace hq::server::registry {

// A new text for `target`, written beside it under a reserved write name
// (owner read and write only) and flushed to disk, waiting to be renamed over
// it. What is not put in place is removed: by `discard`, when the object
// goes, or, after a kill, by the start's sweep of reserved names.
class StagedFile {
 public:
  // The system's text on failure; nothing is left then.
  static core::Result<StagedFile> write(const std::filesystem::path& target, std::string_view bytes);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  const std::filesystem::path& path() const noexcept { return staged_; }
  // Renames the staged file over the target and flushes the folder, so that
  // the rename outlives a crash. On failure the staged file is removed and
  // the target keeps its old content.
  core::Status put_in_place();
  void discard() noexcept;

 private:
  StagedFile(std::filesystem::path target, std::filesystem::path staged);
  std::filesystem::path target_;
  std::filesystem::path staged_;  // empty once placed or discarded
};

// Stages `bytes` for `target` and puts them in place. On any failure `target`
// keeps its old content and the staged file is removed. `before_rename`
// runs with the staged file (a failure there aborts the save).
core::Status replace_file(const std::filesystem::path& target, std::string_view bytes,
                          const std::function<core::Status(const std::filesystem::path&)>& before_rename = {});

}  // namespace hq::server::registry
