/*
 * Builds hostile files on disk with POSIX calls, runs work under a time limit while prying loose
 * readers blocked on FIFOs, and reads or resets the process's peak resident memory through /proc.
 */
#include "support/hostile_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace hq::test {

namespace fs = std::filesystem;

namespace {

void make_parent(const fs::path& path) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
}

// pwrite may write fewer bytes than asked, so it loops until every byte is out; an error or a
// zero-byte write throws with errno.
void write_at(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (written <= 0) throw std::system_error(errno, std::generic_category(), "pwrite");
    bytes.remove_prefix(static_cast<std::size_t>(written));
    offset += written;
  }
}

}  // namespace

void make_fifo(const fs::path& path) {
  make_parent(path);
  if (::mkfifo(path.c_str(), 0644) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
}

void make_link(const fs::path& link, const fs::path& target) {
  make_parent(link);
  fs::create_symlink(target, link);
}

void make_sparse(const fs::path& path, std::uint64_t size, std::string_view head, std::string_view tail) {
  make_parent(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
  try {
    // ftruncate sets the size without storing data, so the file stays sparse apart from the head
    // and tail written over it; for example, a size of 100 with a 4-byte tail writes the tail at
    // offset 96.
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::system_error(errno, std::generic_category(), "ftruncate");
    write_at(fd, head, 0);
    write_at(fd, tail, static_cast<off_t>(size - tail.size()));
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

bool finishes_within(const std::function<void()>& work, std::chrono::milliseconds limit,
                     const std::vector<fs::path>& fifos) {
  std::packaged_task<void()> task(work);
  auto done = task.get_future();
  std::thread runner(std::move(task));
  const bool in_time = done.wait_for(limit) == std::future_status::ready;
  // Keeps prying every 50 ms until the work really ends, because the thread must be joined before
  // returning; O_NONBLOCK makes the open fail at once instead of blocking when no reader waits.
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    for (const auto& fifo : fifos) {
      // Succeeds only while a reader waits on it; closing ends that reader's input.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  runner.join();
  // get rethrows any exception the work threw.
  done.get();
  return in_time;
}

std::uint64_t peak_memory() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // VmHWM is given in kB, and stoull skips the spaces before the number.
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// On Linux, writing 5 to clear_refs resets the peak resident size to the current resident size.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::uint64_t peak_memory_growth(std::uint64_t before) {
  const auto now = peak_memory();
  return now > before ? now - before : 0;
}

}  // namespace hq::test
