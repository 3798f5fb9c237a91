#pragma once
// The one place a Files-tab or content request acts on. Whether the request
// names it by `path` (text) or by `id` (bytes), the place is the folder that
// holds the entry, opened without following links, and the entry's name
// there. Every rule of a request looks at this place and nothing else, so no
// other spelling of the same entry (a ".", a link inside the server folder,
// an id of the same bytes) passes a rule by.
//
// A place is found in a blocking call and holds no lock.

#include "core/result.hpp"
#include "platform/unique_fd.hpp"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace hq::server::files {

// What becomes of a place's last name when it is a link: followed to where
// it leads inside the server folder (listings, downloads, the file manager,
// an upload's folder), or kept, so that a removal or a rename acts on the
// link itself.
enum class LastLink { followed, kept };

struct FilePlace {
  platform::UniqueFd folder;  // the folder that holds the entry, opened without following links
  dev_t dev = 0;              // that folder's identity
  ino_t ino = 0;
  std::string name;           // the entry's name as its bytes; empty for the server folder itself
  bool top = false;           // `folder` is the server folder, told by identity
  std::string relative;       // the path from the server folder's top ("/" between names; "." and ".." gone)
  std::filesystem::path path; // where the entry lies, for the file manager

  bool is_server_folder() const noexcept { return name.empty(); }
  // Whether this is the entry `entry` directly in the server folder, however
  // the request reached it ("./server.properties", a link to the server
  // folder, an id).
  bool is_top_entry(std::string_view entry) const noexcept { return top && !name.empty() && name == entry; }
};

// The place `relative` names in the server folder `server_dir`: names with
// "/" between them, as bytes, where "." goes and ".." takes the name before
// it away. Refused with "path escapes the server directory": a NUL, an
// absolute path, a ".." above the server folder, and a link on the way that
// leads outside it. Links on the way that stay inside are followed, as the
// path guard follows them; within a content folder that is itself a link
// (kept only), nothing further is followed. Other failures give the
// system's text.
core::Result<FilePlace> place_of(const std::filesystem::path& server_dir, std::string_view relative, LastLink last);

// The place of the file `name` in an upload's folder `dir` (as place_of
// reads it, links followed), which is made with its parents when missing;
// the server folder itself never is.
// Each folder to be made is held to the name rule first (check_upload_dir's
// sentences) and none is made when one is refused; folders that exist
// already are taken as they are.
core::Result<FilePlace> place_upload(const std::filesystem::path& server_dir, std::string_view dir,
                                     std::string name);

// The place opened as a folder: the server folder itself, or the entry
// (a link there gives "path escapes the server directory").
core::Result<platform::UniqueFd> open_as_folder(const FilePlace& place);

}  // namespace hq::server::files
