#pragma once
// Work of the content routes and the dependency pass on a server's content
// folder: it is opened only inside the server folder as it is (never making
// that folder), and changed only by the holder of its turn
// (server/files/content_turn.hpp), once the folder is found where the
// server folder still has it. Work whose server folder has gone fails with
// the sentence a start tells that with (missing_server_folder); the routes
// tell a server deleted meanwhile as no such server (server_folder_gone).

#include "core/function_ref.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "server/mod_resolver/content_folders.hpp"
#include "server/model/server_instance.hpp"

#include <optional>
#include <string>

namespace hq::server::mod_resolver {

// ContentFolder::open on the blocking pool; a server folder that is not
// there fails with the missing-folder sentence.
core::Task<core::Result<ContentFolder>> open_server_content(const ServerInstance& server, std::string name,
                                                            bool create);

// Why work on the folder cannot go on when the server folder no longer has
// it where it was opened: the missing-folder sentence, or "the folder mods
// was moved or removed meanwhile, so nothing was changed in it"; none while
// it is in place. Blocking.
std::optional<core::Error> folder_gone(const ServerInstance& server, const ContentFolder& folder);

// `failure` of work on the folder, or the folder's going (folder_gone) when
// that is what failed it.
core::Task<core::Error> failure_in(const ServerInstance& server, const ContentFolder& folder,
                                   const core::Error& failure);

// Runs `change` on the blocking pool as the holder of the folder's turn, once
// the folder is found still in place; `change` is not run otherwise, and the
// result tells why (folder_gone).
core::Task<core::Status> change_in_turn(const ServerInstance& server, const ContentFolder& folder,
                                        core::FunctionRef<core::Status()> change);

}  // namespace hq::server::mod_resolver
