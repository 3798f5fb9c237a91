#pragma once
// Where a server's content lives and which files count as content: the
// content folders of each loader (every one a direct child of the server
// folder), the one folder of a project type's installs, the names Modrinth
// may give a file, and the access to a content folder by descriptor.

#include "core/http/digest.hpp"
#include "core/result.hpp"
#include "modrinth/records.hpp"
#include "platform/unique_fd.hpp"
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
// not "." or "..", without "/", "\", ":" or a control character.
bool is_bare_file_name(std::string_view name) noexcept;

// The version's file to install: the first marked primary, else the first;
// none when it has no files.
const modrinth::VersionFile* chosen_file(const modrinth::ProjectVersion& version) noexcept;

// The refusal of a name Modrinth gives a file that holds a control character
// (platform::has_control_character; never a name of a file here), which it
// shows with each control character escaped ("ev\x0Ail.jar").
core::Error control_characters_refused(std::string_view name);

struct FolderEntry {
  std::string name;    // as text, invalid UTF-8 replaced by U+FFFD
  std::string native;  // the name's bytes as the folder holds them
  std::uint64_t size = 0;      // of a regular file; 0 otherwise
  bool is_directory = false;   // judged by the entry itself, not a link's target
  bool is_regular = false;     // a regular file itself (a link to one is not)
};

// One content folder of a server, opened by descriptor from the server
// folder without following links: a content folder that is a link is
// refused ("path escapes the server directory"), and every entry is acted on
// where it lies, a link never being followed, read or written through. So
// nothing read or written through it can lie outside the server folder.
class ContentFolder {
 public:
  // `name` is a direct child of `server_dir` ("mods"). With `create`, the
  // folder (and the server folder) are made when missing. The system's
  // error text when it cannot be opened.
  static core::Result<ContentFolder> open(const std::filesystem::path& server_dir, std::string_view name,
                                          bool create);

  int fd() const noexcept { return fd_.get(); }
  const std::string& name() const noexcept { return name_; }

  // The folder's entries in listing order. An error part-way ends the
  // listing with what was read; entries that vanish meanwhile are left out.
  core::Result<std::vector<FolderEntry>> list() const;
  // True when anything (a link too) has that name.
  bool has_entry(const std::string& native) const;
  // A regular file of the folder, opened for reading. A link gives "path
  // escapes the server directory", a folder or other entry the system's text.
  core::Result<platform::UniqueFd> open_file(const std::string& native) const;
  // The SHA-1 of a regular file as 40 lower-case hexadecimal digits; none
  // for anything else or when it cannot be read.
  std::optional<std::string> sha1(const std::string& native) const;
  // Removes one entry that is not a folder (a link as the link itself).
  core::Status remove(const std::string& native) const;

 private:
  ContentFolder(platform::UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  platform::UniqueFd fd_;
  std::string name_;
};

// The digest of what the descriptor reads from its position to its end.
core::Result<std::string> digest_of(core::DigestAlgorithm algorithm, int fd);

// A new file in a content folder, written under a temporary name and put in
// place only when whole; removed unless it was placed.
class PendingFile {
 public:
  static core::Result<PendingFile> create(const ContentFolder& folder);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  int fd() const noexcept { return file_.get(); }
  // Flushes the file and gives it the name while nothing has it: false when
  // something does (nothing changed then, and the temporary file goes).
  core::Result<bool> place_new(const std::string& native);
  // Flushes the file and renames it over the name (a link of that name is
  // replaced, never written through).
  core::Status place_over(const std::string& native);

 private:
  PendingFile(platform::UniqueFd folder, platform::UniqueFd file, std::string name)
      : folder_(std::move(folder)), file_(std::move(file)), name_(std::move(name)) {}
  core::Status flush();

  platform::UniqueFd folder_;
  platform::UniqueFd file_;
  std::string name_;  // empty once placed
};

}  // namespace hq::server::mod_resolver
