/*
 * Turns raw server console lines into player events. Colour codes are stripped first. The line
 * must then carry the server's own INFO-level prefix (java_message or bedrock_message), and what
 * remains must match the exact join, leave or allow-list refusal text. Every edition except
 * bedrock takes the Java prefix and message forms, and only those can yield a refusal. A subject
 * that fails valid_player_name, or valid_gamertag for bedrock, makes the whole line yield nothing.
 * classify_console_line tries join and leave before refusal.
 */
#include "server/players/console_lines.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace hq::server::players {
namespace {

constexpr std::string_view kJoined = " joined the game";
constexpr std::string_view kLeft = " left the game";
constexpr std::string_view kRenamed = " (formerly known as ";
constexpr std::string_view kConnected = "Player connected: ";
constexpr std::string_view kDisconnected = "Player disconnected: ";
constexpr std::string_view kDisconnecting = "Disconnecting ";
constexpr std::string_view kReasonSeparator = ": ";
constexpr std::string_view kLostConnection = " lost connection: ";
constexpr std::string_view kGameProfile = "com.mojang.authlib.GameProfile@";
constexpr std::string_view kProfileName = "name=";
constexpr std::string_view kProfileNameField = ",name=";

// Every edition other than bedrock counts as Java here, so any further enumerator would take the
// Java forms.
bool is_java(Edition edition) noexcept { return edition != Edition::bedrock; }

bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Only ASCII is accepted: every byte of a multibyte UTF-8 character fails, so a name with an
// accented letter is rejected.
bool is_name_character(char c) noexcept {
  return c == '_' || is_ascii_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The same byte limit applies to player names and gamertags.
constexpr std::size_t kMaxNameLength = 16;

// The UTF-8 forms of the Unicode white-space characters.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// Repeats whole passes until one removes nothing, since removing one space can expose another that
// comes earlier in the table. For " \tSteve\n ", the first pass drops both outer spaces, the
// second drops "\t" and "\n", and a third finds nothing.
std::string_view trim_white_space(std::string_view text) {
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (const auto space : kWhiteSpace) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  return text;
}

// Trims only ASCII blanks and line endings at the end, so a trailing "\r" from CRLF output does
// not block the suffix match.
std::string_view trim_end_ascii(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// The message of a Java server's log line, after its prefix, for lines of the
// INFO level. Accepted prefixes (the first group always holds the time):
//   "[10:06:47] [Server thread/INFO]: "                    vanilla, Fabric's log file
//   "[10:06:47 INFO]: "                                    Spigot, Paper
//   "[10:06:47] [Server thread/INFO] [minecraft/PlayerList]: "   Forge
//   "[10:06:47] [Server thread/INFO] (Minecraft) "          Fabric's console
std::optional<std::string_view> java_message(std::string_view line) {
  // pos moves past one bracketed group on each turn. The loop ends at ": " or at a non-empty
  // parenthesised part followed by a space; anything else rejects the line.
  std::size_t pos = 0;
  bool info = false;
  for (bool first = true;; first = false) {
    if (pos >= line.size() || line[pos] != '[') return std::nullopt;
    const auto close = line.find(']', pos);
    if (close == std::string_view::npos) return std::nullopt;
    const auto group = line.substr(pos + 1, close - pos - 1);
    // The first group must begin with a digit, so a line that does not open with a time group is
    // rejected.
    if (first && (group.empty() || !is_ascii_digit(group.front()))) return std::nullopt;
    // Any group may carry the level. In "[10:06:47] [Server thread/INFO]: " it is the second group
    // that sets info.
    if (group.ends_with("/INFO") || group.ends_with(" INFO")) info = true;
    pos = close + 1;
    const auto after = line.substr(pos);
    if (after.starts_with(": ")) {
      pos += 2;
      break;
    }
    // Advances only past the space, so the next turn starts at '['.
    if (after.starts_with(" [")) {
      pos += 1;
      continue;
    }
    if (after.starts_with(" (")) {
      const auto end = line.find(')', pos + 2);
      // Rejects an empty "()" and a ')' that is not followed by a space.
      if (end == std::string_view::npos || end == pos + 2 || line.substr(end).substr(0, 2) != ") ") return std::nullopt;
      pos = end + 2;
      break;
    }
    return std::nullopt;
  }
  // Only INFO lines count, so a WARN or ERROR line holding join text is ignored.
  if (!info) return std::nullopt;
  return line.substr(pos);
}

// The message of a Bedrock Dedicated Server log line, after its prefix
// ("[2022-07-17 02:32:53:104 INFO] " or the older "[INFO] ").
std::optional<std::string_view> bedrock_message(std::string_view line) {
  // Accepts exactly one bracket group, which must be "INFO" or end in " INFO", followed by exactly
  // one space.
  if (!line.starts_with('[')) return std::nullopt;
  const auto close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const auto group = line.substr(1, close - 1);
  if (group != "INFO" && !group.ends_with(" INFO")) return std::nullopt;
  const auto after = line.substr(close + 1);
  if (!after.starts_with(' ')) return std::nullopt;
  return after.substr(1);
}

// "Steve" or "Steve (formerly known as Old)" in front of a Java join or leave.
std::optional<std::string> java_subject(std::string_view head) {
  // The renamed form counts only when the head also ends with ')'. For "Steve (formerly known as
  // Old)", old_name is the text after the 20-byte marker minus the final ')', which is "Old", and
  // the head becomes "Steve"; both names must be valid.
  if (const auto renamed = head.find(kRenamed); renamed != std::string_view::npos && head.ends_with(')')) {
    const auto old_name = head.substr(renamed + kRenamed.size(), head.size() - renamed - kRenamed.size() - 1);
    if (!valid_player_name(old_name)) return std::nullopt;
    head = head.substr(0, renamed);
  }
  if (!valid_player_name(head)) return std::nullopt;
  return std::string(head);
}

std::optional<PlayerEvent> java_join_leave(std::string_view message) {
  message = trim_end_ascii(message);
  // Trailing blanks are trimmed first, so this test sees the real last character.
  if (message.ends_with('.')) message.remove_suffix(1);  // plugin quit messages end with a full stop
  // The first suffix that matches decides the result: an invalid name then gives nothing and the
  // other suffix is not tried.
  for (const auto& [tail, joined] : {std::pair{kJoined, true}, std::pair{kLeft, false}}) {
    if (!message.ends_with(tail)) continue;
    if (auto name = java_subject(message.substr(0, message.size() - tail.size())))
      return PlayerEvent{std::move(*name), joined};
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<PlayerEvent> bedrock_join_leave(std::string_view message) {
  for (const auto& [head, joined] : {std::pair{kConnected, true}, std::pair{kDisconnected, false}}) {
    if (!message.starts_with(head)) continue;
    auto rest = message.substr(head.size());
    // The name ends at the first comma, or at the end of the line when there is none, and is
    // trimmed of Unicode white space. "Player connected: nod dd, xuid: 1" gives "nod dd".
    rest = trim_white_space(rest.substr(0, rest.find(',')));
    if (!valid_gamertag(rest)) return std::nullopt;
    return PlayerEvent{std::string(rest), joined};
  }
  return std::nullopt;
}

// Spigot and Paper say "whitelisted", vanilla says "white-listed".
bool names_allow_list(std::string_view text) {
  // Lower-cases ASCII letters only, so "WhiteListed" matches as well.
  std::string lower(text);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("whitelist") != std::string::npos || lower.find("white-listed") != std::string::npos;
}

struct RefusalSubject {
  std::string name;
  std::size_t length = 0;  // of the subject's text in the line
};

// Who a refusal line names, at the start of `text`: a player name, or the
// game profile older servers print in its place
// ("com.mojang.authlib.GameProfile@3557a2f2[id=…,name=Steve,properties={…},legacy=false]").
std::optional<RefusalSubject> refusal_subject(std::string_view text) {
  // The profile form is matched by bracket depth, so nested brackets inside its fields do not end
  // it early. length runs through the closing ']'.
  if (text.starts_with(kGameProfile)) {
    const auto open = text.find('[', kGameProfile.size());
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t depth = 0;
    std::size_t close = open;
    for (; close < text.size(); ++close) {
      if (text[close] == '[') ++depth;
      // depth starts at 0 and text[open] is '[', so the first step raises depth to 1 before any
      // ']' can lower it.
      if (text[close] == ']' && --depth == 0) break;
    }
    // When no ']' balances the opening one, the profile is incomplete and the line is rejected.
    if (close == text.size()) return std::nullopt;
    const auto fields = text.substr(open + 1, close - open - 1);
    // Its fields: "id=…,name=Steve,…"; the name holds no comma.
    std::size_t at = 0;
    // The name is either the first field or is found after ",name=", so a field such as
    // "username=" is not taken for it.
    if (!fields.starts_with(kProfileName)) {
      at = fields.find(kProfileNameField);
      if (at == std::string_view::npos) return std::nullopt;
      ++at;
    }
    at += kProfileName.size();
    // When name is the last field, find returns npos; npos - at still reaches the end of fields.
    const auto name = fields.substr(at, fields.find(',', at) - at);
    if (!valid_player_name(name)) return std::nullopt;
    return RefusalSubject{std::string(name), close + 1};
  }
  // A plain name ends at the first ':', ' ' or '('. length is where it stopped, which leaves "
  // (address)" or " lost connection" for the caller.
  const auto end = text.find_first_of(": (");
  if (end == 0 || end == std::string_view::npos) return std::nullopt;
  const auto name = text.substr(0, end);
  if (!valid_player_name(name)) return std::nullopt;
  return RefusalSubject{std::string(name), end};
}

}  // namespace

bool valid_player_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  return std::all_of(name.begin(), name.end(), is_name_character);
}

bool valid_gamertag(std::string_view name) noexcept {
  // Spaces are allowed only inside the tag, never at either end; runs of spaces inside are
  // accepted.
  if (name.empty() || name.size() > kMaxNameLength || name.front() == ' ' || name.back() == ' ') return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return c == ' ' || is_name_character(c); });
}

std::string strip_colour_codes(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    const char c = line[i];
    // An ESC not followed by '[' is dropped together with the next byte, or alone at the end of
    // the input.
    if (c == '\x1B') {
      if (i + 1 < line.size() && line[i + 1] == '[') {
        // A control sequence: parameters and intermediates up to a final byte.
        i += 2;
        while (i < line.size() && !(line[i] >= '\x40' && line[i] <= '\x7E')) ++i;
        // The final byte (0x40 to 0x7E) is dropped too; "\x1B[1;32m" vanishes entirely. A sequence
        // with no final byte consumes the rest of the line.
        if (i < line.size()) ++i;
      } else {
        i += std::min<std::size_t>(2, line.size() - i);
      }
      continue;
    }
    if (line.substr(i, 2) == "\xC2\xA7") {
      // "§" and the one character that follows it.
      i += 2;
      // The character after "§" is skipped as a whole UTF-8 sequence, its lead byte and then every
      // continuation byte (10xxxxxx), so no stray bytes remain.
      if (i < line.size()) {
        ++i;
        while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0U) == 0x80U) ++i;
      }
      continue;
    }
    // Every other byte passes through unchanged, non-ASCII UTF-8 included.
    out.push_back(c);
    ++i;
  }
  return out;
}

