/*
 * Keeps each server's journal of unfinished work on disk and converts it to and from JSON of the
 * form {"work": [entry, ...]}. WorkJournal holds every live entry in a map keyed by a counter and
 * guarded by one mutex. Each change made through a Work handle updates its entry and then rewrites
 * the whole file from every non-empty entry. The file is unlinked once no entry records anything.
 * When a Work handle is destroyed, its entry leaves the file unless it was kept. Kept entries, and
 * those passed to keep_left_over, stay in every later rewrite.
 */
#include "server/backup/work_journal.hpp"

#include "core/reserved_names.hpp"
#include "server/backup/backup_types.hpp"
#include "server/backup/file_io.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace hq::server::backup {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Each path is stored as its native string, so parse_journal turns it back into the same path.
json::array paths_array(const std::vector<fs::path>& paths) {
  json::array array;
  for (const auto& path : paths) array.push_back(json::string(path.string()));
  return array;
}

// The paths of `key`, or none when it is there and not a list of texts.
std::optional<std::vector<fs::path>> read_paths(const json::object& object, std::string_view key) {
  std::vector<fs::path> paths;
  const auto* found = object.if_contains(key);
  // A missing key is an empty list, not a failure, so an entry may leave out "folders" or
  // "temporaries".
  if (found == nullptr) return paths;
  if (!found->is_array()) return std::nullopt;
  for (const auto& item : found->as_array()) {
    if (!item.is_string()) return std::nullopt;
    paths.emplace_back(std::string(item.as_string()));
  }
  return paths;
}

std::optional<SwapRename> read_rename(const json::value& value) {
  if (!value.is_object()) return std::nullopt;
  const auto& object = value.as_object();
  const auto* from = object.if_contains("from");
  const auto* to = object.if_contains("to");
  const auto* inode = object.if_contains("inode");
  if (!from || !from->is_string() || !to || !to->is_string() || !inode) return std::nullopt;
  SwapRename rename{std::string(from->as_string()), std::string(to->as_string()), 0};
  // Boost.JSON parses a non-negative literal such as 42 as int64, so both kinds are accepted; -1
  // is rejected and fails the whole journal.
  if (inode->is_uint64()) {
    rename.inode = inode->as_uint64();
  } else if (inode->is_int64() && inode->as_int64() >= 0) {
    rename.inode = static_cast<std::uint64_t>(inode->as_int64());
  } else {
    return std::nullopt;
  }
  return rename;
}

// The keys written here are the ones read_replacement requires, and every one of them must be
// present.
json::object replacement_object(const ContentReplacement& replacement) {
  return json::object{{"folder", replacement.folder.string()}, {"old", replacement.old_name},
                      {"new", replacement.new_name},       {"old_sha1", replacement.old_sha1},
                      {"new_sha1", replacement.new_sha1}};
}

// The entry's replacement: none when there is none, and a failure when it is
// there and not of this form.
std::optional<std::optional<ContentReplacement>> read_replacement(const json::object& entry) {
  const auto* found = entry.if_contains("replace");
  if (found == nullptr) return std::optional<ContentReplacement>();
  if (!found->is_object()) return std::nullopt;
  const auto& object = found->as_object();
  std::vector<std::string> texts;
  // The keys are read in the order of ContentReplacement's fields, so texts[0] to texts[4] go to
  // folder, old_name, new_name, old_sha1 and new_sha1.
  for (const char* key : {"folder", "old", "new", "old_sha1", "new_sha1"}) {
    const auto* text = object.if_contains(key);
    if (text == nullptr || !text->is_string()) return std::nullopt;
    texts.emplace_back(text->as_string());
  }
  return std::optional<ContentReplacement>(ContentReplacement{texts[0], texts[1], texts[2], texts[3], texts[4]});
}

// Only member values are walked, never the keys, and numbers, booleans and nulls add nothing.
void collect_texts(const json::value& value, std::vector<std::string>& texts) {
  if (value.is_string()) {
    texts.emplace_back(value.as_string());
  } else if (value.is_array()) {
    for (const auto& item : value.as_array()) collect_texts(item, texts);
  } else if (value.is_object()) {
    for (const auto& member : value.as_object()) collect_texts(member.value(), texts);
  }
}

}  // namespace

fs::path journal_path(const fs::path& servers_dir, std::string_view id) {
  return servers_dir / core::reserved::fixed(core::reserved::kind::kJournal, id, ".json");
}

