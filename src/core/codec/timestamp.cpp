/*
 * Parses date and time text into a Timestamp and writes one back as UTC text. Scanner consumes a
 * string_view prefix by prefix and throws Failed with one of the reason texts below; parse catches
 * it and returns that text as a core::Error. Each field is range-checked as it is read, and the
 * date library checks the calendar date as a whole. The offset is then subtracted to give
 * nanoseconds since the epoch, and to_string prints 'Z' with 0, 3, 6 or 9 fraction digits.
 */
#include "core/codec/timestamp.hpp"

#include <date/date.h>

#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace hq::codec {
namespace {

constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTooLong = "trailing input";
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kImpossible = "no possible date and time matching input";

// Thrown by Scanner and check, and caught only in Timestamp::parse.
struct Failed {
  const char* reason;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the text with the scanning steps of the accepted form.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void spaces() {
    while (!s_.empty() && is_space(s_.front())) s_.remove_prefix(1);
  }
  bool empty() const { return s_.empty(); }
  char front() const { return s_.front(); }
  void drop(std::size_t n) { s_.remove_prefix(n); }
  bool starts_with(std::string_view p) const { return s_.substr(0, p.size()) == p; }

  void literal(char c) {
    if (s_.empty()) throw Failed{kTooShort};
    if (s_.front() != c) throw Failed{kInvalid};
    s_.remove_prefix(1);
  }

  // min..max digits.
  std::int64_t number(std::size_t min, std::size_t max) {
    // Too few bytes left is kTooShort even before they are looked at, and fewer than min digits
    // read is kInvalid. Reading stops after max digits, so number(1, 2) on "123" returns 12 and
    // leaves "3".
    if (s_.size() < min) throw Failed{kTooShort};
    std::int64_t n = 0;
    std::size_t i = 0;
    for (; i < max && i < s_.size(); ++i) {
      if (!is_digit(s_[i])) break;
      if (n > (std::numeric_limits<std::int64_t>::max() - 9) / 10) throw Failed{kOutOfRange};
      n = n * 10 + (s_[i] - '0');
    }
    if (i < min) throw Failed{kInvalid};
    s_.remove_prefix(i);
    return n;
  }

  std::int64_t year() {
    if (!s_.empty() && (s_.front() == '+' || s_.front() == '-')) {
      const bool negative = s_.front() == '-';
      s_.remove_prefix(1);
      // A signed year takes any count of digits, such as "+12345", and is range-checked later in
      // parse; an unsigned year takes at most four.
      const std::int64_t v = number(1, std::numeric_limits<std::size_t>::max());
      return negative ? -v : v;
    }
    return number(1, 4);
  }

  // ".digits": up to nine significant digits, further digits ignored.
  std::int64_t nanoseconds() {
    if (s_.empty() || s_.front() != '.') return 0;
    s_.remove_prefix(1);
    const std::size_t before = s_.size();
    std::int64_t v = number(1, 9);
    // Scales the value to nine digits: ".5" reads 5 with one digit used and becomes 500000000. A
    // tenth digit and any beyond it are dropped by the loop below.
    for (std::size_t used = before - s_.size(); used < 9; ++used) v *= 10;
    while (!s_.empty() && is_digit(s_.front())) s_.remove_prefix(1);
    return v;
  }

  // Seconds east of UTC: "Z", "UTC" (any case), or a sign, hours, an optional
  // colon and minutes.
  std::int64_t offset() {
    // "UTC" is matched case-insensitively before anything else, and only when three bytes are
    // left.
    if (s_.size() >= 3) {
      const auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
      if (up(s_[0]) == 'U' && up(s_[1]) == 'T' && up(s_[2]) == 'C') {
        s_.remove_prefix(3);
        return 0;
      }
    }
    if (s_.empty()) throw Failed{kTooShort};
    if (s_.front() == 'Z' || s_.front() == 'z') {
      s_.remove_prefix(1);
      return 0;
    }
    bool negative = false;
    if (s_.front() == '+') {
      s_.remove_prefix(1);
    } else if (s_.front() == '-') {
      negative = true;
      s_.remove_prefix(1);
    } else if (starts_with("\xE2\x88\x92")) {  // U+2212 MINUS SIGN
      negative = true;
      s_.remove_prefix(3);
    } else {
      throw Failed{kInvalid};
    }
    const std::int64_t hours = two_digits();
    spaces();
    if (!s_.empty() && s_.front() == ':') s_.remove_prefix(1);
    spaces();
    const std::int64_t minutes = two_digits();
    if (minutes > 59) throw Failed{kOutOfRange};
    // Hours are not limited here: "+05:30" gives 19800 and "-0800" gives -28800, and parse bounds
    // the result to less than one day.
    const std::int64_t seconds = hours * 3600 + minutes * 60;
    return negative ? -seconds : seconds;
  }

