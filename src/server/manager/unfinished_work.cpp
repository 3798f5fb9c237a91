#include "server/manager/unfinished_work.hpp"

#include "core/http/digest.hpp"
#include "core/reserved_names.hpp"
#include "platform/bounded_read.hpp"
#include "platform/tree_removal.hpp"
#include "server/backup/backup_sources.hpp"
#include "server/backup/file_io.hpp"
#include "server/backup/journal_check.hpp"
#include "server/backup/swap_journal.hpp"
#include "server/manager/creation_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <set>
#include <string>
#include <system_error>

namespace hq::server::registry {
namespace fs = std::filesystem;

namespace {

// Journals are read and undone, never swept.
bool is_journal(std::string_view name) {
  const auto kind = core::reserved::kind_of(name);
  return kind == core::reserved::kind::kJournal || kind == core::reserved::kind::kRejectedJournal;
}

// Paths relative to `dir` that the texts of journals name (absolute ones
// that lie inside the folder made relative).
std::vector<fs::path> named_inside(const std::vector<std::string>& texts, const fs::path& dir) {
  std::error_code error;
  const fs::path canonical = fs::weakly_canonical(dir, error);
  std::vector<fs::path> named;
  for (const auto& text : texts) {
    const fs::path path = fs::path(text).lexically_normal();
    if (path.empty()) continue;
    if (path.is_relative()) {
      named.push_back(path);
      continue;
    }
    for (const auto& base : {dir.lexically_normal(), canonical}) {
      const fs::path relative = path.lexically_relative(base);
      if (!relative.empty() && *relative.begin() != "..") named.push_back(relative);
    }
  }
  return named;
}

// True when one of the two paths lies at or below the other.
bool overlaps(const fs::path& a, const fs::path& b) {
  auto x = a.begin();
  auto y = b.begin();
  for (; x != a.end() && y != b.end(); ++x, ++y) {
    if (*x != *y) return false;
  }
  return true;
}

// A journal names a few paths. A file far larger than any the program
// writes, or one that is no plain file (a link to an endless device), is not
// read: it names nothing.
constexpr std::size_t kLargestJournal = std::size_t{16} << 20;

std::optional<std::string> read_journal_file(const fs::path& file) {
  auto read = platform::read_head(file.parent_path(), file.filename(), kLargestJournal + 1);
  if (!read.whole() || read.bytes.size() > kLargestJournal) return std::nullopt;
  return std::move(read.bytes);
}

std::vector<std::string> texts_of(const fs::path& file) {
  const auto text = read_journal_file(file);
  return text ? backup::texts_in_journal(*text) : std::vector<std::string>{};
}

bool is_named(const fs::path& relative, const std::vector<fs::path>& named) {
  return std::any_of(named.begin(), named.end(), [&](const fs::path& path) { return overlaps(relative, path); });
}

// The absolute paths that the journals in the servers folder name, every
// server's, obeyed or not. A linked world's target may lie at the top of the
// servers folder or in another server's folder: what its work made beside it
// waits there for the journal that names it, never for a sweep.
std::vector<std::string> named_by_every_journal(const fs::path& servers_dir) {
  std::vector<std::string> texts;
  std::error_code error;
  for (fs::directory_iterator it(servers_dir, error), end; !error && it != end; it.increment(error)) {
    if (!is_journal(it->path().filename().string())) continue;
    for (auto& text : texts_of(it->path())) {
      if (fs::path(text).is_absolute()) texts.push_back(std::move(text));
    }
  }
  return texts;
}

}  // namespace

void mark_finished(const fs::path& folder) {
  std::error_code ignored;
  fs::remove(folder / kCreationMarker, ignored);
}

namespace {

std::string_view mark_kind_name(MarkKind kind) {
  return kind == MarkKind::lan ? core::reserved::kind::kLanMark : core::reserved::kind::kSettingsMark;
}

}  // namespace

core::Result<fs::path> make_mark(const fs::path& servers_dir, const ServerId& id, MarkKind kind) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path mark = servers_dir / core::reserved::fixed(mark_kind_name(kind), id.to_string() + "-" + core::reserved::token());
    const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return core::Error(std::system_category().message(errno));
    }
    const int synced = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (synced != 0) {
      ::unlink(mark.c_str());
      return core::Error(std::system_category().message(error));
    }
    backup::sync_directory(servers_dir);
    return mark;
  }
  return core::Error(std::system_category().message(EEXIST));
}

