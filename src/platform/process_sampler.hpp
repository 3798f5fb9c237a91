#pragma once
// CPU and memory of processes, read from /proc.
//
// Each refresh reads the machine's logical CPUs and the given processes; the
// CPU use of a process is its CPU time between the last two refreshes over
// the wall time between them, in percent of one CPU (so a process keeping
// two CPUs busy reads 200). A process seen for the first time reads 0.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <unordered_map>

namespace hq::platform {

struct ProcessStats {
  float cpu_percent = 0;        // of one CPU
  std::uint64_t memory_bytes = 0;  // resident set
};

class ProcessSampler {
 public:
  // `proc` is the proc file system; tests point it at a fake tree.
  explicit ProcessSampler(std::filesystem::path proc = "/proc");

  // Reads the CPU count and the given processes; processes not given, or
  // gone, are forgotten.
  void refresh(std::span<const std::uint32_t> pids);
  // As refresh, with the time of the reading given (tests).
  void refresh(std::span<const std::uint32_t> pids, std::chrono::steady_clock::time_point now);

  std::optional<ProcessStats> process(std::uint32_t pid) const;
  // Logical CPUs at the last refresh (0 when they could not be read).
  std::size_t cpu_count() const noexcept { return cpus_; }

 private:
  struct Seen {
    std::uint64_t cpu_ticks = 0;
    std::chrono::steady_clock::time_point at;
    ProcessStats stats;
  };

  std::filesystem::path proc_;
  long ticks_per_second_;
  long page_size_;
  std::size_t cpus_ = 0;
  std::unordered_map<std::uint32_t, Seen> seen_;
};

}  // namespace hq::platform
