#pragma once
// What work that needs a server folder says when the folder is not there.
// Work on a server's content never makes its server folder: a server that
// is deleted (or whose deletion has moved its folder aside) is no such
// server, and a folder gone for another reason is told with the sentence a
// start tells it with.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "server/model/server_instance.hpp"

#include <filesystem>

namespace hq::server {

class ServerManager;

// "The server folder {dir} is missing. Restore it, or delete this server and
// create it again."
core::Error missing_server_folder(const std::filesystem::path& dir);

// True when nothing is at `dir` (a link counts as something).
bool is_gone(const std::filesystem::path& dir);

// Why the folder `dir` of the server `id` is gone: "no such server" when the
// server is no longer registered or a deletion has moved the folder aside,
// else missing_server_folder(dir).
core::Task<core::Error> server_folder_gone(ServerManager& manager, ServerId id, std::filesystem::path dir);

}  // namespace hq::server
