#pragma once
// The changes the file browser makes inside a server folder, each acting on
// the entry where it lies: an upload is written under a temporary name and
// renamed into place, a removal or rename of a link acts on the link.
//
// Where a folder is given by path, `base` is the server folder without links
// and `folder` a folder at or below it, as the path guard resolves them.

#include "core/disk_floor.hpp"
#include "core/function_ref.hpp"
#include "core/result.hpp"
#include "core/rw_lock.hpp"
#include "core/runtime.hpp"
#include "platform/unique_fd.hpp"
#include "server/files/upload_source.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hq::server {
class GivenProperties;
}

namespace hq::server::files {

inline constexpr std::string_view kInvalidFilename = "invalid filename";
inline constexpr std::string_view kRefuseRoot = "refusing to delete the server's root folder";
inline constexpr std::string_view kFolderNotFile = "that's a folder, not a file";
inline constexpr std::string_view kDisabledSuffix = ".disabled";

// The name rule for uploaded names (platform/name_rule.hpp), each fault with
// its sentence ("invalid filename: file names may not hold control
// characters", ...), then "invalid filename" for a name holding "/", "\" or
// ":", or that is "..".
core::Status check_upload_name(std::string_view name);

// The name rule for each folder an upload makes ("/" between them; "." and
// ".." are left to the path guard), each fault with its sentence ("invalid
// folder name: folder names must be valid UTF-8", ...). Checked before any
// folder is made; folders that exist already are not names coming in.
core::Status check_upload_dir(std::string_view dir);

// Whether a rename may give the file `name` the name `new_name`. The name
// rule is for names coming in, and a file already on disk stays manageable:
// refused are the reserved form, and any other fault of the rule that
// `new_name` has and `name` has not, with a sentence saying the file cannot
// be enabled (or disabled).
core::Status check_new_name(std::string_view name, std::string_view new_name, bool enabled);

// "not enough free disk space to upload <name>", and the same for entries.
core::disk::FloorSentences upload_floor_sentences(std::string_view name);

// The floors of the file system of `path` (or of its nearest existing
// parent) against `bytes` more in `entries` more entries; a room that cannot
// be read is no refusal.
core::Status check_room_near(std::filesystem::path path, std::uint64_t bytes, std::uint64_t entries,
                             const core::disk::FloorSentences& sentences);

// The name after enabling or disabling by the ".disabled" suffix.
std::string enabled_name(std::string_view name, bool enabled);

// What takes a finished upload of the server's own server.properties in
// (ServerSettings::replace) in place of its rename.
using TakeProperties = core::FunctionRef<core::Task<core::Status>(GivenProperties&)>;

// Writes `content` to `name` in the open folder `folder`: into a temporary
// file beside it, which is renamed over the name once the content has
// ended. A failure removes the temporary file, so nothing partial ever
// stands under the name; a link of that name is replaced, never written
// through. The disk's floors of bytes and entries hold on the folder's file
// system while the content arrives: a write that would cross one, or a full
// disk, ends it with `floors`. `turn`, when given, is held around the rename
// only (the file's turn among the program's writers of it), never while the
// content arrives. With `take`, the finished file is handed to it instead,
// and removed unless it placed it. `before_rename`, when given, is asked just
// before the rename (in the turn); its refusal ends the upload with nothing
// in place.
core::Task<core::Status> write_upload(
    platform::UniqueFd folder, std::string name, UploadContent& content, const core::disk::FloorSentences& floors,
    std::shared_ptr<core::Mutex> turn = nullptr, std::optional<TakeProperties> take = std::nullopt,
    std::optional<core::FunctionRef<core::Task<core::Status>()>> before_rename = std::nullopt);
// The same into the folder `folder` at or below `base`, opened beneath it.
core::Task<core::Status> write_upload(std::filesystem::path base, std::filesystem::path folder, std::string name,
                                      UploadContent& content, const core::disk::FloorSentences& floors);

// A regular file opened for reading, with its length.
struct OpenedFile {
  platform::UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens `name` in the open folder `folder_fd` for a download, without
// following a link; "that's a folder, not a file" for a folder (and for an
// empty name, the folder itself), the system's error text otherwise.
core::Result<OpenedFile> open_for_download(int folder_fd, const std::string& name);

}  // namespace hq::server::files
