#pragma once
// The changes the file browser makes inside a server folder, each acting on
// the entry where it lies: an upload is written under a temporary name and
// renamed into place, a removal or rename of a link acts on the link.
//
// `base` is always the server folder without links and `folder` a folder at
// or below it, as the path guard resolves them.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/unique_fd.hpp"
#include "server/files/upload_source.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace hq::server::files {

inline constexpr std::string_view kInvalidFilename = "invalid filename";
inline constexpr std::string_view kRefuseRoot = "refusing to delete the server's root folder";
inline constexpr std::string_view kFolderNotFile = "that's a folder, not a file";
inline constexpr std::string_view kDisabledSuffix = ".disabled";

// "invalid filename" for a name holding "/", "\", ":" or NUL, or that is "..".
core::Status check_upload_name(std::string_view name);

// The name after enabling or disabling by the ".disabled" suffix.
std::string enabled_name(std::string_view name, bool enabled);

// Writes `content` to `folder`/`name`: into a temporary file beside it, which
// is renamed over the name once the content has ended. A failure removes the
// temporary file, so nothing partial ever stands under the name; a link of
// that name is replaced, never written through.
core::Task<core::Status> write_upload(std::filesystem::path base, std::filesystem::path folder, std::string name,
                                      UploadContent& content);

// Removes `name` from `folder` (a folder with everything beneath it).
core::Status remove_entry(const std::filesystem::path& base, const std::filesystem::path& folder,
                          const std::string& name);

// Renames `name` to `new_name` within `folder`; an existing `new_name`
// (not a folder) is replaced.
core::Status rename_entry(const std::filesystem::path& base, const std::filesystem::path& folder,
                          const std::string& name, const std::string& new_name);

// What lies at `folder`/`name`, links not followed.
bool is_real_folder(const std::filesystem::path& base, const std::filesystem::path& folder, const std::string& name);

// A regular file opened for reading, with its length.
struct OpenedFile {
  platform::UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens `path` (below `base`, without links) for a download; "that's a
// folder, not a file" for a folder, the system's error text otherwise.
core::Result<OpenedFile> open_for_download(const std::filesystem::path& base, const std::filesystem::path& path);

}  // namespace hq::server::files
