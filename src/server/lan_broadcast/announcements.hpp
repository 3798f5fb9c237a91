#pragma once
// The two LAN announcements that put a running server into the local-network
// lists of Minecraft clients: the Java edition's multicast text and the
// Bedrock edition's RakNet unconnected pong. Pure builders.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace hq::server::lan_broadcast {

// Where each announcement goes.
inline constexpr std::string_view kJavaGroup = "224.0.2.60";
inline constexpr std::uint16_t kJavaPort = 4445;
inline constexpr std::string_view kBedrockBroadcast = "255.255.255.255";
inline constexpr std::uint16_t kBedrockPort = 19132;

// The largest payload of one UDP datagram over IPv4; longer names are cut (at
// a character boundary) so that every announcement fits.
inline constexpr std::size_t kMaxDatagram = 65507;
// The packet id, time, GUID, magic and text length in front of the text.
inline constexpr std::size_t kBedrockHeader = 35;

// "[MOTD]<name without [ and ]>[/MOTD][AD]<port>[/AD]"
std::string java_announcement(std::string_view name, std::uint16_t port);

// The unconnected pong: 0x1C, the time in milliseconds since the Unix epoch,
// the GUID, the offline-message magic, the text length and the text
// "MCPE;<name with ; as ,>;686;1.21.50;0;<max>;<guid>;Hollowquill;Survival;1;<port>;<port>;".
std::string bedrock_announcement(std::string_view name, std::uint64_t guid, std::uint32_t max_players,
                                 std::uint16_t port, std::chrono::system_clock::time_point now);

// An announcer's GUID: nanoseconds since the Unix epoch, 1 before it.
std::uint64_t guid_at(std::chrono::system_clock::time_point now);

// The longest start of `text` of at most `max_bytes` bytes that does not end
// inside a UTF-8 sequence.
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);

}  // namespace hq::server::lan_broadcast
