// The server's own picture: one file in its folder, stored and served as it
// was uploaded, written only while the disk keeps its floors.

#include "core/http/os_error.hpp"
#include "platform/unique_fd.hpp"
#include "server/backup/file_io.hpp"
#include "server/files/file_ops.hpp"
#include "server/manager/manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace hq::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIconFile = "hollowquill-icon";
constexpr std::size_t kIconLimit = 5 * 1024 * 1024;

core::Result<std::string> read_small_file(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO at the icon's name, O_NOFOLLOW refuses a
  // link, and the fstat check below refuses anything but a regular file with EINVAL.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return core::os_error(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return core::os_error(errno);
  if (!S_ISREG(info.st_mode)) return core::os_error(EINVAL);
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return core::os_error(errno);
    }
    if (got == 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(got));
    // The limit is checked after each chunk, so at most one 64 KiB chunk beyond the limit is held
    // before EFBIG.
    if (bytes.size() > kIconLimit) return core::os_error(EFBIG);
  }
}

}  // namespace

core::Task<core::Result<std::string>> ServerManager::read_icon(ServerId id) {
  const auto server = co_await get(id);
  if (!server) co_return core::Error("no such server");
  const fs::path path = server->dir / kIconFile;
  // Capturing path by reference holds because the coroutine's locals live on while it waits for
  // spawn_blocking.
  auto work = [&path] { return read_small_file(path); };
  co_return co_await core::spawn_blocking(work);
}

core::Task<core::Status> ServerManager::set_icon(ServerId id, std::string bytes) {
  if (bytes.size() > kIconLimit) co_return core::Error("icon must be under 5 MB");
  auto dir = co_await ensure_server_dir(id);
  if (!dir) co_return dir.error();
  const fs::path path = *dir / kIconFile;
  // The icon keeps the disk's floors as every upload does; a full disk
  // answers with its sentence.
  auto work = [&path, &bytes]() -> core::Status {
    const auto floors = files::upload_floor_sentences("the icon");
    // Room is checked in the icon's folder before anything is written, and a failure of
    // replace_file is mapped through the same floor sentences by core::disk::failure.
    if (auto kept = files::check_room_near(path.parent_path(), bytes.size(), 1, floors); !kept) return kept;
    if (auto written = backup::replace_file(path, bytes); !written) {
      return core::disk::failure(std::move(written).error(), floors);
    }
    return core::success();
  };
  co_return co_await core::spawn_blocking(work);
}

}  // namespace hq::server
