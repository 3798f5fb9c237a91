#pragma once
// Where a server's content lives and which files count as content: the
// content folders of each loader (every one a direct child of the server
// folder), the one folder of a project type's installs, the names Modrinth
// may give a file, and listings of a folder in the order the file system
// gives them.

#include "core/result.hpp"
#include "modrinth/records.hpp"
#include "server/model/server_config.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hq::server::mod_resolver {

// The folders the content listing walks, in scan order.
std::vector<std::string> content_dirs(Loader loader);
// The one folder the modpack export and update-all walk.
std::string mods_folder(Loader loader);
// The loaders filter of version look-ups; none for vanilla.
std::optional<std::string> modrinth_loader(Loader loader);

// The folder an install of a Modrinth project type writes into.
std::string install_folder(std::string_view project_type);

inline constexpr std::string_view kDisabledSuffix = ".disabled";

bool is_disabled_name(std::string_view name) noexcept;
// A ".jar" or ".zip" name, once one trailing ".disabled" is taken off
// (compared exactly: "A.JAR" is not content).
bool is_content_name(std::string_view name) noexcept;
// The text after the last "." of the name; empty when there is none, or when
// the only "." is the first character.
std::string_view extension(std::string_view name) noexcept;

// A name Modrinth gives a file that stays one entry of the folder: not empty,
// not "." or "..", without "/", "\", ":" or a NUL byte.
bool is_bare_file_name(std::string_view name) noexcept;

// The version's file to install: the first marked primary, else the first;
// none when it has no files.
const modrinth::VersionFile* chosen_file(const modrinth::ProjectVersion& version) noexcept;

struct FolderEntry {
  std::string name;  // as text, invalid UTF-8 replaced by U+FFFD
  std::filesystem::path path;
  std::uint64_t size = 0;
  bool is_directory = false;  // judged by the entry itself, not a link's target
};

// The folder's entries in listing order; the file system's error when it
// cannot be opened. An error part-way ends the listing with what was read;
// entries whose metadata cannot be read are left out.
core::Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder);

// True when anything (a dangling link too) has that path.
bool entry_exists(const std::filesystem::path& path) noexcept;

// The file's SHA-1 digest as 40 lower-case hexadecimal digits; none when it
// cannot be read.
std::optional<std::string> file_sha1(const std::filesystem::path& file);

}  // namespace hq::server::mod_resolver
