/*
 * Unpacks ZIP and gzip-compressed tar archives into a target folder, making every file, folder and
 * link through TargetFolder and writing content through NewFile, which unlinks a file that was
 * never finished. A Bounds object goes along with each extraction. It adds each entry's declared
 * size before the entry is made, checks that total against the ceiling and the file system floors,
 * and remembers whether it refused. The public entry points open the archive, hand it to
 * unpack_zip or unpack_tar, and call remove_made only when Bounds refused; other failures leave
 * what was written. extract_archive chooses the branch from the extension alone.
 */
#include "server/provisioning/archive_extract.hpp"

#include "core/disk_floor.hpp"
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
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace hq::server::download {

using core::Error;
using core::Status;

namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Clamps at the largest uint64_t instead of wrapping, so sizes whose sum passes 2^64 still read as
// over the ceiling: a = max - 1 and b = 5 give max, not 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Uses the largest unit that divides the size exactly. 4 << 30 gives "4 GiB", 1.5 GiB gives "1536
// MiB", and 3 MiB plus one byte falls back to "3145729 bytes".
std::string size_text(std::uint64_t bytes) {
  if (bytes >= kGiB && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// What an extraction may take: the entries' declared sizes against the
// ceiling, and the floors of the target's file system. A refusal marks the
// extraction as one to take back out.
class Bounds {
 public:
  // Holds only a reference to the options, so a Bounds must not outlive the ExtractOptions it was
  // built from; both entry points build it from their own parameter.
  explicit Bounds(const ExtractOptions& options) : options_(options) {}

  // The ceiling against a total known before anything is written.
  Status check_total(std::uint64_t declared) {
    if (declared > options_.expanded_limit) return refuse(too_large());
    return core::success();
  }

  // Watches the file system of the open target folder from now on; with
  // the totals known up front, they are checked against its room at once.
  Status watch(int folder_fd, std::optional<std::uint64_t> bytes = {}, std::uint64_t entries = 0) {
    // The FloorKeeper is made even without totals, so admit checks every later entry against the
    // floors either way; only the up-front shortage check needs the totals.
    floor_.emplace(folder_fd);
    if (!bytes) return core::success();
    auto room = core::disk::room_of(folder_fd);
    if (!room) return core::success();  // unknown room: the writes still keep the floor
    return refusal_for(core::disk::shortage(*room, *bytes, entries));
  }

  // Before one more entry that declares `bytes` of content.
  Status admit(std::uint64_t bytes) {
    // The running sum includes this entry before the test, so the entry whose size first carries
    // the total past the ceiling is refused before any of it is written. The floor checks run only
    // after watch.
    expanded_ = saturating_add(expanded_, bytes);
    if (expanded_ > options_.expanded_limit) return refuse(too_large());
    if (!floor_) return core::success();
    // The inode floor is checked before the byte floor, so a disk short of both reports the inode
    // refusal.
    if (auto entry = refusal_for(floor_->before_entry()); !entry) return entry;
    return refusal_for(floor_->before_write(bytes));
  }

  // A failed write: a full disk (or quota) is a refusal like the floor's.
  Error write_failed(int error_number) {
    // Only out-of-room errors mark the extraction as refused and so lead to rollback; any other
    // errno comes back as a plain OS error and the written files stay.
    if (core::disk::is_out_of_room(error_number)) return refuse(no_room());
    return core::os_error(error_number);
  }

  bool refused() const noexcept { return refused_; }

 private:
  Status refusal_for(core::disk::Shortage shortage) {
    switch (shortage) {
      case core::disk::Shortage::bytes: return refuse(no_room());
      case core::disk::Shortage::inodes: return refuse(no_entries());
      case core::disk::Shortage::none: break;
    }
    return core::success();
  }
  // Every refusal passes through here and sets the flag the entry points test before calling
  // remove_made.
  Error refuse(std::string text) {
    refused_ = true;
    return Error{std::move(text)};
  }
  std::string too_large() const {
    return options_.shown_as + " would unpack to more than " + size_text(options_.expanded_limit) +
           ", which no server package needs, so it was refused and nothing of it was kept";
  }
  std::string no_room() const {
    return "there is not enough free disk space to unpack " + options_.shown_as +
           ": Hollowquill keeps the last 1 GiB (5 % of a small disk) free. Nothing of it was kept; free some space "
           "and try again";
  }
  std::string no_entries() const {
    return "the disk has too few free file entries (inodes) left to unpack " + options_.shown_as +
           ". Nothing of it was kept; remove some files and try again";
  }

  const ExtractOptions& options_;
  std::optional<core::disk::FloorKeeper> floor_;
  std::uint64_t expanded_ = 0;
  bool refused_ = false;
};

// Loops because write may store fewer bytes than asked. EINTR retries the call, a zero return ends
// with an error instead of looping forever, and other errnos go through Bounds so that a full disk
// becomes a refusal.
Status write_all(int fd, std::string_view data, Bounds& bounds) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return bounds.write_failed(errno);
    if (written == 0) return Error{"failed to write whole buffer"};
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return core::success();
}

// Closes the file and, unless kept, removes it again.
class NewFile {
 public:
  NewFile(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  // Unlinks by path before fd_ itself is destroyed, so any early return between creating and
  // finishing the file leaves nothing behind.
  ~NewFile() {
    if (!kept_) ::unlink(path_.c_str());
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  int fd() const { return fd_.get(); }
  // The descriptor is released before close so UniqueFd does not close it twice. If close fails,
  // kept_ stays false and the destructor still removes the file. If fchmod fails, UniqueFd still
  // owns and closes the descriptor.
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

// Rebuilds an entry's path from the target and its checked components; NewFile needs it to unlink
// by name.
std::filesystem::path place_path(const std::filesystem::path& target, const Components& place) {
  auto path = target;
  for (const auto& part : place) path /= part;
  return path;
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Falls back to a fixed text when libarchive gives no message.
Error tar_error(archive* a) {
  const char* text = archive_error_string(a);
  return Error{text != nullptr ? text : "corrupt tar archive"};
}

// The ZIP branch; every file and folder it made is noted in `folder`.
Status unpack_zip(const ZipReader& reader, const std::filesystem::path& target, const ExtractOptions& options,
                  std::optional<TargetFolder>& folder, Bounds& bounds) {
  // The central directory declares every size: a total past the ceiling is
  // refused before anything is written.
  std::uint64_t declared = 0;
  for (const auto& entry : reader.entries()) declared = saturating_add(declared, entry.size);
  if (auto within = bounds.check_total(declared); !within) return within;

  for (const auto& entry : reader.entries()) {
    // Encryption and bad names are checked before the folder is opened, so an archive whose first
    // entry fails these checks makes nothing at all.
    if (entry.encrypted()) return Error{std::string(kPasswordRequired)};
    const auto place = zip_entry_components(entry.name);
    const bool is_folder = zip_entry_is_folder(entry.name);
    if (!place || (place->empty() && !is_folder)) return Error{std::string(kInvalidFilePath)};
    // The folder is opened on the first accepted entry. An archive without entries never creates
    // the target, and folder stays empty, so extract_zip has nothing to roll back.
    if (!folder) {
      auto opened = TargetFolder::open(target, true);
      if (!opened) return std::move(opened).error();
      folder.emplace(std::move(*opened));
      // Checks the whole declared total and entry count against the free room at once, before the
      // first entry is written.
      if (auto room = bounds.watch(folder->fd(), declared, reader.entries().size()); !room) return room;
    }
    // An entry's content can never pass its declared size (the reader
    // refuses more), so the declared sizes bound what is written.
    if (auto admitted = bounds.admit(entry.size); !admitted) return admitted;
    const std::string shown = join_components(*place);
    std::optional<mode_t> mode;
    if (options.apply_unix_modes && entry.unix_mode) mode = static_cast<mode_t>(*entry.unix_mode);

    if (is_folder) {
      if (auto made = folder->make_folders(*place, shown); !made) return made;
      // An empty place is the target itself, whose mode is left alone.
      if (mode && !place->empty()) {
        if (auto set = folder->set_folder_mode(*place, *mode); !set) return set;
      }
      continue;
    }
    auto fd = folder->create_file(*place, shown);
    if (!fd) return std::move(fd).error();
    NewFile file(std::move(*fd), place_path(target, *place));
    const int out = file.fd();
    // The reader pushes decompressed chunks into this sink; each one goes through write_all, so a
    // full disk during a write is reported as a refusal.
    auto sink = [out, &bounds](std::string_view data) { return write_all(out, data, bounds); };
    if (auto read = reader.read(entry, sink); !read) return read;
    // Only regular files take the recorded bits; a link entry is a plain file.
    if (mode && !S_ISREG(*mode) && (*mode & S_IFMT) != 0) mode.reset();
    // The file is kept only after a successful finish; any earlier return leaves NewFile to unlink
    // it.
    if (auto done = file.finish(mode); !done) return done;
  }
  return core::success();
}

// The tar branch, reading from an opened reader into the opened folder.
Status unpack_tar(archive* reader, const std::filesystem::path& target, const ExtractOptions& options,
                  TargetFolder& folder, Bounds& bounds) {
  // A tar stream gives no totals up front, so only the per-entry floor checks apply.
  if (auto watched = bounds.watch(folder.fd()); !watched) return watched;
  for (;;) {
    archive_entry* entry = nullptr;
    const int code = archive_read_next_header(reader, &entry);
    if (code == ARCHIVE_EOF) break;
    // ARCHIVE_WARN is accepted and the entry is used; any other code ends the extraction with
    // libarchive's text.
    if (code != ARCHIVE_OK && code != ARCHIVE_WARN) return tar_error(reader);
    const char* raw_name = archive_entry_pathname(entry);
    // An entry without a name, or with a name tar_entry_components rejects, is skipped silently
    // rather than failing the extraction.
    if (raw_name == nullptr) continue;
    const auto place = tar_entry_components(raw_name);
    if (!place) continue;
    const std::string shown = join_components(*place);
    const mode_t mode = archive_entry_perm(entry);
    // Hard link entries count as non-regular, so they add nothing to the total and are never
    // written as new content.
    const bool regular = archive_entry_hardlink(entry) == nullptr && archive_entry_filetype(entry) == AE_IFREG;
    // A regular file counts with the size its header declares, a sparse
    // one with its whole size, holes included.
    const la_int64_t size = regular && archive_entry_size_is_set(entry) != 0 ? archive_entry_size(entry) : 0;
    // A negative header size is treated as zero.
    const std::uint64_t declared = size > 0 ? static_cast<std::uint64_t>(size) : 0;
    // Checked before anything of this entry is made, whatever its type.
    if (auto admitted = bounds.admit(declared); !admitted) return admitted;

    if (const char* hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
      const auto source = tar_entry_components(hardlink);
      // A link whose source name is rejected is skipped rather than failing.
      if (!source) continue;
      if (auto linked = folder.make_hardlink(*place, *source, shown); !linked) return linked;
      continue;
    }
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR: {
        if (auto made = folder.make_folders(*place, shown); !made) return made;
        if (options.apply_unix_modes) {
          if (auto set = folder.set_folder_mode(*place, mode); !set) return set;
        }
        break;
      }
      case AE_IFLNK: {
        const char* link_target = archive_entry_symlink(entry);
        // A symlink whose target would leave the target folder is skipped, not reported as an
        // error.
        if (link_target == nullptr || !link_stays_inside(*place, link_target)) break;
        if (auto made = folder.make_symlink(*place, link_target, shown); !made) return made;
        break;
      }
      case AE_IFREG: {
        auto fd = folder.create_file(*place, shown);
        if (!fd) return std::move(fd).error();
        NewFile file(std::move(*fd), place_path(target, *place));
        const void* block = nullptr;
        std::size_t length = 0;
        la_int64_t offset = 0;
        la_int64_t written = 0;
        for (;;) {
          const int read = archive_read_data_block(reader, &block, &length, &offset);
          if (read == ARCHIVE_EOF) break;
          if (read != ARCHIVE_OK && read != ARCHIVE_WARN) return tar_error(reader);
          // Every block must fit inside the declared size. The offset is tested first so the
          // subtraction cannot wrap. With declared 100, a block at offset 90 of length 20 fails
          // because 20 exceeds the 10 bytes left.
          if (offset < 0 || static_cast<std::uint64_t>(offset) > declared ||
              length > declared - static_cast<std::uint64_t>(offset)) {
            return Error{"cannot extract " + shown + ": its content is larger than its recorded size"};
          }
          // A sparse file's holes come as jumps in the offset.
          if (offset != written && ::lseek(file.fd(), static_cast<off_t>(offset), SEEK_SET) < 0) {
            return core::os_error(errno);
          }
          if (auto status = write_all(file.fd(), std::string_view(static_cast<const char*>(block), length), bounds);
              !status) {
            return status;
          }
          // Tracks where the last block ended, so the next block needs a seek only when it starts
          // somewhere else.
          written = offset + static_cast<la_int64_t>(length);
        }
        // Truncating to the declared size makes the trailing hole that no block reached: a 1 MiB
        // sparse file whose data ends at 4096 is extended to 1 MiB. A failure here goes through
        // Bounds like a failed write.
        if (::ftruncate(file.fd(), static_cast<off_t>(declared)) != 0) return bounds.write_failed(errno);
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

}  // namespace

Status extract_zip(const std::filesystem::path& archive_path, const std::filesystem::path& target,
                   const ExtractOptions& options) {
  auto reader = ZipReader::open(archive_path);
  if (!reader) return std::move(reader).error();
  std::optional<TargetFolder> folder;
  Bounds bounds(options);
  Status status = unpack_zip(*reader, target, options, folder, bounds);
  // Rollback needs all three: a failure, a refusal by Bounds, and a folder that was actually
  // opened.
  if (!status && bounds.refused() && folder) folder->remove_made();
  return status;
}

Status extract_tar_gz(const std::filesystem::path& archive_path, const std::filesystem::path& target,
                      const ExtractOptions& options) {
  {
    // One gzip stream: anything else (a plain tar, a ZIP) is refused here.
    UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return core::os_error(errno);
    std::array<unsigned char, 2> magic{};
    // The two gzip magic bytes are read through a short-lived descriptor that closes at the end of
    // this scope, before libarchive opens the file itself; a file shorter than two bytes fails as
    // well.
    if (::read(fd.get(), magic.data(), magic.size()) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
      return Error{"invalid gzip header"};
    }
  }
  std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // The empty format lets a stream with no tar data open and read as zero entries.
  archive_read_support_format_empty(reader.get());
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return tar_error(reader.get());
  }
  // Unlike the ZIP branch, the target is opened before the first entry, so even an empty archive
  // creates it.
  auto folder = TargetFolder::open(target, true);
  if (!folder) return std::move(folder).error();
  Bounds bounds(options);
  Status status = unpack_tar(reader.get(), target, options, *folder, bounds);
  if (!status && bounds.refused()) folder->remove_made();
  return status;
}

Status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                       const ExtractOptions& options) {
  // The comparison is exact, so ".ZIP" and every other name go to the gzip branch, which refuses
  // non-gzip files by their header.
  if (archive.extension() == ".zip") return extract_zip(archive, target, options);
  return extract_tar_gz(archive, target, options);
}

}  // namespace hq::server::download
