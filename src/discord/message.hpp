#pragma once
// The Discord messages of the four notices: one embed each, with the
// notice's title, description and colour, the footer "Hollowquill" and the
// time of sending. Server names and causes go in as they are (Discord may
// render Markdown in them).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace hq::discord {

struct Notice {
  std::string title;
  std::string description;
  std::uint32_t color = 0;

  friend bool operator==(const Notice&, const Notice&) = default;
};

Notice online_notice(std::string_view server_name, std::string_view address, std::uint16_t port);
Notice offline_notice(std::string_view server_name);
// The second line says whether an emergency backup was saved.
Notice crash_notice(std::string_view server_name, std::string_view cause, bool backup_saved);
Notice player_count_notice(std::string_view server_name, std::uint32_t online, std::uint32_t max_players);

// The compact JSON body {"embeds":[{color, description, footer, timestamp,
// title}]}.
std::string message_body(const Notice& notice, std::chrono::system_clock::time_point now);

// RFC 3339 in UTC with the offset written +00:00 and 3, 6 or 9 fraction
// digits only when the fraction is not zero.
std::string discord_timestamp(std::chrono::system_clock::time_point now);

}  // namespace hq::discord