std::string journal_text(const std::vector<JournalEntry>& entries) {
  json::array work;
  for (const auto& entry : entries) {
    json::array renames;
    for (const auto& step : entry.renames) {
      renames.push_back(json::object{{"from", step.from.string()}, {"to", step.to.string()}, {"inode", step.inode}});
    }
    json::object object{{"renames", std::move(renames)},
                        {"folders", paths_array(entry.folders)},
                        {"temporaries", paths_array(entry.temporaries)}};
    // "replace" is written only when the entry has one, which matches read_replacement treating a
    // missing key as no replacement.
    if (entry.replace) object["replace"] = replacement_object(*entry.replace);
    work.push_back(std::move(object));
  }
  return json::serialize(json::object{{"work", std::move(work)}});
}

std::optional<std::vector<JournalEntry>> parse_journal(std::string_view text) {
  boost::system::error_code error;
  const json::value value = json::parse(text, error);
  // Any part that does not fit the form rejects the whole journal rather than only the entry that
  // holds it.
  if (error || !value.is_object()) return std::nullopt;
  const auto* work = value.as_object().if_contains("work");
  if (!work || !work->is_array()) return std::nullopt;
  std::vector<JournalEntry> entries;
  for (const auto& item : work->as_array()) {
    if (!item.is_object()) return std::nullopt;
    const auto& object = item.as_object();
    JournalEntry entry;
    // A missing "renames" leaves the list empty, but one that is present must hold only valid
    // renames.
    if (const auto* renames = object.if_contains("renames")) {
      if (!renames->is_array()) return std::nullopt;
      for (const auto& step : renames->as_array()) {
        auto rename = read_rename(step);
        if (!rename) return std::nullopt;
        entry.renames.push_back(std::move(*rename));
      }
    }
    auto folders = read_paths(object, "folders");
    auto temporaries = read_paths(object, "temporaries");
    auto replace = read_replacement(object);
    if (!folders || !temporaries || !replace) return std::nullopt;
    entry.folders = std::move(*folders);
    entry.temporaries = std::move(*temporaries);
    entry.replace = std::move(*replace);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::string> texts_in_journal(std::string_view text) {
  std::vector<std::string> texts;
  boost::system::error_code error;
  const json::value value = json::parse(text, error);
  if (!error) collect_texts(value, texts);
  return texts;
}

WorkJournal::WorkJournal(fs::path file, fs::path server_dir)
    : file_(std::move(file)), server_dir_(std::move(server_dir)) {}

// The new entry is empty, so write_locked leaves it out of the file until something is recorded in
// it.
WorkJournal::Work WorkJournal::begin() {
  std::lock_guard lock(mutex_);
  const Key key = next_key_++;
  entries_.emplace(key, JournalEntry{});
  return Work(*this, key);
}

// Each entry gets a fresh key and is marked kept, so no Work ends it and every later rewrite
// carries it back into the file.
void WorkJournal::keep_left_over(std::vector<JournalEntry> entries) {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries) {
    const Key key = next_key_++;
    entries_.emplace(key, std::move(entry));
    kept_.insert(key);
  }
}

bool WorkJournal::has_unfinished_swap() {
  std::lock_guard lock(mutex_);
  // Only kept entries count here; a live swap's renames do not block until its handle keeps them.
  return std::any_of(kept_.begin(), kept_.end(), [&](Key key) { return !entries_.at(key).renames.empty(); });
}

void WorkJournal::remove() {
  std::lock_guard lock(mutex_);
  // Once set, update and write_locked return success without touching disk, so work still running
  // cannot bring the file back.
  removed_ = true;
  entries_.clear();
  kept_.clear();
  // The folder is synced only when something was actually unlinked.
  if (::unlink(file_.c_str()) == 0) sync_directory(file_.parent_path());
}

template <class Change>
core::Status WorkJournal::update(Key key, Change change) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  // An unknown key, for example one already ended, is not an error: the change is simply dropped.
  if (removed_ || found == entries_.end()) return core::success();
  auto& entry = found->second;
  // The copy lets a failed write restore the entry, so memory never records more than the file
  // does.
  JournalEntry before = entry;
  change(entry);
  auto written = write_locked();
  if (!written) entry = std::move(before);
  return written;
}