 private:
  std::int64_t two_digits() {
    if (s_.size() < 2) throw Failed{kTooShort};
    if (!is_digit(s_[0]) || !is_digit(s_[1])) throw Failed{kInvalid};
    const std::int64_t v = (s_[0] - '0') * 10 + (s_[1] - '0');
    s_.remove_prefix(2);
    return v;
  }

  std::string_view s_;
};

void check(bool ok) {
  if (!ok) throw Failed{kOutOfRange};
}

}  // namespace

core::Result<Timestamp> Timestamp::parse(std::string_view text) {
  using namespace std::chrono;
  try {
    Scanner in(text);
    const std::int64_t year = in.year();
    in.spaces();
    in.literal('-');
    const std::int64_t month = in.number(1, 2);
    check(month >= 1 && month <= 12);
    in.spaces();
    in.literal('-');
    const std::int64_t day = in.number(1, 2);
    check(day >= 1 && day <= 31);
    if (in.empty()) throw Failed{kTooShort};
    // Date and time are separated by 'T', 't' or one space, with no white space after it.
    if (in.front() != 'T' && in.front() != 't' && in.front() != ' ') throw Failed{kInvalid};
    in.drop(1);
    const std::int64_t hour = in.number(1, 2);
    check(hour <= 23);
    in.spaces();
    in.literal(':');
    const std::int64_t minute = in.number(1, 2);
    check(minute <= 59);
    in.spaces();
    in.literal(':');
    const std::int64_t second = in.number(1, 2);
    // A leap second (60) has no place on this clock.
    check(second <= 59);
    const std::int64_t nanos = in.nanoseconds();
    in.spaces();
    const std::int64_t offset = in.offset();
    // The bounds are exclusive, so an offset of exactly 24 hours, "+24:00", is out of range.
    check(offset > -86400 && offset < 86400);
    in.spaces();
    if (!in.empty()) throw Failed{kTooLong};

    // The year is checked only after the whole text is scanned, so trailing text is reported
    // before an out-of-range year.
    check(year >= -32767 && year <= 32767);
    const date::year_month_day ymd{date::year{static_cast<int>(year)}, date::month{static_cast<unsigned>(month)},
                                   date::day{static_cast<unsigned>(day)}};
    // Day 31 passed the field check, so a date such as February 30 fails here as impossible.
    if (!ymd.ok()) throw Failed{kImpossible};
    const std::int64_t days = date::sys_days{ymd}.time_since_epoch().count();
    // Example: 1970-01-02T00:00:00+01:00 has days 1, giving seconds 86400 - 3600 = 82800.
    const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    // The limit keeps seconds * 1e9, plus up to 999999999 nanoseconds, inside int64 in both
    // directions.
    check(seconds > -limit && seconds < limit);
    return Timestamp(TimePoint(nanoseconds(seconds * 1'000'000'000 + nanos)));
  } catch (const Failed& failed) {
    return core::Error(failed.reason);
  }
}

std::string Timestamp::to_string() const {
  using namespace std::chrono;
  // floor, not truncation, so a time before the epoch falls on the previous day and the time of
  // day stays non-negative.
  const auto day = floor<days>(time_);
  const date::year_month_day ymd{day};
  const auto since_midnight = time_ - day;
  const date::hh_mm_ss<nanoseconds> tod{since_midnight};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  const auto nanos = tod.subseconds().count();
  // The fraction takes the fewest of 3, 6 or 9 digits that hold it exactly: 120000000 ns prints
  // ".120" and 1500000 prints ".001500".
  if (nanos == 0) {
    // whole seconds
  } else if (nanos % 1'000'000 == 0) {
    out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  out += 'Z';
  return out;
}

}  // namespace hq::codec