std::optional<PlayerEvent> parse_join_leave(Edition edition, std::string_view line) {
  // The views returned by the message functions point into clean, which stays alive until the
  // event's own string has been built.
  const auto clean = strip_colour_codes(line);
  if (is_java(edition)) {
    const auto message = java_message(clean);
    return message ? java_join_leave(*message) : std::nullopt;
  }
  const auto message = bedrock_message(clean);
  return message ? bedrock_join_leave(*message) : std::nullopt;
}

// Only the Java forms produce refusals.
std::optional<std::string> parse_whitelist_rejection(Edition edition, std::string_view line) {
  if (!is_java(edition)) return std::nullopt;
  const auto clean = strip_colour_codes(line);
  const auto message = java_message(clean);
  if (!message) return std::nullopt;
  auto rest = *message;
  // The "Disconnecting " prefix selects the ": " separator; without it the line must continue with
  // " lost connection: ".
  const bool disconnecting = rest.starts_with(kDisconnecting);
  if (disconnecting) rest.remove_prefix(kDisconnecting.size());
  auto subject = refusal_subject(rest);
  if (!subject) return std::nullopt;
  rest.remove_prefix(subject->length);
  // The connection's address, or whatever the server puts in its place.
  if (rest.starts_with(" (")) {
    // Everything up to the first ')' is skipped, whatever it holds.
    const auto close = rest.find(')');
    if (close == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(close + 1);
  }
  const auto separator = disconnecting ? kReasonSeparator : kLostConnection;
  if (!rest.starts_with(separator)) return std::nullopt;
  // The reason is the server's own text after the name; a name that merely
  // contains the word does not make a refusal.
  if (!names_allow_list(rest.substr(separator.size()))) return std::nullopt;
  return std::move(subject->name);
}

// A line that matches the join or leave form never reaches the refusal parser.
std::optional<LineEvent> classify_console_line(Edition edition, std::string_view line) {
  if (auto event = parse_join_leave(edition, line))
    return LineEvent{event->joined ? LineEvent::Kind::join : LineEvent::Kind::leave, std::move(event->name)};
  if (auto name = parse_whitelist_rejection(edition, line)) return LineEvent{LineEvent::Kind::refused, std::move(*name)};
  return std::nullopt;
}

}  // namespace hq::server::players
