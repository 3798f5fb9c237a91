#pragma once
// A 128-bit UUID: written as 36 lower-case hyphenated characters, read in the
// hyphenated form (either case), as 32 bare digits, braced, or behind
// "urn:uuid:".

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace hq::codec {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A random version-4 UUID.
  static Uuid random();
  // Fails with "UUID parsing failed: <reason>".
  static core::Result<Uuid> parse(std::string_view text);

  std::string to_string() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  unsigned version() const { return bytes_[6] >> 4u; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace hq::codec

template <>
struct std::hash<hq::codec::Uuid> {
  std::size_t operator()(const hq::codec::Uuid& id) const noexcept;
};
