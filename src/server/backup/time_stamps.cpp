/*
 * Converts time points to and from the backup store's two text forms, the archive-name stamp and
 * RFC 3339. Formatting floors to whole seconds and uses date::format. Parsing checks the name
 * stamp's shape by hand and leaves RFC 3339 to date::parse.
 */
#include "server/backup/time_stamps.hpp"

#include <date/date.h>

#include <cctype>
#include <sstream>

namespace hq::server::backup {

namespace {

bool all_digits(std::string_view text) {
  for (char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

// Only called on text already checked by all_digits and at most four digits long, so it cannot
// overflow; "0131" gives 131.
int number(std::string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

}  // namespace

std::string format_name_stamp(TimePoint time) {
  return date::format("%Y%m%d-%H%M%S", std::chrono::floor<std::chrono::seconds>(time));
}

std::optional<TimePoint> parse_name_stamp(std::string_view text) {
  // Fifteen characters: eight date digits, the dash at index 8, then six time digits.
  if (text.size() != 15 || text[8] != '-') return std::nullopt;
  const std::string_view day_part = text.substr(0, 8);
  const std::string_view time_part = text.substr(9);
  if (!all_digits(day_part) || !all_digits(time_part)) return std::nullopt;
  const date::year_month_day day{date::year{number(day_part.substr(0, 4))},
                                 date::month{static_cast<unsigned>(number(day_part.substr(4, 2)))},
                                 date::day{static_cast<unsigned>(number(day_part.substr(6, 2)))}};
  const int hours = number(time_part.substr(0, 2));
  const int minutes = number(time_part.substr(2, 2));
  const int seconds = number(time_part.substr(4, 2));
  // day.ok() refuses dates such as month 13 or February 30; a leap second "235960" is refused too.
  if (!day.ok() || hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
  return TimePoint{date::sys_days{day}} + std::chrono::hours{hours} + std::chrono::minutes{minutes} +
         std::chrono::seconds{seconds};
}

std::string format_rfc3339(TimePoint time) {
  using namespace std::chrono;
  const auto whole = floor<seconds>(time);
  // Nanoseconds past the whole second, because TimePoint counts nanoseconds.
  const auto fraction = (time - whole).count();
  std::string text = date::format("%FT%T", whole);
  if (fraction != 0) {
    std::string digits = std::to_string(fraction);
    // Left-pads to nine digits. For example, 5'000'000 becomes "005000000", is a multiple of
    // 1'000'000, keeps three digits and gives ".005".
    digits.insert(0, 9 - digits.size(), '0');
    std::size_t keep = 9;
    if (fraction % 1'000'000 == 0) {
      keep = 3;
    } else if (fraction % 1'000 == 0) {
      keep = 6;
    }
    text += '.';
    text += digits.substr(0, keep);
  }
  text += 'Z';
  return text;
}

std::optional<TimePoint> parse_rfc3339(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::istringstream in{std::string(text)};
  TimePoint time{};
  const char last = text.back();
  // The zone letter is cut off before parsing, since the "%FT%T" pattern has no field for it.
  if (last == 'Z' || last == 'z') {
    in.str(std::string(text.substr(0, text.size() - 1)));
    in >> date::parse("%FT%T", time);
  } else {
    std::chrono::minutes offset{};
    in >> date::parse("%FT%T%Ez", time, offset);
    // parse() has applied the offset: `time` is UTC.
  }
  if (in.fail()) return std::nullopt;
  // Nothing may follow the time stamp.
  if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return time;
}

}  // namespace hq::server::backup
