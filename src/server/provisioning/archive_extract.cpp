#include "server/provisioning/archive_extract.hpp"

#include "core/http/os_error.hpp"
#include "server/provisioning/entry_names.hpp"
#include "server/provisioning/target_folder.hpp"
#include "server/provisioning/zip_reader.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

namespace hq::server::download {

using core::Error;
using core::Status;

namespace {

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return core::os_error(errno);
    if (written == 0) return Error{"failed to write whole buffer"};
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return core::success();
}

// Closes the file and, unless kept, removes it again.
class NewFile {
 public:
  NewFile(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  ~NewFile() {
    if (!kept_) ::unlink(path_.c_str());
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  int fd() const { return fd_.get(); }
  Status finish(std::optional<mode_t> mode) {
    if (mode && ::fchmod(fd_.get(), safe_mode_bits(*mode)) != 0) return core::os_error(errno);
    if (::close(fd_.release()) != 0) return core::os_error(errno);
    kept_ = true;
    return core::success();
  }

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
  bool kept_ = false;
};

std::filesystem::path place_path(const std::filesystem::path& target, const Components& place) {
  auto path = target;
  for (const auto& part : place) path /= part;
  return path;
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

Error tar_error(archive* a) {
  const char* text = archive_error_string(a);
  return Error{text != nullptr ? text : "corrupt tar archive"};
}

}  // namespace

Status extract_zip(const std::filesystem::path& archive_path, const std::filesystem::path& target,
                   const ExtractOptions& options) {
  auto reader = ZipReader::open(archive_path);
  if (!reader) return std::move(reader).error();
  std::optional<TargetFolder> folder;
  for (const auto& entry : reader->entries()) {
    if (entry.encrypted()) return Error{std::string(kPasswordRequired)};
    const auto place = zip_entry_components(entry.name);
    const bool is_folder = zip_entry_is_folder(entry.name);
    if (!place || (place->empty() && !is_folder)) return Error{std::string(kInvalidFilePath)};
    if (!folder) {
      auto opened = TargetFolder::open(target, true);
      if (!opened) return std::move(opened).error();
      folder.emplace(std::move(*opened));
    }
    const std::string shown = join_components(*place);
    std::optional<mode_t> mode;
    if (options.apply_unix_modes && entry.unix_mode) mode = static_cast<mode_t>(*entry.unix_mode);

    if (is_folder) {
      if (auto made = folder->make_folders(*place, shown); !made) return made;
      if (mode && !place->empty()) {
        if (auto set = folder->set_folder_mode(*place, *mode); !set) return set;
      }
      continue;
    }
    auto fd = folder->create_file(*place, shown);
    if (!fd) return std::move(fd).error();
    NewFile file(std::move(*fd), place_path(target, *place));
    const int out = file.fd();
    if (auto read = reader->read(entry, [out](std::string_view data) { return write_all(out, data); }); !read) {
      return read;
    }
    // Only regular files take the recorded bits; a link entry is a plain file.
    if (mode && !S_ISREG(*mode) && (*mode & S_IFMT) != 0) mode.reset();
    if (auto done = file.finish(mode); !done) return done;
  }
  return core::success();
}

Status extract_tar_gz(const std::filesystem::path& archive_path, const std::filesystem::path& target,
                      const ExtractOptions& options) {
  {
    // One gzip stream: anything else (a plain tar, a ZIP) is refused here.
    UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return core::os_error(errno);
    std::array<unsigned char, 2> magic{};
    if (::read(fd.get(), magic.data(), magic.size()) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
      return Error{"invalid gzip header"};
    }
  }
  std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_empty(reader.get());
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return tar_error(reader.get());
  }
  auto folder = TargetFolder::open(target, true);
  if (!folder) return std::move(folder).error();

  for (;;) {
    archive_entry* entry = nullptr;
    const int code = archive_read_next_header(reader.get(), &entry);
    if (code == ARCHIVE_EOF) break;
    if (code != ARCHIVE_OK && code != ARCHIVE_WARN) return tar_error(reader.get());
    const char* raw_name = archive_entry_pathname(entry);
    if (raw_name == nullptr) continue;
    const auto place = tar_entry_components(raw_name);
    if (!place) continue;
    const std::string shown = join_components(*place);
    const mode_t mode = archive_entry_perm(entry);

    if (const char* hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
      const auto source = tar_entry_components(hardlink);
      if (!source) continue;
      if (auto linked = folder->make_hardlink(*place, *source, shown); !linked) return linked;
      continue;
    }
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR: {
        if (auto made = folder->make_folders(*place, shown); !made) return made;
        if (options.apply_unix_modes) {
          if (auto set = folder->set_folder_mode(*place, mode); !set) return set;
        }
        break;
      }
      case AE_IFLNK: {
        const char* link_target = archive_entry_symlink(entry);
        if (link_target == nullptr || !link_stays_inside(*place, link_target)) break;
        if (auto made = folder->make_symlink(*place, link_target, shown); !made) return made;
        break;
      }
      case AE_IFREG: {
        auto fd = folder->create_file(*place, shown);
        if (!fd) return std::move(fd).error();
        NewFile file(std::move(*fd), place_path(target, *place));
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        la_int64_t written = 0;
        for (;;) {
          const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
          if (read == ARCHIVE_EOF) break;
          if (read != ARCHIVE_OK && read != ARCHIVE_WARN) return tar_error(reader.get());
          // A sparse file's holes come as jumps in the offset.
          if (offset != written && ::lseek(file.fd(), static_cast<off_t>(offset), SEEK_SET) < 0) {
            return core::os_error(errno);
          }
          if (auto status = write_all(file.fd(), std::string_view(static_cast<const char*>(block), size));
              !status) {
            return status;
          }
          written = offset + static_cast<la_int64_t>(size);
        }
        if (::ftruncate(file.fd(), static_cast<off_t>(archive_entry_size(entry))) != 0) {
          return core::os_error(errno);
        }
        if (auto done = file.finish(options.apply_unix_modes ? std::optional<mode_t>(mode) : std::nullopt);
            !done) {
          return done;
        }
        break;
      }
      default:
        break;  // devices, pipes and sockets are not extracted
    }
  }
  return core::success();
}

Status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                       const ExtractOptions& options) {
  if (archive.extension() == ".zip") return extract_zip(archive, target, options);
  return extract_tar_gz(archive, target, options);
}

}  // namespace hq::server::download