std::optional<Mark> mark_of(const fs::path& path) {
  const std::string name = path.filename().string();
  for (const MarkKind kind : {MarkKind::settings, MarkKind::lan}) {
    const std::string prefix = core::reserved::fixed(mark_kind_name(kind), "");
    if (!name.starts_with(prefix)) continue;
    const std::string_view key = std::string_view(name).substr(prefix.size());
    constexpr std::size_t kIdLength = 36;
    constexpr std::size_t kTokenLength = 16;
    if (key.size() != kIdLength + 1 + kTokenLength || key[kIdLength] != '-') return std::nullopt;
    const std::string_view token = key.substr(kIdLength + 1);
    if (!std::all_of(token.begin(), token.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
      return std::nullopt;
    }
    auto id = ServerId::parse(key.substr(0, kIdLength));
    if (!id || id->to_string() != key.substr(0, kIdLength)) return std::nullopt;
    return Mark{*id, kind, path};
  }
  return std::nullopt;
}

std::vector<Mark> marks_in(const fs::path& servers_dir) {
  std::vector<Mark> marks;
  std::error_code error;
  for (fs::directory_iterator it(servers_dir, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (!it->is_regular_file(ignored) || it->is_symlink(ignored)) continue;
    if (auto mark = mark_of(it->path())) marks.push_back(std::move(*mark));
  }
  std::sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) { return a.path < b.path; });
  return marks;
}

std::vector<Mark> marks_of(const fs::path& servers_dir, const ServerId& id) {
  std::vector<Mark> marks = marks_in(servers_dir);
  std::erase_if(marks, [&](const Mark& mark) { return mark.id != id; });
  return marks;
}

void remove_marks(const std::vector<fs::path>& marks) {
  for (const auto& mark : marks) ::unlink(mark.c_str());
}

CleanedUp clean_unfinished(const fs::path& servers_dir, const Entries& registered,
                           const std::vector<fs::path>& spared) {
  std::set<fs::path> registered_folders;
  for (const auto& [id, server] : registered) {
    registered_folders.insert(servers_dir / id.to_string());
    if (!server.dir.empty()) registered_folders.insert(server.dir);
  }
  CleanedUp cleaned;
  std::vector<fs::path> reserved;
  std::vector<fs::path> unfinished;  // creations that never reached registry.json
  const std::vector<fs::path> named = named_inside(named_by_every_journal(servers_dir), servers_dir);
  std::error_code error;
  for (fs::directory_iterator it(servers_dir, error), end; !error && it != end; it.increment(error)) {
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    std::error_code ignored;
    if (std::find(spared.begin(), spared.end(), path) != spared.end()) continue;
    if (core::reserved::is_reserved(name)) {
      // The folders of deleted servers and the temporary files of saves;
      // journals are read at the start of each server, never swept.
      const auto kind = core::reserved::kind_of(name);
      if (kind == core::reserved::kind::kJournal || kind == core::reserved::kind::kRejectedJournal) {
        // Those of a server registry.json no longer lists (a kill cut its
        // deletion off once the save was made) go with it.
        const std::string prefix = core::reserved::fixed(*kind, "");
        constexpr std::size_t kIdLength = 36;
        const std::string key = name.substr(prefix.size(), kIdLength);
        const auto owner = ServerId::parse(key);
        if (owner && owner->to_string() == key && !registered.contains(*owner)) reserved.push_back(path);
        continue;
      }
      // A registered server's change marks wait for its keys to be rewritten.
      if (const auto mark = mark_of(path); mark && registered.contains(mark->id)) continue;
      if (is_named(fs::path(name), named)) {
        cleaned.leftovers.push_back({"kept a name that a journal of unfinished work mentions", path, {}});
      } else {
        reserved.push_back(path);
      }
      continue;
    }
    if (!fs::is_directory(fs::symlink_status(path, ignored))) continue;
    if (!fs::exists(fs::symlink_status(path / kCreationMarker, ignored))) continue;
    if (registered_folders.contains(path)) {
      mark_finished(path);
    } else {
      unfinished.push_back(path);
    }
  }
  // Once the folder has been read: each goes under a name of the creating
  // kind first.
  for (const auto& path : unfinished) {
    if (const core::Status removed = remove_creation_folder(path); removed) {
      cleaned.folders.push_back(path);
    } else {
      cleaned.leftovers.push_back({"could not remove the folder of a creation that did not finish", path,
                                   removed.error().message});
    }
  }
  for (const auto& path : reserved) {
    const core::Status removed = platform::remove_within_its_mount(path);
    cleaned.leftovers.push_back({removed ? "removed a leftover of interrupted work"
                                         : "could not remove a leftover of interrupted work",
                                 path, removed ? std::string() : removed.error().message});
  }
  return cleaned;
}

