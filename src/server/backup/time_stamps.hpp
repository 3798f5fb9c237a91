#pragma once
// Time stamps of the backup store: the second-resolution UTC stamp that names
// archives and pre-restore folders ("20240131-235959"), and RFC 3339 text.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace hq::server::backup {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

// "%Y%m%d-%H%M%S" in UTC; the fraction of a second is dropped.
std::string format_name_stamp(TimePoint time);

// Reads exactly "%Y%m%d-%H%M%S" as UTC; none for any other text or an
// impossible date or time of day.
std::optional<TimePoint> parse_name_stamp(std::string_view text);

// RFC 3339 in UTC with a "Z": seconds always, a fraction only when it is not
// zero, as 3, 6 or 9 digits.
std::string format_rfc3339(TimePoint time);

// RFC 3339 with "Z" or a numeric offset, converted to UTC; none when the text
// is not of that form.
std::optional<TimePoint> parse_rfc3339(std::string_view text);

}  // namespace hq::server::backup
