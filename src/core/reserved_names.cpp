/*
 * Builds and parses working names: marker, kind, '~', key, suffix. make() takes its key from
 * token(), which prints next_token(), a per-process counter mixed with a seed drawn once from
 * std::random_device. make_folder() creates such a folder and draws a new name whenever the one it
 * tried already exists.
 */
#include "core/reserved_names.hpp"

#include "core/http/os_error.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <random>

namespace hq::core::reserved {
namespace {

std::uint64_t next_token() {
  // A random start and a counter: unique within the process, and unlikely
  // to meet a name another process made.
  static const std::uint64_t start = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  }();
  static std::atomic<std::uint64_t> counter{0};
  // Relaxed order is enough: only that each n is distinct matters.
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  // A bijective mix keeps consecutive names unalike without repeating.
  std::uint64_t x = start + n * 0x9E3779B97F4A7C15ULL;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 29;
  return x;
}

}  // namespace

bool is_reserved(std::string_view name) noexcept { return name.starts_with(kMarker); }

std::optional<std::string_view> kind_of(std::string_view name) noexcept {
  if (!is_reserved(name)) return std::nullopt;
  const std::string_view rest = name.substr(kMarker.size());
  const auto end = rest.find('~');
  // A name with no second '~' or with an empty kind has none: ".hollowquill~upload~ab" yields
  // "upload", ".hollowquill~~ab" nothing.
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  return rest.substr(0, end);
}

std::string token() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t bits = next_token();
  std::string digits(16, '0');
  // Filling starts at index 15 with the lowest nibble, so the digits read most significant first
  // and stay zero-padded to 16.
  for (int i = 15; i >= 0; --i, bits >>= 4) digits[static_cast<std::size_t>(i)] = kHex[bits & 0xF];
  return digits;
}

std::string make(std::string_view kind, std::string_view suffix) { return fixed(kind, token(), suffix); }

std::string fixed(std::string_view kind, std::string_view key, std::string_view suffix) {
  std::string name(kMarker);
  name += kind;
  name += '~';
  name += key;
  name += suffix;
  return name;
}

Result<std::filesystem::path> make_folder(const std::filesystem::path& dir, std::string_view kind) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::path folder = dir / make(kind);
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    // Only a clash is retried, each time with a fresh token; any other mkdir failure returns at
    // once.
    if (errno != EEXIST) return os_error(errno);
  }
  return os_error(EEXIST);
}

}  // namespace hq::core::reserved
