/*
 * Builds the file browser's listing. list_folder reads an open folder with readdir, looks at each
 * entry without following links, and makes a FileEntry with a name turned into valid UTF-8, a
 * type, a size and an id from its path relative to the server folder. sort_listing then puts
 * folders first and orders by lower_case_key. That key comes from a per-thread ICU case map of the
 * root locale, and falls back to the uncased text when ICU cannot be used.
 */
#include "server/files/listing.hpp"

#include "core/http/os_error.hpp"
#include "core/reserved_names.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"
#include "server/files/entry_id.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

namespace hq::server::files {

namespace {

struct CaseMapDeleter {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// A file the program is writing and will rename into place: an upload or a
// staged rewrite. Its other working names (a world set aside, a staging
// folder) stay listed.
bool is_being_written(std::string_view name) {
  const auto kind = core::reserved::kind_of(name);
  return kind == core::reserved::kind::kWrite || kind == core::reserved::kind::kUpload;
}

// The root locale's mapping: no language-specific rules.
UCaseMap* root_case_map() {
  // Each thread opens its own map once; if ucasemap_open fails the pointer is null and
  // lower_case_key returns the text unchanged.
  thread_local std::unique_ptr<UCaseMap, CaseMapDeleter> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapDeleter>(ucasemap_open("", 0, &status));
  }();
  return map.get();
}

}  // namespace

std::string lower_case_key(std::string_view name) {
  const std::string text = platform::utf8_lossy(name);
  UCaseMap* map = root_case_map();
  if (map == nullptr || text.empty()) return text;
  // Lowercasing can lengthen UTF-8, e.g. "İ" (two bytes) becomes "i̇" (three), hence the extra
  // room; on overflow ICU reports the needed length and the second attempt uses exactly that.
  std::string lower(text.size() + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = ucasemap_utf8ToLower(map, lower.data(), static_cast<int32_t>(lower.size()), text.data(),
                                                static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lower.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) return text;
    lower.resize(static_cast<std::size_t>(length));
    return lower;
  }
  return text;
}

void sort_listing(std::vector<FileEntry>& entries) {
  std::vector<std::pair<std::string, FileEntry>> keyed;
  keyed.reserve(entries.size());
  // Each key is computed once per entry rather than in every comparison; entries are moved out
  // here and moved back after sorting.
  for (auto& entry : entries) keyed.emplace_back(lower_case_key(entry.name), std::move(entry));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // When exactly one of the two is a folder, a goes first only if it is that folder.
    if (a.second.is_dir != b.second.is_dir) return a.second.is_dir;
    return a.first < b.first;  // std::string compares as unsigned bytes
  });
  entries.clear();
  for (auto& [key, entry] : keyed) entries.push_back(std::move(entry));
}

core::Result<std::vector<FileEntry>> list_folder(platform::UniqueFd folder, std::string_view relative) {
  DIR* dir = ::fdopendir(folder.get());
  if (dir == nullptr) return core::os_error(errno);
  // fdopendir now owns the descriptor and closedir closes it; releasing it only after success
  // leaves UniqueFd to close it when fdopendir fails.
  folder.release();
  const std::unique_ptr<DIR, int (*)(DIR*)> owned(dir, ::closedir);
  const std::string prefix = relative.empty() ? std::string() : std::string(relative) + "/";
  std::vector<FileEntry> entries;
  for (;;) {
    // Zeroing errno tells the end of the folder (null with errno still 0) from a read error.
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (item == nullptr) {
      if (errno != 0) return core::os_error(errno);
      break;
    }
    const std::string_view name(item->d_name);
    if (name == "." || name == ".." || is_being_written(name)) continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since the folder was read (a rotated log)
      return core::os_error(errno);
    }
    FileEntry entry;
    entry.name = platform::utf8_lossy(name);
    entry.is_dir = S_ISDIR(info.st_mode);
    entry.size = entry.is_dir ? 0 : static_cast<std::uint64_t>(info.st_size);
    // The id uses the raw bytes of the name, not the lossy display name, so names that show alike
    // keep distinct ids; e.g. relative "mods" and entry "a.jar" give "mods/a.jar", and at the top
    // the prefix is empty.
    entry.id = entry_id(prefix + std::string(name));
    entries.push_back(std::move(entry));
  }
  sort_listing(entries);
  return entries;
}

}  // namespace hq::server::files