std::string deleted_folder_name(std::string_view id, int attempt) {
  const std::string key = attempt <= 1 ? std::string(id) : std::string(id) + "-" + std::to_string(attempt);
  return core::reserved::fixed(core::reserved::kind::kDeleted, key);
}

std::optional<ServerId> deleted_server_of(std::string_view name) {
  const std::string prefix = core::reserved::fixed(core::reserved::kind::kDeleted, "");
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view key = name.substr(prefix.size());
  constexpr std::size_t kIdLength = 36;
  if (key.size() < kIdLength) return std::nullopt;
  const std::string_view attempt = key.substr(kIdLength);
  if (!attempt.empty() && (attempt.size() < 2 || attempt.front() != '-' ||
                           !std::all_of(attempt.begin() + 1, attempt.end(), [](char c) { return c >= '0' && c <= '9'; }))) {
    return std::nullopt;
  }
  auto id = ServerId::parse(key.substr(0, kIdLength));
  if (!id || id->to_string() != key.substr(0, kIdLength)) return std::nullopt;
  return *id;
}

FinishedDeletions finish_deletions(const fs::path& servers_dir, Entries& entries,
                                   const std::function<core::Status(const Entries&)>& save) {
  FinishedDeletions finished;
  std::error_code error;
  for (fs::directory_iterator it(servers_dir, error), end; !error && it != end; it.increment(error)) {
    // The folder moved aside, or the link that stood in its place.
    const auto id = deleted_server_of(it->path().filename().string());
    if (id && entries.contains(*id)) finished.folders.push_back(it->path());
  }
  if (finished.folders.empty()) return finished;
  for (const auto& folder : finished.folders) {
    const auto id = deleted_server_of(folder.filename().string());
    if (entries.erase(*id) == 0) continue;
    const std::string key = id->to_string();
    std::vector<fs::path> journals = rejected_journals(servers_dir, key);
    journals.push_back(backup::journal_path(servers_dir, key));
    for (const auto& mark : marks_of(servers_dir, *id)) journals.push_back(mark.path);
    for (const auto& journal : journals) {
      std::error_code ignored;
      fs::remove(journal, ignored);
    }
  }
  backup::sync_directory(servers_dir);
  if (const core::Status saved = save(entries); !saved) {
    for (const auto& folder : finished.folders) {
      finished.steps.push_back({"emptied the folder of a deleted server and left it for the next start: "
                                "registry.json could not be saved",
                                folder, saved.error().message});
      auto left = empty_deleted_folder(folder);
      finished.steps.insert(finished.steps.end(), std::make_move_iterator(left.begin()),
                            std::make_move_iterator(left.end()));
    }
    return finished;
  }
  for (const auto& folder : finished.folders) {
    const core::Status removed = platform::remove_within_its_mount(folder);
    finished.steps.push_back({removed ? "finished the deletion of a server that a kill had cut off"
                                      : "finished the deletion of a server that a kill had cut off; what could not be "
                                        "removed of its folder goes at a later start",
                              folder, removed ? std::string() : removed.error().message});
  }
  return finished;
}

