/*
 * Gives the content routes their server content folders and changes them off the async thread:
 * opening, the in-place check and each change run on the blocking pool. folder_gone is the shared
 * test, and failure_in and change_in_turn both go through it, so work whose server folder has
 * vanished reports the missing-folder sentence instead of a raw system error. change_in_turn
 * awaits the folder's turn first, so the check and the change both happen under that one hold.
 */
#include "server/mod_resolver/content_changes.hpp"

#include "server/manager/missing_folder.hpp"

#include <optional>
#include <utility>

namespace hq::server::mod_resolver {

core::Task<core::Result<ContentFolder>> open_server_content(const ServerInstance& server, std::string name,
                                                            bool create) {
  auto open = [&server, &name, create]() -> core::Result<ContentFolder> {
    auto opened = ContentFolder::open(server.dir, name, create);
    // The server folder is looked at only after a failed open, so a failure with the server folder
    // still there passes through as the open's own error.
    if (!opened && is_gone(server.dir)) return missing_server_folder(server.dir);
    return opened;
  };
  co_return co_await core::spawn_blocking(open);
}

std::optional<core::Error> folder_gone(const ServerInstance& server, const ContentFolder& folder) {
  if (folder.still_in_place()) return std::nullopt;
  if (is_gone(server.dir)) return missing_server_folder(server.dir);
  return core::Error("the folder " + folder.name() + " was moved or removed meanwhile, so nothing was changed in it");
}

core::Task<core::Error> failure_in(const ServerInstance& server, const ContentFolder& folder,
                                   const core::Error& failure) {
  auto look = [&server, &folder] { return folder_gone(server, folder); };
  auto gone = co_await core::spawn_blocking(look);
  co_return gone ? std::move(*gone) : failure;
}

core::Task<core::Status> change_in_turn(const ServerInstance& server, const ContentFolder& folder,
                                        core::FunctionRef<core::Status()> change) {
  const auto turn = folder.turn();
  // The lock is held until the blocking work ends, so no other change of the folder can come
  // between the in-place check and `change`.
  const auto held = co_await turn->lock();
  auto work = [&server, &folder, &change]() -> core::Status {
    if (auto gone = folder_gone(server, folder)) return std::move(*gone);
    return change();
  };
  co_return co_await core::spawn_blocking(work);
}

}  // namespace hq::server::mod_resolver
