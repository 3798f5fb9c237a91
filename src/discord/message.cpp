/*
 * Builds the text, title and colour of the four server notices and writes a notice as a compact
 * JSON message with a single embed. The describe overloads tell the codec each struct's field
 * names, and the Embed fields are declared in the key order the JSON should show. message_body
 * fills one Embed from the notice, a fixed footer and discord_timestamp of the given time.
 * discord_timestamp takes the codec's timestamp text and rewrites a trailing Z as an explicit
 * +00:00 offset.
 */
#include "discord/message.hpp"

#include "core/codec/codec.hpp"
#include "core/codec/timestamp.hpp"

#include <fmt/format.h>

#include <vector>

namespace hq::discord {
namespace {

struct EmbedFooter {
  std::string text;
};

// Keys in alphabetical order, as Discord's examples and our readers expect.
struct Embed {
  // Written as a plain integer in the JSON, not as a hex string.
  std::uint32_t color = 0;
  std::string description;
  EmbedFooter footer;
  std::string timestamp;
  std::string title;
};

struct Message {
  std::vector<Embed> embeds;
};

inline auto describe(codec::tag_t<EmbedFooter>) {
  return codec::record<EmbedFooter>("EmbedFooter", codec::field("text", &EmbedFooter::text));
}
inline auto describe(codec::tag_t<Embed>) {
  return codec::record<Embed>("Embed", codec::field("color", &Embed::color),
                              codec::field("description", &Embed::description),
                              codec::field("footer", &Embed::footer), codec::field("timestamp", &Embed::timestamp),
                              codec::field("title", &Embed::title));
}
inline auto describe(codec::tag_t<Message>) {
  return codec::record<Message>("Message", codec::field("embeds", &Message::embeds));
}

constexpr std::uint32_t kOnlineColor = 0x1BD96A;
constexpr std::uint32_t kOfflineColor = 0x6B7078;
constexpr std::uint32_t kCrashColor = 0xE5484D;
constexpr std::uint32_t kPlayersColor = 0x5865F2;

}  // namespace

Notice online_notice(std::string_view server_name, std::string_view address, std::uint16_t port) {
  // Uses Markdown: the name in bold and address:port as inline code, on a second line.
  return Notice{"🟢 Server Online",
                fmt::format("**{}** finished booting and is ready to join.\nJoin at `{}:{}`", server_name, address, port),
                kOnlineColor};
}

Notice offline_notice(std::string_view server_name) {
  return Notice{"⚪ Server Offline", fmt::format("**{}** has stopped.", server_name), kOfflineColor};
}

Notice crash_notice(std::string_view server_name, std::string_view cause, bool backup_saved) {
  // Picks one of two fixed sentences, which becomes the description's second line.
  const std::string_view backup = backup_saved ? "An emergency backup was saved." : "No emergency backup was saved.";
  return Notice{"🔴 Server Crash Alert",
                fmt::format("**{}** encountered an issue and crashed.\n{}\n\n*Probable cause:* {}", server_name,
                            backup, cause),
                kCrashColor};
}

Notice player_count_notice(std::string_view server_name, std::uint32_t online, std::uint32_t max_players) {
  return Notice{"👥 Player Update",
                fmt::format("**{}** — {}/{} players currently online.", server_name, online, max_players),
                kPlayersColor};
}

std::string discord_timestamp(std::chrono::system_clock::time_point now) {
  // Cast to nanoseconds before the codec writes it; the fraction digits then depend on how the
  // codec formats a non-zero fraction.
  std::string text =
      codec::Timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(now)).to_string();
  // A text ending in "…:00Z" becomes "…:00+00:00"; a text with no trailing Z is left unchanged.
  if (text.ends_with('Z')) text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

std::string message_body(const Notice& notice, std::chrono::system_clock::time_point now) {
  Message message;
  // Aggregate order must match Embed's members: color, description, footer, timestamp, title.
  message.embeds.push_back(Embed{notice.color, notice.description, EmbedFooter{"Hollowquill"},
                                 discord_timestamp(now), notice.title});
  return codec::write_compact(message);
}

}  // namespace hq::discord
