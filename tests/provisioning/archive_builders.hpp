/*
 * Both writers build a whole archive from a list of items. write_zip keeps the file and its
 * central directory as two growing byte strings. For each entry it appends the local header and
 * the data from zip_compress to the file and the matching record to the directory, then appends
 * the directory and the end records. The put helpers write every number little-endian.
 * write_tar_gz instead hands each item to libarchive's writer as one entry, and the writer adds
 * the gzip layer itself.
 */
#pragma once
// Small writers of test archives: ZIP files with any method, flag, CRC, mode,
// declared size or ZIP64 layout a case needs, and gzip-compressed tar files
// (through libarchive's writer) with any name, link or sparse file.

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace hq::test {

struct ZipItem {
  std::string name{};
  std::string data;
  std::uint16_t method = 8;  // 0 stored, 8 deflate, 12 bzip2, 93 zstd; anything else is written raw
  std::uint16_t flags = 0;
  // When set, the mode goes into the high 16 bits of the external attributes, and the host byte of
  // the version-made-by field becomes 3, the Unix value.
  std::optional<std::uint32_t> unix_mode{};
  // Flips bits of the stored CRC so that it no longer matches the data.
  bool corrupt_crc = false;
  // The uncompressed size the directories declare, when not the data's own
  // (a size past 4 GiB needs the ZIP64 layout).
  std::optional<std::uint64_t> declared_size{};
};

inline std::string zip_compress(std::uint16_t method, const std::string& data) {
  if (method == 8) {
    z_stream s{};
    // Negative window bits give raw deflate with no zlib header or trailer, which is what ZIP
    // entries hold.
    deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound sizes the buffer so that one Z_FINISH call completes the stream.
    std::string out(deflateBound(&s, data.size()), '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));  // NOLINT
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());  // NOLINT
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
  }
  if (method == 12) {
    // The output room is the input plus 1 % plus 1024 bytes, and the call writes back the length
    // it used; block size 9, verbosity 0 and work factor 0 follow.
    std::string out(data.size() + data.size() / 100 + 1024, '\0');
    auto length = static_cast<unsigned int>(out.size());
    BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.data()),  // NOLINT
                             static_cast<unsigned int>(data.size()), 9, 0, 0);
    out.resize(length);
    return out;
  }
  if (method == 93) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    // Compresses at level 3 and trims the buffer to the length returned.
    out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
    return out;
  }
  return data;
}