std::vector<Recovered> empty_deleted_folder(const fs::path& moved) {
  std::vector<Recovered> left;
  // A link is not opened: what it leads to was never the program's.
  const platform::UniqueFd folder(::open(moved.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return left;
  auto names = platform::folder_names(folder.get());
  if (!names) {
    left.push_back({"could not read the folder of a deleted server to empty it", moved, names.error().message});
    return left;
  }
  for (const auto& name : *names) {
    if (const core::Status removed = platform::remove_tree_at(folder.get(), name); !removed) {
      left.push_back({"could not remove all of the deleted server's folder now; what is left goes at a later start",
                      moved / name, removed.error().message});
    }
  }
  return left;
}

}  // namespace hq::server::registry

namespace hq::server::registry {
namespace fs = std::filesystem;

FolderLock lock_servers_folder(const fs::path& servers_dir) {
  FolderLock lock;
  // The folder itself is the lock file: nothing extra appears in it.
  platform::UniqueFd fd(::open(servers_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    lock.missing = errno == ENOENT;
    lock.error = std::system_category().message(errno);
    return lock;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      lock.held_elsewhere = true;
    } else {
      lock.error = std::system_category().message(errno);
    }
    return lock;
  }
  lock.fd = std::move(fd);
  return lock;
}

namespace {

enum class Kind { missing, file, folder, other };

Kind kind_of(const fs::path& path) {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  if (error || !fs::exists(status)) return Kind::missing;
  if (fs::is_directory(status)) return Kind::folder;
  if (fs::is_regular_file(status)) return Kind::file;
  return Kind::other;
}

bool is_empty_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_empty(path, error) && !error;
}

// The folders of Bedrock's worlds/ that `folder` holds, as "worlds/<name>":
// an import replaces each alone.
void bedrock_worlds_held(const fs::path& folder, std::vector<std::string>& held) {
  std::error_code error;
  for (fs::directory_iterator it(folder / "worlds", error), end; !error && it != end; it.increment(error)) {
    if (kind_of(it->path()) == Kind::folder) held.push_back("worlds/" + it->path().filename().string());
  }
}

// The world folders `folder` holds, by their names: for Java "world" with
// its level.dat, "world_nether" and "world_the_end"; for Bedrock "worlds"
// and each folder in it.
std::vector<std::string> worlds_held(const fs::path& folder, backup::BackupEdition edition) {
  std::vector<std::string> held;
  if (edition == backup::BackupEdition::bedrock) {
    if (kind_of(folder / "worlds") == Kind::folder) {
      held.emplace_back("worlds");
      bedrock_worlds_held(folder, held);
    }
    return held;
  }
  if (kind_of(folder / "world" / "level.dat") == Kind::file) held.emplace_back("world");
  for (const char* name : {"world_nether", "world_the_end"}) {
    if (kind_of(folder / name) == Kind::folder) held.emplace_back(name);
  }
  return held;
}

std::string what_was_left(std::string_view name) {
  namespace kind = core::reserved::kind;
  const auto found = core::reserved::kind_of(name).value_or("");
  if (found == kind::kUpload) return "the temporary file of an interrupted upload";
  if (found == kind::kDownload) return "the part file of an interrupted download";
  if (found == kind::kWorldUpload || found == kind::kWorldExport) {
    return "the temporary archive of an interrupted world upload or export";
  }
  if (found == kind::kWorldImport) return "the staging folder of an interrupted world import";
  if (found == kind::kWorldPrevious) return "the replaced world of a world import";
  if (found == kind::kRestoreStaging || found == kind::kRestoreHolding) {
    return "the staging folder of an interrupted restore";
  }
  if (found == kind::kBackupPart) return "an unfinished backup archive";
  if (found == kind::kExport) return "the working folder of an interrupted mod pack or client mods export";
  if (found == kind::kWrite) return "the temporary file of an interrupted write";
  if (found == kind::kDeleted) return "the rest of a deleted server's folder";
  return "a working file of interrupted work";
}

void remove_leftover(const fs::path& path, std::vector<Recovered>& done) {
  const std::string what = what_was_left(path.filename().string());
  if (const core::Status removed = platform::remove_within_its_mount(path); !removed) {
    done.push_back({"could not remove " + what, path, removed.error().message});
  } else {
    done.push_back({"removed " + what, path, {}});
  }
}

}  // namespace

std::vector<fs::path> rejected_journals(const fs::path& servers_dir, std::string_view id) {
  const std::string prefix = core::reserved::fixed(core::reserved::kind::kRejectedJournal, id);
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it(servers_dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) found.push_back(it->path());
  }
  return found;
}

