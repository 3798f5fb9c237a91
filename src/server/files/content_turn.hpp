#pragma once
// The turn of a content folder (mods, plugins, datapacks, resourcepacks,
// shaderpacks): the program changes the entries of one content folder one
// change at a time. The placements, removals and renames of installs,
// updates and the start's dependency pass, and the removals, renames and
// uploads of the Content and Files tabs, are each made by the holder of the
// folder's turn, which never holds it across a download or while an upload's
// content arrives. A folder is told by its identity (device and inode), so a
// content folder that is a link shares the turn of the folder it leads to,
// however it is reached.
//
// Lock order: the server's guard, its hold on folder writes and its change
// turn come before a content folder's turn; the registry's write turn and
// its map's lock after it. It is never held together with server.properties'
// turn, nor with the turn of another content folder, and it is released
// before a change is told (`ServerManager::on_content_changed`).

#include "core/rw_lock.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace hq::server::files {

// The turn of the folder open as `folder_fd`.
std::shared_ptr<core::Mutex> content_folder_turn(int folder_fd);

// The turn a change of the file browser at `name` in the open folder
// `parent_fd` takes: the turn of `parent_fd` when it is one of the content
// folders of the server folder `base` (a link among them followed), or of
// the content folder `name` itself when `top` (`parent_fd` is the server
// folder); none for any other place.
std::shared_ptr<core::Mutex> content_turn_for_place(const std::filesystem::path& base, int parent_fd,
                                                    const std::string& name, bool top);

}  // namespace hq::server::files
