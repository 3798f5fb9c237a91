#include "server/backup/zip_extract.hpp"

#include "server/backup/backup_types.hpp"
#include "server/backup/file_io.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace hq::server::backup {

namespace {

std::vector<std::string> components(std::string_view name, bool backslash_separates) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : name) {
    if (c == '/' || (backslash_separates && c == '\\')) {
      if (!current.empty()) parts.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

// The name's components after "." and "a/.." are resolved; the name must be
// safe.
std::vector<std::string> normalised(std::string_view name, bool backslash_separates) {
  std::vector<std::string> kept;
  for (auto& part : components(name, backslash_separates)) {
    if (part == ".") continue;
    if (part == "..") {
      kept.pop_back();
      continue;
    }
    kept.push_back(std::move(part));
  }
  return kept;
}

// The reader converts entry names to the thread's locale; a UTF-8 locale keeps
// them as the UTF-8 bytes the archive holds.
class Utf8Names {
 public:
  Utf8Names() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
    if (utf8_ != nullptr) previous_ = ::uselocale(utf8_);
  }
  ~Utf8Names() {
    if (utf8_ != nullptr) {
      ::uselocale(previous_);
      ::freelocale(utf8_);
    }
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t utf8_;
  locale_t previous_ = nullptr;
};

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

std::string reader_error(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

// What an extraction has written so far, against its bounds: the expanded
// limit over all entries, and the floors of each file system written to
// (the folder of the extraction's root or of a redirect).
class Budget {
 public:
  explicit Budget(const ExtractOptions& options) : options_(options) {}

  core::Status entry(int root_fd) {
    if (!options_.floors) return core::success();
    return core::disk::refusal(keeper(root_fd).before_entry(), *options_.floors);
  }

  core::Status bytes(int root_fd, std::size_t size) {
    expanded_ += size;
    if (options_.expanded_limit != 0 && expanded_ > options_.expanded_limit) {
      return core::Error{expanded_limit_text(options_.expanded_limit)};
    }
    if (!options_.floors) return core::success();
    return core::disk::refusal(keeper(root_fd).before_write(size), *options_.floors);
  }

  // The error of a failed call: a full disk answers the floor's sentence
  // when floors are kept.
  core::Error failure(int error_number) const {
    if (options_.floors && core::disk::is_out_of_room(error_number)) return core::Error{options_.floors->bytes};
    return core::Error{"i/o error: " + os_error_text(error_number)};
  }

 private:
  core::disk::FloorKeeper& keeper(int root_fd) {
    auto found = keepers_.find(root_fd);
    if (found == keepers_.end()) found = keepers_.emplace(root_fd, core::disk::FloorKeeper(root_fd)).first;
    return found->second;
  }

  const ExtractOptions& options_;
  std::uint64_t expanded_ = 0;
  std::map<int, core::disk::FloorKeeper> keepers_;
};

// Opens (and makes) each folder of `parts` below `root_fd` without following
// links; returns the innermost folder.
core::Result<FileDescriptor> open_folders(int root_fd, const std::vector<std::string>& parts, std::size_t count,
                                          Budget& budget) {
  FileDescriptor current(::dup(root_fd));
  for (std::size_t i = 0; i < count; ++i) {
    int next = ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (auto room = budget.entry(root_fd); !room) return room.error();
      if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) return budget.failure(errno);
      next = ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return core::Error{std::string(kInvalidFilePath)};
      return budget.failure(errno);
    }
    current = FileDescriptor(next);
  }
  return current;
}

core::Status write_entry(struct archive* a, int root_fd, const std::vector<std::string>& parts, Budget& budget) {
  auto parent = open_folders(root_fd, parts, parts.size() - 1, budget);
  if (!parent) return parent.error();
  if (auto room = budget.entry(root_fd); !room) return room;
  FileDescriptor out(::openat(parent->get(), parts.back().c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) {
    if (errno == ELOOP) return core::Error{std::string(kInvalidFilePath)};
    return budget.failure(errno);
  }
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(a, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return core::success();
    // A warning here is a checksum that does not match: the content is damaged.
    if (status != ARCHIVE_OK) return core::Error{"invalid Zip archive: " + reader_error(a)};
    if (auto within = budget.bytes(root_fd, size); !within) return within;
    int error_number = 0;
    if (auto written = pwrite_all(out.get(), block, size, static_cast<std::uint64_t>(offset), &error_number);
        !written) {
      return budget.failure(error_number);
    }
  }
}

}  // namespace

bool is_safe_entry_name(std::string_view name, bool backslash_separates) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  if (name.front() == '/' || name.front() == '\\') return false;  // root, network or device path
  if (name.size() >= 2 && name[1] == ':') return false;            // drive prefix
  int depth = 0;
  bool first = true;
  for (const auto& part : components(name, backslash_separates)) {
    // A device prefix ("COM1:", "PRN:"); a ":" anywhere else is a name character.
    if (first && part.back() == ':') return false;
    first = false;
    if (part == ".") continue;
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

namespace {

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) { return le16(p) | (static_cast<std::uint32_t>(le16(p + 2)) << 16); }
std::uint64_t le64(const unsigned char* p) { return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }

bool read_at(int fd, std::vector<unsigned char>& bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

constexpr unsigned kUnixHost = 3;

}  // namespace

bool made_on_unix(const std::filesystem::path& archive) {
  FileDescriptor fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0) return false;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  constexpr std::uint64_t kEnd = 22;
  if (size < kEnd) return false;
  std::vector<unsigned char> tail(static_cast<std::size_t>(std::min<std::uint64_t>(size, kEnd + 0xFFFF)));
  const std::uint64_t tail_at = size - tail.size();
  if (!read_at(fd.get(), tail, tail_at)) return false;
  std::size_t end = tail.size() - kEnd + 1;
  do {
    --end;
  } while (end > 0 && le32(&tail[end]) != 0x06054b50);
  if (le32(&tail[end]) != 0x06054b50) return false;
  std::uint64_t count = le16(&tail[end + 10]);
  std::uint64_t directory_size = le32(&tail[end + 12]);
  std::uint64_t directory_at = le32(&tail[end + 16]);
  if (count == 0xFFFF || directory_size == 0xFFFFFFFF || directory_at == 0xFFFFFFFF) {
    const std::uint64_t locator_at = tail_at + end;
    if (locator_at < 20) return false;
    std::vector<unsigned char> locator(20);
    if (!read_at(fd.get(), locator, locator_at - 20) || le32(locator.data()) != 0x07064b50) return false;
    std::vector<unsigned char> record(56);
    if (!read_at(fd.get(), record, le64(&locator[8])) || le32(record.data()) != 0x06064b50) return false;
    count = le64(&record[32]);
    directory_size = le64(&record[40]);
    directory_at = le64(&record[48]);
  }
  constexpr std::uint64_t kLargestDirectory = 1ull << 30;
  if (directory_size > kLargestDirectory || directory_at + directory_size > size) return false;
  std::vector<unsigned char> directory(static_cast<std::size_t>(directory_size));
  if (!read_at(fd.get(), directory, directory_at)) return false;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at + 46 > directory.size() || le32(&directory[at]) != 0x02014b50) return false;
    if (directory[at + 5] != kUnixHost) return false;
    at += 46u + le16(&directory[at + 28]) + le16(&directory[at + 30]) + le16(&directory[at + 32]);
  }
  return true;
}