namespace {

// Moves a journal that is not obeyed aside, under the reserved name of a
// rejected journal of the server ("-2", "-3", ... after the id when taken).
std::optional<fs::path> set_aside(const fs::path& journal, std::string_view id) {
  for (int attempt = 1; attempt < 1000; ++attempt) {
    const std::string key = attempt == 1 ? std::string(id) : std::string(id) + "-" + std::to_string(attempt);
    const fs::path aside =
        journal.parent_path() / core::reserved::fixed(core::reserved::kind::kRejectedJournal, key, ".json");
    auto moved = backup::rename_no_replace(journal, aside);
    if (!moved) return std::nullopt;
    if (*moved) {
      backup::sync_directory(journal.parent_path());
      return aside;
    }
  }
  return std::nullopt;
}

// The SHA-1 of the regular file `name` in the open folder `folder`; none for
// anything else, or when it cannot be read.
std::optional<std::string> sha1_at(int folder, const std::string& name) {
  const platform::UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  core::Hasher hasher(core::DigestAlgorithm::sha1);
  std::vector<char> buffer(std::size_t{1} << 16);
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return hasher.finish();
}

// Finishes an update's replacement that a kill cut off. With the new file
// whole in place (its digest), the old file goes, provided it still holds
// the bytes that were replaced; without it the old file stays. A file under
// the new name that is not the new version is not the update's and stays
// too. False while it must wait for a later start: the folder cannot be
// reached (a linked folder's disk away), or the old file cannot be removed.
bool finish_replacement(const backup::CheckedReplacement& checked, std::vector<Recovered>& done) {
  const auto& replaced = checked.replacement;
  const fs::path old_path = checked.folder / replaced.old_name;
  const int follow = checked.linked ? 0 : O_NOFOLLOW;
  const platform::UniqueFd folder(::open(checked.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow));
  if (!folder) {
    if (!checked.linked && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)) return true;  // nothing of it left
    done.push_back({"could not reach the folder of an interrupted update", checked.folder,
                    std::system_category().message(errno)});
    return false;
  }
  const auto now_new = sha1_at(folder.get(), replaced.new_name);
  if (now_new != replaced.new_sha1) {
    if (now_new) {
      done.push_back({"left a file that an interrupted update did not write", checked.folder / replaced.new_name,
                      "the update's new version never took its name; the old file stays"});
    }
    return true;
  }
  if (sha1_at(folder.get(), replaced.old_name) != replaced.old_sha1) return true;  // gone, or no longer what was replaced
  if (::unlinkat(folder.get(), replaced.old_name.c_str(), 0) != 0 && errno != ENOENT) {
    done.push_back({"could not remove the old file of an interrupted update; the next start tries again", old_path,
                    std::system_category().message(errno)});
    return false;
  }
  backup::sync_directory(checked.folder);
  done.push_back({"finished an interrupted update: removed the old file", old_path, replaced.new_name});
  return true;
}

// The replacement of an entry that the undo did not keep whole, finished;
// one that must wait stays in what the undo leaves.
void finish_replacement_of(const backup::CheckedEntry& entry, backup::UndoOutcome& undone, std::vector<Recovered>& done) {
  if (!entry.replace || (undone.left && undone.left->replace)) return;
  if (finish_replacement(*entry.replace, done)) return;
  if (!undone.left) undone.left.emplace();
  undone.left->replace = entry.entry.replace;
}

// The entries of a journal file, or why it is not obeyed.
core::Result<std::vector<backup::JournalEntry>> read_entries(const fs::path& journal) {
  if (kind_of(journal) != Kind::file) return core::Error("it is not a file");
  const auto text = read_journal_file(journal);
  if (!text) return core::Error("it cannot be read, or is larger than any journal this program writes");
  auto entries = backup::parse_journal(*text);
  if (!entries) return core::Error("it is not a journal this program writes");
  return std::move(*entries);
}

}  // namespace

