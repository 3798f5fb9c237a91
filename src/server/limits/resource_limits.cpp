/*
 * Puts a newly spawned server process into a resource group with a memory cap and an optional CPU
 * quota. limited_spawn installs a before_exec hook that calls apply_limits with the child's pid.
 * apply_limits turns any failure of apply_job_limits into a logged warning and a null containment.
 * apply_job_limits creates the group and sets its limits before the child is added. It then checks
 * that the child has not already exited.
 */
#include "server/limits/resource_limits.hpp"

#include "core/log.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

namespace hq::server::resource_limits {
namespace {

// True when the child's exit has been collected already, or it is a zombie
// about to be: a group for it would hold nothing.
bool already_exited(pid_t child) {
  siginfo_t info{};
  // WNOWAIT only peeks, leaving the exit status for the real waiter. A failing call, as for an
  // already reaped child, counts as exited. With WNOHANG, si_pid stays zero while the child runs.
  if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid == child;
}

unsigned online_cpus() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure; one CPU is assumed then.
  return count > 0 ? static_cast<unsigned>(count) : 1U;
}

}  // namespace

std::uint64_t job_memory_limit(std::uint32_t ram_mb) noexcept {
  // For 1024 MiB: 1024 × 13,631,488 = 13,958,643,712, divided by 10 gives 1,395,864,371 bytes. The
  // 64-bit product cannot overflow for any 32-bit input.
  return static_cast<std::uint64_t>(ram_mb) * 13'631'488ULL / 10ULL;
}

std::optional<std::uint32_t> cpu_rate(std::optional<std::uint8_t> cpu_limit_percent) noexcept {
  if (!cpu_limit_percent || *cpu_limit_percent == 0) return std::nullopt;
  // A percent of 50 gives 5000. Any value from 100 up to 255 gives 10000.
  return std::min<std::uint32_t>(*cpu_limit_percent, 100U) * 100U;
}

std::uint64_t cpu_quota_us(std::uint32_t rate, unsigned cpus) noexcept {
  // The rate is a share of every CPU together, as 10000 is the whole machine.
  return std::max<std::uint64_t>(1000, kCpuPeriodUs * std::max(cpus, 1U) * rate / 10'000ULL);
}

core::Result<std::shared_ptr<platform::ResourceGroup>> apply_job_limits(pid_t child, std::uint32_t ram_mb,
                                                                        std::optional<std::uint8_t> cpu_limit_percent,
                                                                        platform::ResourceGroups& groups) {
  // The serial keeps group names apart when a pid is reused. Being atomic, it gives concurrent
  // spawns distinct numbers.
  static std::atomic<unsigned> serial{0};
  auto group = groups.create("server-" + std::to_string(child) + "-" + std::to_string(serial++));
  if (!group) return core::Error{"CreateJobObjectW failed"};
  // Leaving on an error drops the group, which removes its folders.
  if (!(*group)->set_memory_limit(job_memory_limit(ram_mb))) return core::Error{"SetInformationJobObject (memory) failed"};
  if (const auto rate = cpu_rate(cpu_limit_percent)) {
    if (!(*group)->set_cpu_limit(cpu_quota_us(*rate, online_cpus()), kCpuPeriodUs)) {
      return core::Error{"SetInformationJobObject (cpu) failed"};
    }
  }
  // This test comes after the limits are set and just before the child is added.
  if (already_exited(child)) return core::Error{"process already exited"};
  if (!(*group)->add(child)) return core::Error{"AssignProcessToJobObject failed"};
  return std::move(group).value();
}

std::shared_ptr<platform::ResourceGroup> apply_limits(pid_t child, std::uint32_t ram_mb,
                                                      std::optional<std::uint8_t> cpu_limit_percent,
                                                      platform::ResourceGroups& groups) {
  auto group = apply_job_limits(child, ram_mb, cpu_limit_percent, groups);
  if (group) return std::move(group).value();
  log::get(log::kResourceLimits)
      .warn("could not apply Windows Job Object resource limits", {{"err", group.error().message}});
  return nullptr;
}

platform::SpawnOptions limited_spawn(std::uint32_t ram_mb, std::optional<std::uint8_t> cpu_limit_percent,
                                     platform::ResourceGroups& groups) {
  platform::SpawnOptions options;
  // groups is captured by reference, so it must outlive every spawn that uses these options. A
  // null result means the child runs without a group.
  options.before_exec = [ram_mb, cpu_limit_percent, &groups](pid_t child) -> std::shared_ptr<platform::Containment> {
    return apply_limits(child, ram_mb, cpu_limit_percent, groups);
  };
  return options;
}

}  // namespace hq::server::resource_limits
