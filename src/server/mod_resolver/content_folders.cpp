/*
 * Maps each loader to its content folders and Modrinth filter, judges the names Modrinth gives
 * files, and reaches one content folder through a descriptor. ContentFolder keeps the folder's
 * descriptor, its name and the server folder as the path guard resolved it; listing, opening,
 * hashing and removal act on entries relative to that descriptor, never through a link.
 * jar_digests and in_place build on these. PendingFile writes into its own duplicate of the folder
 * descriptor under a reserved temporary name, journaling it first when the folder is a link, and
 * either renames it into place or removes it in its destructor.
 */
#include "server/mod_resolver/content_folders.hpp"

#include "core/http/digest.hpp"
#include "core/http/os_error.hpp"
#include "core/reserved_names.hpp"
#include "modrinth/verified_file.hpp"
#include "platform/name_rule.hpp"
#include "platform/utf8.hpp"
#include "server/backup/backup_sources.hpp"
#include "server/files/content_turn.hpp"
#include "server/files/folder_access.hpp"
#include "server/manager/path_guard.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace hq::server::mod_resolver {

namespace fs = std::filesystem;

// Fabric, Forge and any value the switch does not name fall through to the mods list below;
// vanilla has no mods folder, only data and resource packs.
std::vector<std::string> content_dirs(Loader loader) {
  switch (loader) {
    case Loader::vanilla: return {"datapacks", "resourcepacks"};
    case Loader::paper: return {"plugins", "datapacks", "resourcepacks"};
    case Loader::fabric:
    case Loader::forge: break;
  }
  return {"mods", "resourcepacks", "shaderpacks"};
}

std::string mods_folder(Loader loader) {
  switch (loader) {
    case Loader::vanilla: return "datapacks";
    case Loader::paper: return "plugins";
    case Loader::fabric:
    case Loader::forge: break;
  }
  return "mods";
}

std::string no_version_reason(const std::optional<std::string>& loader, const std::string& game_version) {
  // With loader "fabric" and game version "1.20.1" this gives "Modrinth lists no version of it for
  // fabric 1.20.1"; with no loader the loader word and its space are left out.
  return "Modrinth lists no version of it for " + (loader ? *loader + " " : std::string()) + game_version;
}

std::optional<std::string> modrinth_loader(Loader loader) {
  switch (loader) {
    case Loader::vanilla: return std::nullopt;
    case Loader::paper: return "paper";
    case Loader::fabric: return "fabric";
    case Loader::forge: return "forge";
  }
  return std::nullopt;
}

// Any project type not listed, "mod" or an unknown one alike, installs into mods.
std::string install_folder(std::string_view project_type) {
  if (project_type == "resourcepack") return "resourcepacks";
  if (project_type == "datapack") return "datapacks";
  if (project_type == "plugin") return "plugins";
  if (project_type == "shader") return "shaderpacks";
  return "mods";
}

bool is_disabled_name(std::string_view name) noexcept { return name.ends_with(kDisabledSuffix); }

bool is_content_name(std::string_view name) noexcept {
  // Only one trailing ".disabled" is taken off: "a.jar.disabled" is content,
  // "a.jar.disabled.disabled" is not.
  if (is_disabled_name(name)) name.remove_suffix(kDisabledSuffix.size());
  return name.ends_with(".jar") || name.ends_with(".zip");
}

std::string_view extension(std::string_view name) noexcept {
  const auto dot = name.rfind('.');
  // A dot only at the start is no extension: ".jar" gives empty, "a.b.jar" gives "jar", and "a."
  // gives empty, since nothing follows its last dot.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool is_bare_file_name(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\:") == std::string_view::npos && platform::name_fault(name) == platform::NameFault::none;
}

std::optional<core::Error> refused_by_name_rule(std::string_view name) {
  const auto fault = platform::name_fault(name);
  if (fault == platform::NameFault::none) return std::nullopt;
  return core::Error("Modrinth names the file \"" + platform::shown_name(name) + "\", which " +
                     std::string(platform::describe(fault)) + ", so it is not written");
}

const modrinth::VersionFile* chosen_file(const modrinth::ProjectVersion& version) noexcept {
  // A file marked primary wins wherever it stands; the front file is taken only when none is
  // marked.
  for (const auto& file : version.files) {
    if (file.primary) return &file;
  }
  return version.files.empty() ? nullptr : &version.files.front();
}