ServerRecovery recover_server_folder(const fs::path& servers_dir, std::string_view id, const fs::path& server_dir,
                                     backup::BackupEdition edition) {
  ServerRecovery recovery;
  auto& done = recovery.steps;
  bool unfinished = false;
  // What the server's own journal named, once it was obeyed: this version's
  // work, which the journal has put back or finished.
  std::vector<std::string> journaled;

  const fs::path journal = backup::journal_path(servers_dir, id);
  if (kind_of(journal) != Kind::missing) {
    auto checked = [&]() -> core::Result<std::vector<backup::CheckedEntry>> {
      auto entries = read_entries(journal);
      if (!entries) return entries.error();
      return backup::check_journal(*entries, backup::JournalBounds(server_dir, edition));
    }();
    if (!checked) {
      const auto aside = set_aside(journal, id);
      done.push_back({"set aside a journal of unfinished work that is not obeyed", journal,
                      checked.error().message + (aside ? "; kept as " + aside->string() : "; it could not be moved")});
    } else {
      journaled = texts_of(journal);
      for (const auto& entry : *checked) {
        auto undone = backup::undo_journal_entry(entry);
        for (auto& step : undone.steps) done.push_back({"unfinished work: " + step.what, step.path, step.detail});
        finish_replacement_of(entry, undone, done);
        if (!undone.left) continue;
        unfinished = unfinished || !undone.left->renames.empty();
        recovery.left_over.push_back(std::move(*undone.left));
      }
      if (recovery.left_over.empty()) {
        ::unlink(journal.c_str());
        backup::sync_directory(servers_dir);
      } else if (auto written = backup::replace_file(journal, backup::journal_text(recovery.left_over)); !written) {
        done.push_back({"could not write what stays in the journal", journal, written.error().message});
      }
    }
  }

  // The names that journals not obeyed mention are left alone.
  std::vector<std::string> texts;
  for (const auto& rejected : rejected_journals(servers_dir, id)) {
    const auto named = texts_of(rejected);
    texts.insert(texts.end(), named.begin(), named.end());
  }
  // Never read, nor opened: anything in the server folder may have written
  // it. That it is there at all says a swap of an earlier version may have
  // been cut off.
  const fs::path found_inside = server_dir / kServerFolderJournal;
  const bool earlier_swap = kind_of(found_inside) != Kind::missing;
  if (earlier_swap) {
    done.push_back({"left a swap journal found in the server folder as it is; it is never obeyed", found_inside,
                    "the journals of unfinished work are kept in the servers folder"});
  }
  // What the work of any server made in this folder waits for its journal.
  const auto elsewhere = named_by_every_journal(servers_dir);
  texts.insert(texts.end(), elsewhere.begin(), elsewhere.end());
  const std::string left_text = backup::journal_text(recovery.left_over);
  const auto left_named = backup::texts_in_journal(left_text);
  texts.insert(texts.end(), left_named.begin(), left_named.end());
  const std::vector<fs::path> spared = named_inside(texts, server_dir);
  const std::vector<fs::path> own_work = named_inside(journaled, server_dir);

  if (kind_of(server_dir) != Kind::folder) return recovery;
  if (unfinished) {
    // What could not be put back still sits in the swap's folders.
    done.push_back({"left the swap's folders as they are", server_dir, "the journal names what is where"});
    return recovery;
  }

  const auto& world_names = backup::world_folder_names(edition);
  const bool has_world = std::any_of(world_names.begin(), world_names.end(),
                                     [&](const std::string& name) { return kind_of(server_dir / name) != Kind::missing; });
  // The folder of the server folder's top, for telling what is mounted below.
  const platform::UniqueFd top_fd(::open(server_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto top_mount = top_fd ? platform::mount_of(top_fd.get(), {}) : std::nullopt;
  auto on_another_mount = [&](const fs::path& path) {
    const auto mount = platform::mount_of(AT_FDCWD, path.string());
    return !top_mount || !mount || !mount->same_as(*top_mount);
  };
  // Only names of the program's own form go, wherever uploads and downloads
  // put them; links are not followed, nothing mounted below is entered (a
  // shared folder bound there may hold the live work of another server), and
  // a folder of that form goes whole.
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(server_dir, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    std::error_code ignored;
    const bool folder = it->is_directory(ignored) && !it->is_symlink(ignored);
    if (folder && on_another_mount(it->path())) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string name = it->path().filename().string();
    if (!core::reserved::is_reserved(name)) continue;
    if (folder) it.disable_recursion_pending();
    if (is_journal(name)) continue;
    const fs::path relative = it->path().lexically_relative(server_dir);
    if (is_named(relative, spared)) {
      done.push_back({"kept a name that a journal of unfinished work mentions", it->path(), {}});
      continue;
    }
    const bool top = it.depth() == 0;
    if (top && folder && !is_named(relative, own_work)) {
      // Where a world swap of an earlier version, which moved the world
      // folders one at a time, left them when it was cut off (its journal in
      // the server folder is not read), or where an import set a world aside
      // or staged one before its journal named it: kept while the server
      // folder lacks one of the world folders it holds, or while that
      // version's journal is there.
      const auto held = worlds_held(it->path(), edition);
      const auto lacked = std::find_if(held.begin(), held.end(), [&](const std::string& world) {
        return kind_of(server_dir / world) == Kind::missing;
      });
      if (!held.empty() && (lacked != held.end() || earlier_swap)) {
        done.push_back({"kept a folder of interrupted work that holds a world", it->path(),
                        lacked != held.end() ? "the server folder has no " + *lacked + " of its own"
                                             : "a swap journal of an earlier version is in the server folder"});
        continue;
      }
    }
    if (top && core::reserved::kind_of(name) == core::reserved::kind::kWorldPrevious && kind_of(it->path()) == Kind::folder &&
        !is_empty_folder(it->path()) && !has_world) {
      done.push_back({"kept the set-aside world of an interrupted world import", it->path(),
                      "the server folder has no world of its own"});
      continue;
    }
    found.push_back(it->path());
  }
  for (const auto& path : found) remove_leftover(path, done);
  return recovery;
}

}  // namespace hq::server::registry
