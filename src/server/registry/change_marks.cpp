/*
 * Creates, recognises, lists and removes the empty marker files that settings and LAN changes
 * leave in the servers folder. mark_of accepts only names made of the kind's reserved prefix, a
 * 36-character server id, a dash and a 16-character lowercase hex token, so make_mark's names and
 * mark_of's checks must stay in step. marks_in and marks_of read marks back, and remove_marks
 * deletes them.
 */
#include "server/registry/change_marks.hpp"

#include "core/reserved_names.hpp"
#include "server/backup/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

namespace hq::server::registry {
namespace fs = std::filesystem;

namespace {

std::string_view mark_kind_name(MarkKind kind) {
  return kind == MarkKind::lan ? core::reserved::kind::kLanMark : core::reserved::kind::kSettingsMark;
}

}  // namespace

core::Result<fs::path> make_mark(const fs::path& servers_dir, const ServerId& id, MarkKind kind) {
  // A name clash only means the token repeated, so a fresh token is tried, up to 16 times, before
  // giving up with EEXIST's text.
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path mark = servers_dir / core::reserved::fixed(mark_kind_name(kind), id.to_string() + "-" + core::reserved::token());
    // O_EXCL makes sure the mark is a new file, and O_NOFOLLOW refuses a symlink left at that
    // name.
    const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return core::Error(std::system_category().message(errno));
    }
    const int synced = ::fsync(fd);
    // errno is saved before close can change it.
    const int error = errno;
    ::close(fd);
    if (synced != 0) {
      ::unlink(mark.c_str());
      return core::Error(std::system_category().message(error));
    }
    // Syncing the folder makes the new name itself durable, so the mark survives a crash.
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
    // Example: a 36-character id, a dash and a 16-character token make a 53-character key; any
    // other length or separator is rejected.
    if (key.size() != kIdLength + 1 + kTokenLength || key[kIdLength] != '-') return std::nullopt;
    const std::string_view token = key.substr(kIdLength + 1);
    if (!std::all_of(token.begin(), token.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
      return std::nullopt;
    }
    auto id = ServerId::parse(key.substr(0, kIdLength));
    // The id must print back to exactly the same text, so other spellings that parse to the same
    // id are not taken as marks.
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
    // Symlinks are skipped, so a link is never read or later unlinked as a mark.
    if (!it->is_regular_file(ignored) || it->is_symlink(ignored)) continue;
    if (auto mark = mark_of(it->path())) marks.push_back(std::move(*mark));
  }
  // Sorted by path so the order does not depend on the directory listing.
  std::sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) { return a.path < b.path; });
  return marks;
}

std::vector<Mark> marks_of(const fs::path& servers_dir, const ServerId& id) {
  std::vector<Mark> marks = marks_in(servers_dir);
  std::erase_if(marks, [&](const Mark& mark) { return mark.id != id; });
  return marks;
}

void remove_marks(const std::vector<fs::path>& marks) {
  // unlink errors, a mark already gone included, are ignored.
  for (const auto& mark : marks) ::unlink(mark.c_str());
}

}  // namespace hq::server::registry
