/*
 * Computes SHA-1, SHA-256 or SHA-512 digests through OpenSSL's EVP interface and writes them as
 * lower-case hexadecimal text. Hasher keeps its EVP context in State: update feeds bytes, and
 * finish finalizes the digest, encodes it and starts the context over, so one Hasher can be
 * reused. digest_hex and file_digest_hex are one-shot wrappers; the file version streams the file
 * in 64 KiB pieces and turns open or read failures into os_error text.
 */
#include "core/http/digest.hpp"

#include "core/http/os_error.hpp"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <stdexcept>

namespace hq::core {

namespace {

// Maps the enum onto OpenSSL's digest; the trailing return covers a value outside the three
// enumerators and falls back to SHA-1.
const EVP_MD* evp_of(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::sha1: return EVP_sha1();
    case DigestAlgorithm::sha256: return EVP_sha256();
    case DigestAlgorithm::sha512: return EVP_sha512();
  }
  return EVP_sha1();
}

}  // namespace

std::string_view digest_name(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::sha1: return "SHA-1";
    case DigestAlgorithm::sha256: return "SHA-256";
    case DigestAlgorithm::sha512: return "SHA-512";
  }
  return "SHA-1";
}

struct Hasher::State {
  const EVP_MD* md = nullptr;
  EVP_MD_CTX* ctx = nullptr;

  // Frees the context itself before throwing, because ~State does not run when the constructor
  // throws; EVP_MD_CTX_free does nothing on null.
  explicit State(const EVP_MD* digest) : md(digest), ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
      EVP_MD_CTX_free(ctx);
      throw std::runtime_error("could not start a digest");
    }
  }
  ~State() { EVP_MD_CTX_free(ctx); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

Hasher::Hasher(DigestAlgorithm algorithm) : state_(std::make_unique<State>(evp_of(algorithm))) {}
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::string_view data) {
  if (!data.empty()) EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}

std::string Hasher::finish() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> raw{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->ctx, raw.data(), &length);
  // Re-initializing with the stored md is what lets the next update begin a fresh digest.
  EVP_DigestInit_ex(state_->ctx, state_->md, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(std::size_t{length} * 2);
  // Each byte becomes two hex digits, high nibble first, so 0xa5 gives "a5" and a 32-byte SHA-256
  // result gives 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[raw[i] >> 4]);
    text.push_back(kHex[raw[i] & 0x0f]);
  }
  return text;
}

std::string digest_hex(DigestAlgorithm algorithm, std::string_view data) {
  Hasher hasher(algorithm);
  hasher.update(data);
  return hasher.finish();
}

Result<std::string> file_digest_hex(DigestAlgorithm algorithm, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return os_error(errno);
  Hasher hasher(algorithm);
  std::array<char, 64 * 1024> buffer{};
  // The last short read sets the fail state but still leaves gcount bytes, and those are hashed
  // before the loop ends.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  // Only badbit counts as an error; reaching end of file is the normal way out of the loop.
  if (in.bad()) return os_error(errno);
  return hasher.finish();
}

}  // namespace hq::core
