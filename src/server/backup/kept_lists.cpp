/*
 * Reads the player list files that a running Java server rewrites in place, and tells a complete
 * copy from one caught mid-write. read_list_file gives one bounded read of a regular file.
 * is_whole_list accepts only bytes that parse as a single JSON array. read_kept_list repeats the
 * two with a pause between tries until a read is whole or the tries run out.
 */
#include "server/backup/kept_lists.hpp"

#include "server/backup/backup_sources.hpp"
#include "server/backup/file_io.hpp"
#include "server/players/player_lists.hpp"

#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

namespace hq::server::backup {

std::optional<std::string> read_list_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, and the fstat on the opened descriptor
  // refuses anything that is not a regular file.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
    // The check runs after each chunk, so at most the bound plus one 64 KiB buffer is ever held.
    if (bytes.size() > players::kListMaxBytes) return std::nullopt;
  }
}

bool too_large_to_read_whole(const std::filesystem::path& path) {
  struct stat info {};
  // A failed stat counts as not too large.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         static_cast<std::uint64_t>(info.st_size) > players::kListMaxBytes;
}

const std::vector<std::string>& kept_list_names(BackupEdition edition) {
  static const std::vector<std::string> java = [] {
    std::vector<std::string> names = player_file_names(BackupEdition::java);
    std::erase(names, "level.dat");
    return names;
  }();
  static const std::vector<std::string> bedrock;
  // Any edition other than Bedrock gets the Java list.
  return edition == BackupEdition::bedrock ? bedrock : java;
}

bool is_kept_list(std::string_view name, BackupEdition edition) {
  const auto& names = kept_list_names(edition);
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_whole_list(std::string_view bytes) {
  // The game's JSON reader skips a byte-order mark before the text.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  boost::system::error_code error;
  const boost::json::value parsed = boost::json::parse(boost::json::string_view(bytes.data(), bytes.size()), error);
  // A truncated or empty file fails to parse, and an object is refused too.
  return !error && parsed.is_array();
}

ListRead read_kept_list(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  ListRead read;
  for (int attempt = 1;; ++attempt) {
    read.bytes = read_list_file(path);
    read.whole = read.bytes && is_whole_list(*read.bytes);
    // A missing or unreadable file is not retried, so there are at most four reads and three
    // waits, 600 ms by default.
    if (!read.bytes || read.whole || attempt == kListReads) return read;
    std::this_thread::sleep_for(wait);
  }
}

}  // namespace hq::server::backup