void WorkJournal::end(Key key, bool keep) {
  std::lock_guard lock(mutex_);
  // A kept entry stays in entries_ and so in every later write; it is not written again here,
  // since the file already holds it.
  if (keep) {
    kept_.insert(key);
    return;
  }
  const auto found = entries_.find(key);
  if (found == entries_.end()) return;
  // An entry that never recorded anything was never written, so erasing it needs no rewrite.
  const bool recorded = !found->second.empty();
  entries_.erase(found);
  // A failed write leaves the entry in the file: the next start finds what
  // it names gone, or removes what is still there.
  if (recorded) (void)write_locked();
}

// The caller holds mutex_. Entries are written in key order, which is the order in which they
// began.
core::Status WorkJournal::write_locked() {
  if (removed_) return core::success();
  std::vector<JournalEntry> recorded;
  for (const auto& [key, entry] : entries_) {
    if (!entry.empty()) recorded.push_back(entry);
  }
  if (recorded.empty()) {
    // A file that is already gone counts as success; any other unlink failure is returned to the
    // caller.
    if (::unlink(file_.c_str()) != 0 && errno != ENOENT) return core::Error{os_error_text(errno)};
    sync_directory(file_.parent_path());
    return core::success();
  }
  return replace_file(file_, journal_text(recorded));
}

// Nulling the source's journal_ means only the new handle ends the entry.
WorkJournal::Work::Work(Work&& other) noexcept
    : journal_(std::exchange(other.journal_, nullptr)), key_(other.key_), kept_(other.kept_) {}

// A moved-from handle has a null journal_ and ends nothing.
WorkJournal::Work::~Work() {
  if (journal_ != nullptr) journal_->end(key_, kept_);
}

core::Status WorkJournal::Work::record_temporary(fs::path path) {
  return journal_->update(key_, [&](JournalEntry& entry) { entry.temporaries.push_back(std::move(path)); });
}

// std::erase removes every copy of the path, so a path recorded twice is forgotten at once.
core::Status WorkJournal::Work::forget_temporary(const fs::path& path) {
  return journal_->update(key_, [&](JournalEntry& entry) { std::erase(entry.temporaries, path); });
}

core::Status WorkJournal::Work::record_folder(fs::path path) {
  return journal_->update(key_, [&](JournalEntry& entry) { entry.folders.push_back(std::move(path)); });
}

core::Status WorkJournal::Work::record_renames(std::vector<SwapRename> renames) {
  return journal_->update(key_, [&](JournalEntry& entry) {
    entry.renames.insert(entry.renames.end(), std::make_move_iterator(renames.begin()),
                         std::make_move_iterator(renames.end()));
  });
}

// Temporaries and any replacement stay in the entry; only the swap's own records leave.
core::Status WorkJournal::Work::forget_swap() {
  return journal_->update(key_, [](JournalEntry& entry) {
    entry.renames.clear();
    entry.folders.clear();
  });
}

core::Status WorkJournal::Work::record_replacement(ContentReplacement replacement) {
  return journal_->update(key_, [&](JournalEntry& entry) { entry.replace = std::move(replacement); });
}

core::Status WorkJournal::Work::forget_replacement() {
  return journal_->update(key_, [](JournalEntry& entry) { entry.replace.reset(); });
}

core::Result<fs::path> make_recorded_folder(WorkJournal::Work& work, const fs::path& dir, std::string_view kind) {
  // The path is recorded before mkdir, so a kill in between leaves either nothing or a recorded
  // folder. The folder is made with mode 0700. A name that already exists is retried with a name
  // from another call of core::reserved::make, up to 16 times, and then fails with EEXIST.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path path = dir / core::reserved::make(kind);
    // When recording fails, nothing is made.
    if (auto written = work.record_temporary(path); !written) return written.error();
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    const int failure = errno;
    (void)work.forget_temporary(path);
    if (failure != EEXIST) return core::Error{os_error_text(failure)};
  }
  return core::Error{os_error_text(EEXIST)};
}

void remove_recorded(WorkJournal::Work& work, const fs::path& path) {
  // If the parent cannot be opened, the record stays for the next start.
  FileDescriptor parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return;
  const std::string name = path.filename().string();
  struct stat info {};
  const bool there = ::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
  // The record is forgotten only when nothing is there, a link included since the check does not
  // follow links, or when the tree was removed; a failed removal keeps it for the next start.
  if (!there || remove_tree_at(parent.get(), name)) (void)work.forget_temporary(path);
}

}  // namespace hq::server::backup
