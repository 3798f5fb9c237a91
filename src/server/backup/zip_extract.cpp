#include "server/backup/zip_extract.hpp"

#include "server/backup/backup_types.hpp"
#include "server/backup/file_io.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace hq::server::backup {

namespace {

std::vector<std::string> components(std::string_view name) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : name) {
    if (c == '/' || c == '\\') {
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
std::vector<std::string> normalised(std::string_view name) {
  std::vector<std::string> kept;
  for (auto& part : components(name)) {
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

// Opens (and makes, when `create`) each folder of `parts` below `dir_fd`
// without following links; returns the innermost folder.
core::Result<FileDescriptor> open_folders(int dir_fd, const std::vector<std::string>& parts, std::size_t count) {
  FileDescriptor current(::dup(dir_fd));
  for (std::size_t i = 0; i < count; ++i) {
    int next = ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
        return core::Error{"i/o error: " + os_error_text(errno)};
      }
      next = ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return core::Error{std::string(kInvalidFilePath)};
      return core::Error{"i/o error: " + os_error_text(errno)};
    }
    current = FileDescriptor(next);
  }
  return current;
}

core::Status write_entry(struct archive* a, int dir_fd, const std::vector<std::string>& parts) {
  auto parent = open_folders(dir_fd, parts, parts.size() - 1);
  if (!parent) return parent.error();
  FileDescriptor out(::openat(parent->get(), parts.back().c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) {
    if (errno == ELOOP) return core::Error{std::string(kInvalidFilePath)};
    return core::Error{"i/o error: " + os_error_text(errno)};
  }
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(a, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return core::success();
    // A warning here is a checksum that does not match: the content is damaged.
    if (status != ARCHIVE_OK) return core::Error{"invalid Zip archive: " + reader_error(a)};
    if (auto written = pwrite_all(out.get(), block, size, static_cast<std::uint64_t>(offset)); !written) {
      return core::Error{"i/o error: " + written.error().message};
    }
  }
}

}  // namespace

bool is_safe_entry_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  if (name.front() == '/' || name.front() == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // drive prefix
  int depth = 0;
  for (const auto& part : components(name)) {
    if (part == ".") continue;
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else {
      if (part.find(':') != std::string::npos) return false;  // device or stream names
      ++depth;
    }
  }
  return true;
}

core::Status extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dir,
                         const EntryFilter& filter) {
  FileDescriptor dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return core::Error{"i/o error: " + os_error_text(errno)};
  FileDescriptor archive_fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!archive_fd.valid()) return core::Error{os_error_text(errno)};

  const Utf8Names names;
  std::unique_ptr<struct archive, ArchiveDeleter> reader(archive_read_new());
  archive_read_support_format_zip_seekable(reader.get());
  if (archive_read_open_fd(reader.get(), archive_fd.get(), 1 << 16) != ARCHIVE_OK) {
    return core::Error{"invalid Zip archive: " + reader_error(reader.get())};
  }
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
    if (!is_safe_entry_name(name)) return core::Error{std::string(kInvalidFilePath)};
    if (archive_entry_is_encrypted(entry) != 0) {
      return core::Error{"unsupported Zip archive: Password required to decrypt file"};
    }
    const auto parts = normalised(name);
    if (parts.empty()) continue;  // "." or "a/..": the folder itself

    const auto type = archive_entry_filetype(entry);
    const bool folder = type == AE_IFDIR || name.back() == '/' || name.back() == '\\';
    if (filter) {
      if (auto accepted = filter(parts, folder); !accepted) return accepted;
    }
    if (folder) {
      auto made = open_folders(dir_fd.get(), parts, parts.size());
      if (!made) return made.error();
    } else if (type == AE_IFREG || type == 0) {
      if (auto written = write_entry(reader.get(), dir_fd.get(), parts); !written) return written;
    } else {
      return core::Error{std::string(kInvalidFilePath)};  // links and special files are never made
    }
  }
}

}  // namespace hq::server::backup