core::Result<ContentFolder> ContentFolder::open(const fs::path& server_dir, std::string_view name, bool create) {
  // The server folder itself is taken as the path guard resolves it; the
  // content folder's own link is followed, nothing below it.
  auto base = resolve_within(server_dir, "");
  if (!base) return std::move(base).error();
  auto folder = files::open_content_folder(*base, name, create);
  if (!folder) return std::move(folder).error();
  // The link test looks at the entry itself through a fresh descriptor of the resolved server
  // folder; when that open fails, the folder counts as not linked.
  platform::UniqueFd parent(::open(base->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const bool linked = parent && files::entry_kind_at(parent.get(), std::string(name)) == files::EntryKind::link;
  return ContentFolder(std::move(*folder), std::string(name), *base, linked);
}

core::Result<std::vector<FolderEntry>> ContentFolder::list() const {
  // fdopendir takes over the descriptor it gets and closedir closes it, so a duplicate is handed
  // over to keep fd_ open; the duplicate shares fd_'s read position, which an earlier listing may
  // have moved, hence the rewinddir.
  const int copy = ::dup(fd_.get());
  if (copy < 0) return core::os_error(errno);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int error = errno;
    ::close(copy);
    return core::os_error(error);
  }
  ::rewinddir(dir);
  std::vector<FolderEntry> entries;
  while (const dirent* found = ::readdir(dir)) {
    const std::string_view native(found->d_name);
    if (native == "." || native == "..") continue;
    struct stat info {};
    // An entry that vanished since readdir is skipped; AT_SYMLINK_NOFOLLOW describes a link as
    // itself, so both is_directory and is_regular stay false for it.
    if (::fstatat(fd_.get(), found->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FolderEntry entry;
    entry.native = std::string(native);
    entry.name = platform::utf8_lossy(native);
    entry.is_directory = S_ISDIR(info.st_mode);
    entry.is_regular = S_ISREG(info.st_mode);
    entry.size = entry.is_regular ? static_cast<std::uint64_t>(info.st_size) : 0;
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  return entries;
}

bool ContentFolder::has_entry(const std::string& native) const {
  return files::entry_kind_at(fd_.get(), native) != files::EntryKind::missing;
}

core::Result<platform::UniqueFd> ContentFolder::open_file(const std::string& native) const {
  // Non-blocking, so that a FIFO named like a mod cannot hang the open.
  platform::UniqueFd file(
      ::openat(fd_.get(), native.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) {
    const int error = errno;
    // O_NOFOLLOW makes the open of a link fail, so a name found to be a link is told as an escape;
    // any other failure gives the errno saved before this second look.
    if (files::entry_kind_at(fd_.get(), native) == files::EntryKind::link) {
      return core::Error(std::string(kPathEscapes));
    }
    return core::os_error(error);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return core::os_error(errno);
  // The type is judged on the opened descriptor, so an entry swapped after the open cannot pass as
  // a regular file.
  if (S_ISDIR(info.st_mode)) return core::os_error(EISDIR);
  if (!S_ISREG(info.st_mode)) return core::os_error(EINVAL);
  return file;
}

std::optional<std::string> ContentFolder::sha1(const std::string& native, const std::stop_token& stop) const {
  auto file = open_file(native);
  if (!file) return std::nullopt;
  auto digest = digest_of(core::DigestAlgorithm::sha1, file->get(), stop);
  if (!digest) return std::nullopt;
  return std::move(digest).value();
}

core::Status ContentFolder::remove(const std::string& native) const {
  // Without AT_REMOVEDIR the unlink fails on a folder, so only non-folders are removed; a link
  // goes as itself.
  if (::unlinkat(fd_.get(), native.c_str(), 0) != 0) return core::os_error(errno);
  return core::success();
}

bool ContentFolder::still_in_place() const {
  // The server folder is opened again by path and `name_` followed, so for a linked folder its
  // target is compared; the same device and inode as the held descriptor means the same folder is
  // still there.
  const platform::UniqueFd parent(::open(server_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat named {};
  struct stat opened {};
  return parent && ::fstatat(parent.get(), name_.c_str(), &named, 0) == 0 && ::fstat(fd_.get(), &opened) == 0 &&
         named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

std::shared_ptr<core::Mutex> ContentFolder::turn() const {
  auto turn = files::content_folder_turn(fd_.get());
  // A folder that cannot even be looked at has a turn of its own.
  return turn ? turn : std::make_shared<core::Mutex>();
}

core::Result<std::string> digest_of(core::DigestAlgorithm algorithm, int fd, const std::stop_token& stop) {
  core::Hasher hasher(algorithm);
  // Reads 64 KiB at a time and checks `stop` before each read, so a stop is seen within one
  // buffer; a read cut off by a signal (EINTR) is retried.
  std::vector<char> buffer(std::size_t{1} << 16);
  for (;;) {
    if (stop.stop_requested()) return core::Error("the reading of the file was stopped");
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return core::os_error(errno);
    if (got == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return hasher.finish();
}

std::optional<std::vector<JarDigest>> jar_digests(const ContentFolder& folder, const std::stop_token& stop) {
  const auto entries = folder.list();
  if (!entries) return std::nullopt;
  std::vector<JarDigest> jars;
  for (const auto& entry : *entries) {
    if (stop.stop_requested()) return std::nullopt;
    // Only regular entries whose extension is exactly "jar": links, folders and "x.jar.disabled"
    // (extension "disabled") are skipped, and a file sha1 cannot read is left out without an
    // error.
    if (!entry.is_regular || extension(entry.name) != "jar") continue;
    if (auto digest = folder.sha1(entry.native, stop)) jars.push_back({entry.name, entry.native, std::move(*digest)});
  }
  if (stop.stop_requested()) return std::nullopt;
  return jars;
}

bool holds_version_file(const ContentFolder& folder, const std::string& native, const modrinth::VersionFile& file) {
  // A file Modrinth lists without any digest cannot be matched, so it is never opened.
  if (!modrinth::has_digest(file)) return false;
  auto opened = folder.open_file(native);
  if (!opened) return false;
  modrinth::DigestCheck check(file);
  std::vector<char> buffer(std::size_t{1} << 16);
  for (;;) {
    const ssize_t got = ::read(opened->get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    check.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return check.finish().ok();
}

InPlace in_place(const ContentFolder& folder, const std::string& native, const modrinth::VersionFile& file) {
  // A link or other entry falls through to the digest check, where open_file refuses it, so both
  // come out as other_file.
  switch (files::entry_kind_at(folder.fd(), native)) {
    case files::EntryKind::missing: return InPlace::nothing;
    case files::EntryKind::folder: return InPlace::folder;
    case files::EntryKind::link:
    case files::EntryKind::other: break;
  }
  return holds_version_file(folder, native, file) ? InPlace::same_file : InPlace::other_file;
}

std::optional<fs::path> journal_name_of(const ContentFolder& folder) {
  if (!folder.linked()) return fs::path(folder.name());
  // Followed once, as the start-up check follows them.
  const auto place = backup::linked_place(folder.server_dir(), folder.name());
  // A failed look-up and a look-up that finds no place both give none.
  if (!place || !*place) return std::nullopt;
  const fs::path target = (*place)->target();
  // The link's end is opened anew and must be the same device and inode as the held descriptor; a
  // link changed since the open gives none, so no path leading elsewhere is ever journaled.
  const platform::UniqueFd named(::open(target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat opened {};
  struct stat found {};
  if (!named || ::fstat(folder.fd(), &opened) != 0 || ::fstat(named.get(), &found) != 0 ||
      opened.st_dev != found.st_dev || opened.st_ino != found.st_ino) {
    return std::nullopt;
  }
  return target;
}

core::Result<PendingFile> PendingFile::create(const ContentFolder& folder, const core::disk::FloorSentences& floors,
                                              backup::WorkJournal& journal) {
  // The pending file keeps its own descriptor of the folder, so it does not depend on the
  // ContentFolder it came from staying alive.
  platform::UniqueFd folder_copy(::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0));
  if (!folder_copy) return core::os_error(errno);
  core::disk::FloorKeeper keeper(folder_copy.get());
  // The room check comes before any entry is made, so a disk below its floor is refused with no
  // temporary file.
  if (auto room = core::disk::refusal(keeper.before_entry(), floors); !room) return std::move(room).error();
  // Outside the server folder the file is recorded before it is made.
  std::optional<fs::path> recorded_in;
  std::optional<backup::WorkJournal::Work> work;
  if (folder.linked()) {
    recorded_in = journal_name_of(folder);
    if (!recorded_in) {
      return core::Error("the link " + folder.name() + " was changed while the download began, so nothing was "
                         "written; try again");
    }
    work.emplace(journal.begin());
  }
  // Up to eight reserved names are tried: each path is recorded before openat makes the file and
  // forgotten again when the make fails; EEXIST moves on to a fresh name, any other error ends at
  // once, and eight collisions give EEXIST.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name = core::reserved::make(core::reserved::kind::kDownload, ".part");
    const fs::path recorded = recorded_in ? *recorded_in / name : fs::path();
    if (work) {
      if (auto noted = work->record_temporary(recorded); !noted) {
        return core::disk::failure(std::move(noted).error(), floors);
      }
    }
    platform::UniqueFd file(
        ::openat(folder_copy.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    // errno is saved right after openat, before forget_temporary can overwrite it.
    const int error = errno;
    if (file) {
      PendingFile pending(std::move(folder_copy), std::move(file), std::move(name), floors.bytes);
      if (work) pending.work_.emplace(std::move(*work));
      return pending;
    }
    if (work) (void)work->forget_temporary(recorded);
    if (error != EEXIST) return core::disk::failure(error, floors);
  }
  return core::os_error(EEXIST);
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      file_(std::move(other.file_)),
      name_(std::exchange(other.name_, {})),
      no_space_(std::move(other.no_space_)) {
  // The record is moved by hand and the source's reset, and its name is emptied by exchange, so
  // the moved-from destructor neither removes the file nor ends the record.
  if (other.work_) work_.emplace(std::move(*other.work_));
  other.work_.reset();
}

PendingFile::~PendingFile() {
  // The file is closed before its name is unlinked.
  file_.reset();
  // Only a removal that fails with the file still there keeps the journal record, and keep() runs
  // before placed() drops the Work; a file already gone (ENOENT) counts as removed.
  if (!name_.empty() && folder_ && ::unlinkat(folder_.get(), name_.c_str(), 0) != 0 && errno != ENOENT && work_) {
    // Still there: the record stays for the next start to remove it.
    work_->keep();
  }
  placed();
}

void PendingFile::placed() {
  // With the name empty the destructor removes nothing.
  name_.clear();
  work_.reset();
}

core::Error PendingFile::failure(int error_number) const {
  return core::disk::failure(error_number, core::disk::FloorSentences{no_space_, no_space_});
}

core::Status PendingFile::sync() {
  if (file_) {
    if (::fsync(file_.get()) != 0) return failure(errno);
    // Closed after a successful flush, so a later sync or placing does not flush again; all writes
    // must come before.
    file_.reset();
  }
  return core::success();
}

core::Result<platform::UniqueFd> PendingFile::reopen() const {
  platform::UniqueFd file(::openat(folder_.get(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return core::os_error(errno);
  return file;
}

core::Result<bool> PendingFile::place_new(const std::string& native) {
  if (auto flushed = sync(); !flushed) return std::move(flushed).error();
  // RENAME_NOREPLACE refuses an existing name in the same step as the rename, so a file that
  // appeared meanwhile is never replaced.
  if (::renameat2(folder_.get(), name_.c_str(), folder_.get(), native.c_str(), RENAME_NOREPLACE) == 0) {
    placed();
    return true;
  }
  if (errno == EEXIST) return false;
  // EINVAL or ENOSYS mean the flag is not supported, so the hard link below stands in; any other
  // error fails the placing.
  if (errno != EINVAL && errno != ENOSYS) return failure(errno);
  // File systems without the flag: a hard link fails just the same on an
  // existing name, and the temporary name goes with the destructor.
  if (::linkat(folder_.get(), name_.c_str(), folder_.get(), native.c_str(), 0) != 0) {
    if (errno == EEXIST) return false;
    return failure(errno);
  }
  // placed() is not called here: name_ stays, so the destructor unlinks the temporary name and
  // only the new name remains.
  return true;
}

core::Status PendingFile::place_over(const std::string& native) {
  if (auto flushed = sync(); !flushed) return flushed;
  // renameat replaces an existing name in one step; when it fails the temporary name stays for the
  // destructor to remove.
  if (::renameat(folder_.get(), name_.c_str(), folder_.get(), native.c_str()) != 0) return failure(errno);
  placed();
  return core::success();
}

}  // namespace hq::server::mod_resolver
