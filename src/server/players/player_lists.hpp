#pragma once
// The player list files a game server keeps in its folder (operators, allow
// list, banned players). The game server writes them; they are only read here.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/describe.hpp"
#include "core/runtime.hpp"
#include "server/model/server_config.hpp"
#include "server/model/server_instance.hpp"

namespace hq::server::players {

// One entry of a player list file: an object whose "name" is read and whose
// other members (uuid, level, reason, dates...) are skipped, or the array
// form ["Steve"].
struct NamedEntry {
  std::string name;
};

inline auto describe(codec::tag_t<NamedEntry>) {
  return codec::record<NamedEntry>("NamedEntry", codec::field("name", &NamedEntry::name));
}

enum class ListKind { operators, allow_list, banned };

// Lists of tens of thousands of players fit; a larger file is not one the
// game wrote.
inline constexpr std::size_t kListMaxBytes = std::size_t{8} << 20;

// "ops.json", "banned-players.json", and the allow list by edition:
// "allowlist.json" for Bedrock, "whitelist.json" for the Java editions.
std::string_view list_file_name(ListKind kind, Edition edition) noexcept;

// The names of a player list file's contents (a JSON array of entries, white
// space around it and a UTF-8 byte-order mark before it allowed, as the game
// reads it; nothing else), in file order. Names are returned
// as written, without the player-name rule. An empty list when the file
// cannot be read or is not such an array, and when it is not a regular file
// or is larger than 8 MiB: it is opened without following a link and without
// waiting on a FIFO. Reads on the blocking pool.
core::Task<std::vector<std::string>> read_player_list(std::filesystem::path path);

// The same, from text already read.
std::vector<std::string> parse_player_list(std::string_view text);

std::vector<std::string> player_names(std::vector<NamedEntry> entries);

// Copies of the known players that are not online, in known order.
std::vector<KnownPlayer> offline_players(const std::vector<KnownPlayer>& known,
                                         const std::vector<std::string>& online);

// Removes every entry equal to the name; the others keep their order.
void remove_name(std::vector<std::string>& names, std::string_view name);

}  // namespace hq::server::players
