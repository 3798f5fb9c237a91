/*
 * Provides the two values the registry row needs from this machine: the time text written into
 * `last_seen` and the computer's display name.
 */
#include "supabase/host_row.hpp"

#include "core/codec/timestamp.hpp"
#include "platform/utf8.hpp"

#include <unistd.h>

#include <climits>

namespace hq::supabase {

std::string registry_time(std::chrono::system_clock::time_point time) {
  std::string text =
      codec::Timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(time)).to_string();
  // The timestamp codec ends UTC times with 'Z'; that letter is swapped for the "+00:00" offset
  // the registry is sent.
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

std::string computer_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // The buffer has room for HOST_NAME_MAX plus a terminator, and the last byte is forced to zero
  // because a truncated name need not be terminated.
  if (gethostname(name, sizeof name) != 0 || name[0] == '\0') return "Hollowquill Host";
  name[HOST_NAME_MAX] = '\0';
  return platform::utf8_lossy(name);
}

}  // namespace hq::supabase
