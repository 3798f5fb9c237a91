/*
 * Builds the LAN announcement payloads as strings: the Java one is bracket-tagged text, the
 * Bedrock one a binary packet with big-endian fields ahead of a semicolon-separated text. Both cut
 * the server name with cut_utf8 so that head, name and tail together stay within kMaxDatagram.
 */
#include "server/lan_broadcast/announcements.hpp"

#include <fmt/format.h>

#include <array>

namespace hq::server::lan_broadcast {
namespace {

constexpr std::array<unsigned char, 16> kOfflineMagic = {0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
                                                         0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};

// Writes the low `bytes` bytes of `value`, most significant first, dropping any higher bytes; e.g.
// value 0x0102 with bytes 2 appends 0x01 then 0x02.
void append_big_endian(std::string& out, std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

// Counts the time since the epoch in the type of `unit` (its value is unused); a time before the
// epoch gives 0 instead of wrapping in the unsigned cast.
std::uint64_t epoch_count(std::chrono::system_clock::time_point now, auto unit) {
  const auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<decltype(unit)>(since).count());
}

}  // namespace

std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Back up over continuation bytes to the start of the cut sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  // E.g. "aé" (3 bytes) with max 2: text[2] is a continuation byte, so end backs up to 1 and only
  // "a" is kept.
  return text.substr(0, end);
}

std::string java_announcement(std::string_view name, std::uint16_t port) {
  std::string motd;
  motd.reserve(name.size());
  for (const char c : name) {
    if (c != '[' && c != ']') motd.push_back(c);
  }
  const std::string tail = fmt::format("[/MOTD][AD]{}[/AD]", port);
  constexpr std::string_view kHead = "[MOTD]";
  // With port 25565 the tail is 21 bytes and the head 6, so at most 65480 bytes of the name are
  // kept.
  const std::string_view kept = cut_utf8(motd, kMaxDatagram - kHead.size() - tail.size());
  return fmt::format("{}{}{}", kHead, kept, tail);
}

std::string bedrock_announcement(std::string_view name, std::uint64_t guid, std::uint32_t max_players,
                                 std::uint16_t port, std::chrono::system_clock::time_point now) {
  std::string motd(name);
  for (char& c : motd) {
    if (c == ';') c = ',';
  }
  const std::string head = "MCPE;";
  const std::string tail =
      fmt::format(";686;1.21.50;0;{};{};Hollowquill;Survival;1;{};{};", max_players, guid, port, port);
  const std::string_view kept = cut_utf8(motd, kMaxDatagram - kBedrockHeader - head.size() - tail.size());
  const std::string text = fmt::format("{}{}{}", head, kept, tail);

  std::string packet;
  packet.reserve(kBedrockHeader + text.size());
  // 1 id byte, 8 time bytes, 8 GUID bytes, 16 magic bytes and the 2-byte length make the 35 of
  // kBedrockHeader, already taken off the name's budget above.
  packet.push_back(static_cast<char>(0x1C));
  append_big_endian(packet, epoch_count(now, std::chrono::milliseconds{}), 8);
  append_big_endian(packet, guid, 8);
  for (const unsigned char byte : kOfflineMagic) packet.push_back(static_cast<char>(byte));
  append_big_endian(packet, text.size(), 2);  // fits: the text was cut to the datagram's limit
  packet += text;
  return packet;
}

std::uint64_t guid_at(std::chrono::system_clock::time_point now) {
  if (now.time_since_epoch().count() < 0) return 1;
  return epoch_count(now, std::chrono::nanoseconds{});
}

}  // namespace hq::server::lan_broadcast
