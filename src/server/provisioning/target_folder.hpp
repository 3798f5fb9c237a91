#pragma once
// Writes archive entries below one folder without ever following a link:
// every folder on the way is opened relative to its parent with O_NOFOLLOW,
// so an entry cannot reach outside the folder through an existing symbolic
// link, and an existing file is replaced (unlinked first) rather than written
// through, so a hard link to a file elsewhere is never modified. What it made
// is noted, so that a refused archive can be taken back out.

#include "core/result.hpp"
#include "server/provisioning/entry_names.hpp"

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <vector>

namespace hq::server::download {

// An open file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class TargetFolder {
 public:
  // Opens the folder, creating it and its ancestors first when `create` is
  // set and nothing exists at the path.
  static core::Result<TargetFolder> open(const std::filesystem::path& root, bool create);

  // A descriptor of the folder itself (for the room of its file system).
  int fd() const noexcept { return root_.get(); }

  // Creates the folder at `place` and every missing folder above it.
  core::Status make_folders(const Components& place, std::string_view entry_name);
  // Creates the parent folders and a new, empty file at `place` (replacing an
  // existing file or link there) and returns it open for writing.
  core::Result<UniqueFd> create_file(const Components& place, std::string_view entry_name);
  // Creates a symbolic link at `place` (replacing a file or link there).
  core::Status make_symlink(const Components& place, std::string_view target, std::string_view entry_name);
  // Creates a hard link at `place` to the existing file at `source`.
  core::Status make_hardlink(const Components& place, const Components& source, std::string_view entry_name);
  // Sets the permission bits of the folder at `place` to safe_mode_bits (the
  // owner keeps rwx so extraction can go on).
  core::Status set_folder_mode(const Components& place, mode_t mode);

  // Removes, newest first, every file, link and folder this object made
  // (the folder itself too when open() made it); a folder that holds
  // anything else stays. Failures are not reported.
  void remove_made();

 private:
  struct Made {
    Components place;
    bool folder = false;
  };

  TargetFolder(UniqueFd root, std::filesystem::path path, bool root_made)
      : root_(std::move(root)), path_(std::move(path)), root_made_(root_made) {}
  // Opens the folder made of the first `depth` components, creating missing
  // ones when `create` is set.
  core::Result<UniqueFd> open_folder(const Components& place, std::size_t depth, bool create,
                                     std::string_view entry_name);
  core::Status remove_existing(int folder, const std::string& name) const;

  UniqueFd root_;
  std::filesystem::path path_;
  bool root_made_ = false;
  std::vector<Made> made_;
};

// Permission bits safe to apply to an extracted file or folder: at most rwx
// for the owner and r-x for everyone else, so that no other local user can
// change what the program runs, and never setuid, setgid or sticky.
constexpr mode_t safe_mode_bits(mode_t mode) { return mode & 0755; }

}  // namespace hq::server::download
