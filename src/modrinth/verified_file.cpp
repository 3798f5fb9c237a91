/*
 * Checks downloaded bytes against the SHA-512 and SHA-1 digests listed for a version file.
 * DigestCheck starts one hasher for each listed digest, feeds every piece to all of them, and in
 * finish compares SHA-512 before SHA-1. verify_download runs the same check over a single buffer.
 */
#include "modrinth/verified_file.hpp"

#include "core/http/digest.hpp"

#include <algorithm>
#include <string>

namespace hq::modrinth {
namespace {

// Hexadecimal digests compare without regard to letter case.
bool same_hex(std::string_view a, std::string_view b) {
  // Lowercasing is ASCII-only, so "AB12" matches "ab12", and strings of different lengths never
  // match.
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

bool has_digest(const VersionFile& file) noexcept { return file.hashes.sha512 || file.hashes.sha1; }

core::Status verify_download(const VersionFile& file, std::string_view bytes) {
  DigestCheck check(file);
  check.update(bytes);
  return check.finish();
}

// file_ is a reference, so the VersionFile must outlive this check.
DigestCheck::DigestCheck(const VersionFile& file) : file_(file) {
  if (file.hashes.sha512) sha512_.emplace(core::DigestAlgorithm::sha512);
  if (file.hashes.sha1) sha1_.emplace(core::DigestAlgorithm::sha1);
}

void DigestCheck::update(std::string_view piece) {
  if (sha512_) sha512_->update(piece);
  if (sha1_) sha1_->update(piece);
}

core::Status DigestCheck::finish() {
  // A file with no listed digest is a failure, so finish() never succeeds for a file it cannot
  // check.
  if (!has_digest(file_)) {
    return core::Error{"Modrinth lists no digest for " + file_.filename + ", so its download cannot be checked"};
  }
  if (sha512_ && !same_hex(sha512_->finish(), *file_.hashes.sha512)) {
    return core::Error{"the download of " + file_.filename + " does not match its SHA-512 digest"};
  }
  if (sha1_ && !same_hex(sha1_->finish(), *file_.hashes.sha1)) {
    return core::Error{"the download of " + file_.filename + " does not match its SHA-1 digest"};
  }
  return core::success();
}

}  // namespace hq::modrinth
