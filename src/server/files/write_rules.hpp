#pragma once
// The rules every write of the Files tab keeps (an upload and the folders it
// makes, a deletion, an enable or disable), decided by the place the write
// lands on, however the request spelled it ("./ops.json", "world/../ops.json"
// and a link to a folder are all where they lead):
//
// - While a server deletion holds the server's folder writes
//   (backup/server_guard.hpp), every write is refused with "no such server".
// - While a restore, a world import or a world deletion holds them, a write
//   into what that work replaces (the world folders, whole, and for a restore
//   or an import the player files at the top) is refused at once; a write
//   elsewhere goes on.
// - While the game may be running (status starting, online, stopping or
//   restarting, or a process of the server in the process table), a player
//   list the game keeps (backup/kept_lists.hpp) at the top is not changed:
//   the game keeps its own copy in memory and writes it back. This is checked
//   when the write begins and again just before it takes effect.
//
// A write that may go on holds a share of the folder writes until it ends, so
// that a restore, an import or a deletion that comes later waits for it.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "server/backup/server_guard.hpp"
#include "server/model/server_instance.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace hq::server {
class ServerManager;
}  // namespace hq::server

namespace hq::server::files {

inline constexpr std::string_view kReplacingUnderWay =
    "a restore, world import or world deletion of this server is under way; try again once it has finished";

// "stop the server before changing NAME: the game keeps it in memory and
// writes it back"
std::string kept_list_refusal(std::string_view name);

// A write that may go on.
struct WritePermit {
  std::optional<backup::FolderWrite> share;  // none while work that replaces nothing it touches holds them
  std::optional<std::string> kept_list;      // the player list at the top it changes, if any
};

// For a deletion or a rename of the entry `name` of the open folder `folder`
// (and, for a rename, the name it takes, `new_name`).
core::Task<core::Result<WritePermit>> permit_write(ServerManager& manager, ServerId id, int folder, std::string name,
                                                   std::string new_name = {});

// For an upload of `name` into the folder `dir` as the client gave it, before
// any folder of it is made.
core::Task<core::Result<WritePermit>> permit_upload(ServerManager& manager, ServerId id, std::string dir,
                                                    std::string name);

// The permit's rule again, just before the write takes effect (a rename into
// place, a removal): refused once the game may be running.
core::Task<core::Status> confirm_write(ServerManager& manager, ServerId id, const WritePermit& permit);

}  // namespace hq::server::files