// Writes a ZIP archive; with `zip64`, every size and offset goes through the
// ZIP64 extra field and the ZIP64 end records.
inline void write_zip(const std::filesystem::path& path, const std::vector<ZipItem>& items, bool zip64 = false) {
  // The whole archive is built in memory and written once at the end.
  std::string file;
  // Writes the low 16 bits, low byte first; put32 and put64 build on it, so every number comes out
  // little-endian.
  auto put16 = [](std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>((v >> 8) & 0xff));
  };
  auto put32 = [&](std::string& s, std::uint32_t v) {
    put16(s, v & 0xffff);
    put16(s, v >> 16);
  };
  auto put64 = [&](std::string& s, std::uint64_t v) {
    put32(s, static_cast<std::uint32_t>(v));
    put32(s, static_cast<std::uint32_t>(v >> 32));
  };
  std::string directory;
  for (const auto& item : items) {
    const std::string packed = zip_compress(item.method, item.data);
    // The CRC covers the uncompressed data.
    auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(item.data.data()), static_cast<uInt>(item.data.size())));  // NOLINT
    if (item.corrupt_crc) crc ^= 0x5a5a5a5a;
    // The offset of this entry's local header, which its directory record points back to.
    const std::uint64_t offset = file.size();
    // A declared size replaces the real one in the headers while the data stays as given, for
    // example 1 byte of data declaring 3 MiB.
    const std::uint64_t size = item.declared_size.value_or(item.data.size());
    std::string extra;
    // ZIP64 extra field: tag 1, then a 24-byte payload holding the three 8-byte values in this
    // order.
    if (zip64) {
      put16(extra, 1);
      put16(extra, 24);
      put64(extra, size);
      put64(extra, packed.size());
      put64(extra, offset);
    }
    // Under ZIP64 every 32-bit field reads 0xFFFFFFFF, which sends a reader to the extra field for
    // the value.
    const std::uint32_t small_size = zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(size);
    const std::uint32_t small_packed = zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(packed.size());
    const std::uint32_t small_offset = zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(offset);
    put32(file, 0x04034b50);
    // Version needed: 45 for ZIP64, 20 otherwise.
    put16(file, zip64 ? 45 : 20);
    put16(file, item.flags);
    put16(file, item.method);
    // Modification time and date are left zero.
    put32(file, 0);
    put32(file, crc);
    put32(file, small_packed);
    put32(file, small_size);
    put16(file, static_cast<std::uint32_t>(item.name.size()));
    // The local header carries no extra field; the ZIP64 values appear only in the central
    // directory.
    put16(file, 0);
    file += item.name;
    file += packed;

    put32(directory, 0x02014b50);
    // Version made by: low byte 63, with host byte 3 only when a Unix mode is given.
    put16(directory, item.unix_mode ? (3U << 8) | 63U : 63U);
    put16(directory, zip64 ? 45 : 20);
    put16(directory, item.flags);
    put16(directory, item.method);
    put32(directory, 0);
    put32(directory, crc);
    put32(directory, small_packed);
    put32(directory, small_size);
    put16(directory, static_cast<std::uint32_t>(item.name.size()));
    put16(directory, static_cast<std::uint32_t>(extra.size()));
    // Comment length, starting disk and internal attributes are all zero.
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, item.unix_mode ? *item.unix_mode << 16 : 0);
    put32(directory, small_offset);
    directory += item.name;
    directory += extra;
  }
  // The directory starts right after the last entry's data.
  const std::uint64_t directory_offset = file.size();
  file += directory;
  if (zip64) {
    const std::uint64_t record_offset = file.size();
    put32(file, 0x06064b50);
    // 44 is the record's size without its leading signature and size field: 2+2+4+4+8+8+8+8 bytes.
    put64(file, 44);
    put16(file, 45);
    put16(file, 45);
    put32(file, 0);
    put32(file, 0);
    put64(file, items.size());
    put64(file, items.size());
    put64(file, directory.size());
    put64(file, directory_offset);
    // The ZIP64 locator: signature, disk 0, the offset of the record above, and one disk in total.
    put32(file, 0x07064b50);
    put32(file, 0);
    put64(file, record_offset);
    put32(file, 1);
  }
  put32(file, 0x06054b50);
  put16(file, 0);
  put16(file, 0);
  // Under ZIP64 the classic end record holds all-ones counts, size and offset, sending a reader to
  // the ZIP64 record before it.
  put16(file, zip64 ? 0xFFFF : static_cast<std::uint32_t>(items.size()));
  put16(file, zip64 ? 0xFFFF : static_cast<std::uint32_t>(items.size()));
  put32(file, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory.size()));
  put32(file, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory_offset));
  // No archive comment.
  put16(file, 0);
  std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
}

struct TarItem {
  enum class Kind { file, folder, symlink, hardlink } kind = Kind::file;
  std::string name{};
  std::string data{};  // file content, or the link's target
  unsigned mode = 0644;
  // When not 0: a sparse file of this size that holds `data` at its start
  // and a hole after it (the archive holds only `data`).
  std::uint64_t sparse_size = 0;
};

inline void write_tar_gz(const std::filesystem::path& path, const std::vector<TarItem>& items) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("cannot write tar");
  for (const auto& item : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, item.name.c_str());
    archive_entry_set_perm(e, item.mode);
    switch (item.kind) {
      case TarItem::Kind::file:
        archive_entry_set_filetype(e, AE_IFREG);
        // A sparse file declares its full size, and one data region covers its first data.size()
        // bytes; the rest is a hole, so the archive stores only data.
        if (item.sparse_size != 0) {
          archive_entry_set_size(e, static_cast<la_int64_t>(item.sparse_size));
          archive_entry_sparse_add_entry(e, 0, static_cast<la_int64_t>(item.data.size()));
        } else {
          archive_entry_set_size(e, static_cast<la_int64_t>(item.data.size()));
        }
        break;
      case TarItem::Kind::folder: archive_entry_set_filetype(e, AE_IFDIR); break;
      case TarItem::Kind::symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, item.data.c_str());
        break;
      // A hard link is a regular entry that names its target; no data follows it, since only
      // Kind::file writes data.
      case TarItem::Kind::hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, item.data.c_str());
        break;
    }
    archive_write_header(a, e);
    if (item.kind == TarItem::Kind::file) archive_write_data(a, item.data.data(), item.data.size());
    archive_entry_free(e);
  }
  // Closing finishes the gzip stream and the file before the writer is freed.
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace hq::test