std::string expanded_limit_text(std::uint64_t limit) {
  return "the world archive expands to more than " + std::to_string(limit) + " bytes";
}

core::Status extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dir,
                         const EntryFilter& filter) {
  ExtractOptions options;
  options.filter = filter;
  return extract_zip(archive, dir, options);
}

core::Status extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dir,
                         const ExtractOptions& options) {
  FileDescriptor dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return core::Error{"i/o error: " + os_error_text(errno)};
  std::map<std::string, FileDescriptor> redirected;
  for (const auto& [name, folder] : options.redirects) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return core::Error{"i/o error: " + os_error_text(errno)};
    redirected.emplace(name, std::move(fd));
  }
  FileDescriptor archive_fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!archive_fd.valid()) return core::Error{os_error_text(errno)};
  const bool backslash_separates = !made_on_unix(archive);

  const Utf8Names names;
  std::unique_ptr<struct archive, ArchiveDeleter> reader(archive_read_new());
  archive_read_support_format_zip_seekable(reader.get());
  if (archive_read_open_fd(reader.get(), archive_fd.get(), 1 << 16) != ARCHIVE_OK) {
    return core::Error{"invalid Zip archive: " + reader_error(reader.get())};
  }
  Budget budget(options);
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) return core::success();
    if (status < ARCHIVE_WARN) return core::Error{"invalid Zip archive: " + reader_error(reader.get())};

    // Names are kept as UTF-8 bytes, whatever the locale.
    const char* raw = archive_entry_pathname_utf8(entry);
    if (raw == nullptr) raw = archive_entry_pathname(entry);
    if (raw == nullptr) return core::Error{std::string(kInvalidFilePath)};
    const std::string name = raw;
    if (!is_safe_entry_name(name, backslash_separates)) return core::Error{std::string(kInvalidFilePath)};
    if (archive_entry_is_encrypted(entry) != 0) {
      return core::Error{"unsupported Zip archive: Password required to decrypt file"};
    }
    auto parts = normalised(name, backslash_separates);
    if (parts.empty()) continue;  // "." or "a/..": the folder itself

    const auto type = archive_entry_filetype(entry);
    const bool folder = type == AE_IFDIR || name.back() == '/' || (backslash_separates && name.back() == '\\');
    if (options.skip && options.skip(parts, folder)) continue;
    if (options.filter) {
      if (auto accepted = options.filter(parts, folder); !accepted) return accepted;
    }
    int into = dir_fd.get();
    if (const auto found = redirected.find(parts.front()); found != redirected.end()) {
      into = found->second.get();
      parts.erase(parts.begin());
      if (parts.empty()) {
        if (!folder) return core::Error{std::string(kInvalidFilePath)};
        continue;  // the redirected folder itself
      }
    }
    if (folder) {
      auto made = open_folders(into, parts, parts.size(), budget);
      if (!made) return made.error();
    } else if (type == AE_IFREG || type == 0) {
      if (auto written = write_entry(reader.get(), into, parts, budget); !written) return written;
    } else {
      return core::Error{std::string(kInvalidFilePath)};  // links and special files are never made
    }
  }
}

}  // namespace hq::server::backup
