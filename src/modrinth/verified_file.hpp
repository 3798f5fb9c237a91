#pragma once
// Putting a downloaded Modrinth file in place: the bytes must match the
// digests the version lists for the file (SHA-512 and SHA-1, each when given;
// a file with neither does not pass), and only bytes that passed are written,
// to a temporary file beside the destination that is then renamed into place.

#include "core/http/digest.hpp"
#include "core/result.hpp"
#include "modrinth/records.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace hq::modrinth {

// True when the record lists a digest the bytes can be checked against.
bool has_digest(const VersionFile& file) noexcept;

// Success when the bytes match every digest the file lists.
core::Status verify_download(const VersionFile& file, std::string_view bytes);

// The same check over bytes that arrive piece by piece: each piece goes
// through update(), and finish() judges the whole as verify_download does.
class DigestCheck {
 public:
  explicit DigestCheck(const VersionFile& file);
  void update(std::string_view piece);
  core::Status finish();

 private:
  const VersionFile& file_;
  std::optional<core::Hasher> sha512_;
  std::optional<core::Hasher> sha1_;
};

// Writes all of `data` to the descriptor; the system's error otherwise.
core::Status write_all(int fd, std::string_view data);

// A temporary file beside a destination, open for writing, that is removed
// unless it was renamed into place.
class PartFile {
 public:
  // Creates ".<name>.<random>.part" in the destination's folder.
  static core::Result<PartFile> beside(const std::filesystem::path& destination);

  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&&) = delete;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();

  int fd() const noexcept { return fd_; }
  // Flushes and closes the file and renames it over `destination`.
  core::Status commit(const std::filesystem::path& destination);
  // The same, but only while nothing exists at `destination`: false (and
  // the temporary file removed) when something does.
  core::Result<bool> commit_new(const std::filesystem::path& destination);

 private:
  PartFile() = default;
  int flush_and_close();

  int fd_ = -1;
  std::filesystem::path path_;
};

// Writes the bytes to a temporary file in the destination's folder, flushes
// it and renames it over the destination. On failure the temporary file is
// removed and the destination is left as it was.
core::Status write_file_replacing(const std::filesystem::path& destination, std::string_view bytes);

// The same, but the file goes into place only when nothing exists at the
// destination yet: false (and nothing changed) when something does.
core::Result<bool> write_new_file(const std::filesystem::path& destination, std::string_view bytes);

}  // namespace hq::modrinth
