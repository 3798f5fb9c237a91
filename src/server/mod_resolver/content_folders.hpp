#pragma once
// Where a server's content lives and which files count as content: the
// content folders of each loader (every one a direct child of the server
// folder), the one folder of a project type's installs, the names Modrinth
// may give a file, and the access to a content folder by descriptor.

#include "core/disk_floor.hpp"
#include "core/http/digest.hpp"
#include "core/result.hpp"
#include "core/rw_lock.hpp"
#include "modrinth/records.hpp"
#include "platform/unique_fd.hpp"
#include "server/backup/work_journal.hpp"
#include "server/model/server_config.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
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
// Why a project's version list for `loader` (a modrinth_loader) and
// `game_version` gave nothing to install.
std::string no_version_reason(const std::optional<std::string>& loader, const std::string& game_version);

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

// A name Modrinth gives a file that stays one entry of the folder and shows
// as it is: not empty, not "." or "..", without "/", "\" or ":", and
// accepted by the name rule (platform::name_fault).
bool is_bare_file_name(std::string_view name) noexcept;

// The version's file to install: the first marked primary, else the first;
// none when it has no files.
const modrinth::VersionFile* chosen_file(const modrinth::ProjectVersion& version) noexcept;

// The refusal of a name Modrinth gives a file that the name rule refuses,
// shown with its faulty characters escaped ("Modrinth names the file
// \"ev\x0Ail.jar\", which holds control characters, so it is not
// written"); none when the rule accepts the name.
std::optional<core::Error> refused_by_name_rule(std::string_view name);

struct FolderEntry {
  std::string name;    // as text, invalid UTF-8 replaced by U+FFFD
  std::string native;  // the name's bytes as the folder holds them
  std::uint64_t size = 0;      // of a regular file; 0 otherwise
  bool is_directory = false;   // judged by the entry itself, not a link's target
  bool is_regular = false;     // a regular file itself (a link to one is not)
};

// One content folder of a server, opened by descriptor from the server
// folder. A content folder that is itself a link is followed (the owner may
// keep mods on another disk), but every entry inside it is acted on where it
// lies, a link never being followed, read or written through.
class ContentFolder {
 public:
  // `name` is a direct child of `server_dir` ("mods"). With `create`, the
  // folder is made when missing, but never the server folder: one that is
  // not there fails the open. The system's error text when it cannot be
  // opened.
  static core::Result<ContentFolder> open(const std::filesystem::path& server_dir, std::string_view name,
                                          bool create);

  int fd() const noexcept { return fd_.get(); }
  const std::string& name() const noexcept { return name_; }
  const std::filesystem::path& server_dir() const noexcept { return server_dir_; }
  // True when the folder is a link, so it may lie outside the server folder.
  bool linked() const noexcept { return linked_; }

  // The folder's entries in listing order. An error part-way ends the
  // listing with what was read; entries that vanish meanwhile are left out.
  core::Result<std::vector<FolderEntry>> list() const;
  // True when anything (a link too) has that name.
  bool has_entry(const std::string& native) const;
  // A regular file of the folder, opened for reading. A link gives "path
  // escapes the server directory", a folder or other entry the system's text.
  core::Result<platform::UniqueFd> open_file(const std::string& native) const;
  // The SHA-1 of a regular file as 40 lower-case hexadecimal digits; none
  // for anything else, when it cannot be read, or once `stop` is requested.
  std::optional<std::string> sha1(const std::string& native, const std::stop_token& stop = {}) const;
  // Removes one entry that is not a folder (a link as the link itself).
  core::Status remove(const std::string& native) const;
  // True while the server folder's `name` is still the folder opened (not
  // moved, removed or swapped for another since).
  bool still_in_place() const;
  // The folder's turn among the program's changes of it (content_turn.hpp).
  std::shared_ptr<core::Mutex> turn() const;

 private:
  ContentFolder(platform::UniqueFd fd, std::string name, std::filesystem::path server_dir, bool linked)
      : fd_(std::move(fd)), name_(std::move(name)), server_dir_(std::move(server_dir)), linked_(linked) {}
  platform::UniqueFd fd_;
  std::string name_;
  std::filesystem::path server_dir_;
  bool linked_ = false;
};

// The folder as a journal names it: its name in the server folder, or, for a
// content folder that is a link, where its links end (`backup::linked_place`)
// provided that path still leads to the folder opened; none when the link
// was changed since.
std::optional<std::filesystem::path> journal_name_of(const ContentFolder& folder);

// One ".jar" file of a content folder with the SHA-1 of its bytes.
struct JarDigest {
  std::string name;    // as text, as FolderEntry gives it
  std::string native;  // the name's bytes as the folder holds them
  std::string sha1;    // 40 lower-case hexadecimal digits
};

// The folder's ".jar" files in listing order, each with its digest: a
// disabled mod is not one, a link is not followed, and a file that cannot be
// read is left out. None when the folder cannot be listed, or once `stop` is
// requested, even part-way through a file.
std::optional<std::vector<JarDigest>> jar_digests(const ContentFolder& folder, const std::stop_token& stop = {});

// True when the folder holds, under `native`, a regular file whose bytes match
// every digest the version lists for `file` (none listed: false).
bool holds_version_file(const ContentFolder& folder, const std::string& native, const modrinth::VersionFile& file);

// What is found under the name a Modrinth version gives its file.
enum class InPlace { nothing, same_file, other_file, folder };
InPlace in_place(const ContentFolder& folder, const std::string& native, const modrinth::VersionFile& file);

// The digest of what the descriptor reads from its position to its end; a
// request of `stop` ends the reading (a huge file takes minutes) with an error.
core::Result<std::string> digest_of(core::DigestAlgorithm algorithm, int fd, const std::stop_token& stop = {});

// A new file in a content folder, written under a temporary name and put in
// place only when whole; removed unless it was placed. The temporary file is
// made only while the disk keeps its floor of entries, and a full disk met
// while it is flushed or placed answers with `floors`.
//
// In a content folder that is a link (so outside the server folder, where
// the start-up clean-up sweeps nothing) the temporary file is recorded in
// the server's journal before it is made, under the path the start-up check
// accepts: where its links end (`backup::linked_place`), and the name;
// the file is made only when that path leads to the folder opened. The
// record ends once the file is placed or removed; the journal must outlive
// the pending file.
class PendingFile {
 public:
  static core::Result<PendingFile> create(const ContentFolder& folder, const core::disk::FloorSentences& floors,
                                          backup::WorkJournal& journal);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  int fd() const noexcept { return file_.get(); }
  // Puts what was written on disk; placing it later does so too.
  core::Status sync();
  // The written file, opened again for reading.
  core::Result<platform::UniqueFd> reopen() const;
  // Flushes the file and gives it the name while nothing has it: false when
  // something does (nothing changed then, and the temporary file goes).
  core::Result<bool> place_new(const std::string& native);
  // Flushes the file and renames it over the name (a link of that name is
  // replaced, never written through).
  core::Status place_over(const std::string& native);

 private:
  PendingFile(platform::UniqueFd folder, platform::UniqueFd file, std::string name, std::string no_space)
      : folder_(std::move(folder)), file_(std::move(file)), name_(std::move(name)), no_space_(std::move(no_space)) {}
  core::Error failure(int error_number) const;
  void placed();

  platform::UniqueFd folder_;
  platform::UniqueFd file_;
  std::string name_;  // empty once placed
  std::string no_space_;
  // The journal's record of the file, when the folder is a link.
  std::optional<backup::WorkJournal::Work> work_;
};

}  // namespace hq::server::mod_resolver
