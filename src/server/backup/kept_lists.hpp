#pragma once
// The player list files a Java game server keeps in memory while it runs: it
// reads them at its start and writes the whole file again, truncating it
// first, on every command that changes one. A reader can therefore catch one
// empty or half-written. Backups store only a copy read whole, restores put
// back only such a copy, and the Files tab leaves them alone while the game
// runs (server/files/browser_ops.cpp).

#include "server/backup/backup_types.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hq::server::backup {

// The kept lists of an edition: for the Java editions the player files of the
// backup sources without level.dat (ops.json, whitelist.json,
// banned-players.json, banned-ips.json); none for Bedrock, whose
// allowlist.json and permissions.json are taken as they are.
const std::vector<std::string>& kept_list_names(BackupEdition edition);
bool is_kept_list(std::string_view name, BackupEdition edition);

// One complete JSON array, white space around it and a UTF-8 byte-order mark
// before it allowed (the game's reader skips one), whatever its entries: what
// the game writes or reads, and never a file caught half-written.
bool is_whole_list(std::string_view bytes);

inline constexpr int kListReads = 4;
inline constexpr std::chrono::milliseconds kListRereadWait{200};

// The bytes of the list file at `path`, read once; none when it is not a
// regular file of at most players::kListMaxBytes (links are followed, as the
// backup's walk does; a FIFO is not waited on).
std::optional<std::string> read_list_file(const std::filesystem::path& path);

// Whether `path` is a regular file (links followed) larger than
// players::kListMaxBytes: too large to be read whole, such a list is stored
// and put back as it is, as every other file is.
bool too_large_to_read_whole(const std::filesystem::path& path);

struct ListRead {
  std::optional<std::string> bytes;  // what the last read found
  bool whole = false;
};

// Reads the list file at `path` whole, again after `wait` while a read is not
// a whole list, at most kListReads times.
ListRead read_kept_list(const std::filesystem::path& path, std::chrono::milliseconds wait = kListRereadWait);

}  // namespace hq::server::backup
