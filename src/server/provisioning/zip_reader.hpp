#pragma once
// Reads a ZIP archive's central directory (ZIP64 included) and the content of
// its entries: stored, deflate, bzip2 and zstd, each checked against its
// CRC-32. The names are handed over as the raw bytes the archive holds, so
// the caller's name rules see every byte (a NUL included).

#include "core/result.hpp"
#include "server/provisioning/target_folder.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hq::server::download {

struct ZipEntry {
  std::string name;  // raw bytes
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t local_header_offset = 0;
  // The Unix file type and permission bits, when a Unix tool wrote the entry.
  std::optional<std::uint32_t> unix_mode;

  bool encrypted() const noexcept { return (flags & 0x1U) != 0; }
};

class ZipReader {
 public:
  // Opens the archive and reads its central directory. Fails with the file
  // system's text, or "invalid Zip archive: ..." for a file that is not one.
  static core::Result<ZipReader> open(const std::filesystem::path& archive);

  // The entries in central-directory order.
  const std::vector<ZipEntry>& entries() const noexcept { return entries_; }

  // Decompresses one entry into `sink` and checks its CRC-32 ("Invalid
  // checksum") and size. Encrypted entries and methods other than stored,
  // deflate, bzip2 and zstd are "unsupported Zip archive: ..." errors.
  using Sink = std::function<core::Status(std::string_view)>;
  core::Status read(const ZipEntry& entry, const Sink& sink) const;

 private:
  ZipReader(UniqueFd fd, std::uint64_t file_size) : fd_(std::move(fd)), file_size_(file_size) {}
  core::Status read_directory();
  core::Status read_at(std::uint64_t offset, void* into, std::size_t length) const;

  UniqueFd fd_;
  std::uint64_t file_size_ = 0;
  std::vector<ZipEntry> entries_;
};

// The errors of the ZIP reader, as users see them.
inline constexpr std::string_view kInvalidFilePath = "invalid Zip archive: Invalid file path";
inline constexpr std::string_view kPasswordRequired = "unsupported Zip archive: Password required to decrypt file";
inline constexpr std::string_view kUnsupportedMethod = "unsupported Zip archive: Compression method not supported";
inline constexpr std::string_view kInvalidChecksum = "Invalid checksum";

}  // namespace hq::server::download
