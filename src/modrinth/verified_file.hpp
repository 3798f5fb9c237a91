#pragma once
// The check of a downloaded Modrinth file: the bytes must match the digests
// the version lists for the file (SHA-512 and SHA-1, each when given; a file
// with neither does not pass).

#include "core/http/digest.hpp"
#include "core/result.hpp"
#include "modrinth/records.hpp"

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

}  // namespace hq::modrinth
