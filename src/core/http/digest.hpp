#pragma once
// SHA-1, SHA-256 and SHA-512 digests of buffers, files and streams, written
// as lower-case hexadecimal text (OpenSSL's EVP interface underneath).

#include "core/result.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace hq::core {

enum class DigestAlgorithm { sha1, sha256, sha512 };

// "SHA-1", "SHA-256", "SHA-512".
std::string_view digest_name(DigestAlgorithm algorithm);

// Feeds data piece by piece; finish() gives the hexadecimal digest.
class Hasher {
 public:
  explicit Hasher(DigestAlgorithm algorithm);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(std::string_view data);
  // The digest of everything fed so far; the hasher starts over afterwards.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string digest_hex(DigestAlgorithm algorithm, std::string_view data);
// Reads the file in pieces; fails with the file system's text.
Result<std::string> file_digest_hex(DigestAlgorithm algorithm, const std::filesystem::path& file);

inline std::string sha1_hex(std::string_view data) { return digest_hex(DigestAlgorithm::sha1, data); }
inline std::string sha256_hex(std::string_view data) { return digest_hex(DigestAlgorithm::sha256, data); }
inline std::string sha512_hex(std::string_view data) { return digest_hex(DigestAlgorithm::sha512, data); }

// A digest a download must match (hexadecimal, either letter case).
struct ExpectedDigest {
  DigestAlgorithm algorithm = DigestAlgorithm::sha1;
  std::string hex;
};

}  // namespace hq::core
