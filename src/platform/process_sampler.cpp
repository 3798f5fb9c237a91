/*
 * Reads CPU ticks and resident pages of given processes from a proc tree on each refresh and keeps
 * one Seen record per readable pid. The next refresh turns the tick difference into a CPU
 * percentage; the map of records is rebuilt every time, so only pids present in both readings
 * carry a rate.
 */
#include "platform/process_sampler.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace hq::platform {
namespace {

// utime + stime of /proc/<pid>/stat, in clock ticks. The command name in
// parentheses may hold spaces and parentheses, so fields count from the last ')'.
std::optional<std::uint64_t> cpu_ticks(const std::filesystem::path& stat_file) {
  std::ifstream in(stat_file);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  // After ')': state is field 3; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) stime = std::stoull(field);
  }
  // Fewer than 15 fields leave the stream failed, and the process gets no reading.
  if (!fields) return std::nullopt;
  return utime + stime;
}

std::optional<std::uint64_t> resident_pages(const std::filesystem::path& statm_file) {
  std::ifstream in(statm_file);
  std::uint64_t size = 0, resident = 0;
  // statm holds sizes in pages: total program size first, then the resident set.
  if (!(in >> size >> resident)) return std::nullopt;
  return resident;
}

std::size_t count_cpus(const std::filesystem::path& stat_file) {
  std::ifstream in(stat_file);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    // Counts per-CPU lines such as cpu0 and cpu1; the aggregate line starts with "cpu " and fails
    // the digit check.
    if (line.size() > 3 && line.compare(0, 3, "cpu") == 0 && line[3] >= '0' && line[3] <= '9') ++count;
  }
  return count;
}

}  // namespace

ProcessSampler::ProcessSampler(std::filesystem::path proc)
    : proc_(std::move(proc)), ticks_per_second_(::sysconf(_SC_CLK_TCK)), page_size_(::sysconf(_SC_PAGESIZE)) {
  // sysconf gives -1 when a value is unknown; fixed fallbacks are used then.
  if (ticks_per_second_ <= 0) ticks_per_second_ = 100;
  if (page_size_ <= 0) page_size_ = 4096;
}

void ProcessSampler::refresh(std::span<const std::uint32_t> pids) { refresh(pids, std::chrono::steady_clock::now()); }

void ProcessSampler::refresh(std::span<const std::uint32_t> pids, std::chrono::steady_clock::time_point now) {
  cpus_ = count_cpus(proc_ / "stat");
  std::unordered_map<std::uint32_t, Seen> next;
  for (const auto pid : pids) {
    const auto dir = proc_ / std::to_string(pid);
    const auto ticks = cpu_ticks(dir / "stat");
    const auto pages = resident_pages(dir / "statm");
    // A process whose files cannot be read, for example because it has ended, is left out and so
    // forgotten.
    if (!ticks || !pages) continue;
    Seen seen{*ticks, now, {}};
    seen.stats.memory_bytes = *pages * static_cast<std::uint64_t>(page_size_);
    // Example: 100 ticks, then 250 ticks one second later at 100 ticks per second, is 1.5 s of CPU
    // over 1 s of wall time, so 150. A tick count lower than before, as for a reused pid, keeps 0.
    if (const auto before = seen_.find(pid); before != seen_.end() && *ticks >= before->second.cpu_ticks) {
      const double wall = std::chrono::duration<double>(now - before->second.at).count();
      const double cpu = static_cast<double>(*ticks - before->second.cpu_ticks) / static_cast<double>(ticks_per_second_);
      if (wall > 0) seen.stats.cpu_percent = static_cast<float>(cpu / wall * 100.0);
    }
    next.emplace(pid, seen);
  }
  seen_ = std::move(next);
}

std::optional<ProcessStats> ProcessSampler::process(std::uint32_t pid) const {
  const auto found = seen_.find(pid);
  if (found == seen_.end()) return std::nullopt;
  return found->second.stats;
}

}  // namespace hq::platform
