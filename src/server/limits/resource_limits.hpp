#pragma once
// Resource limits of a server process: one control group per process with a
// memory cap of 1.3 times the server's memory, an optional hard CPU cap, and
// the whole group killed when the server is forced down or Hollowquill ends.
//
// The start passes limited_spawn() to Process::spawn, so the child is in its
// group before it runs the server program. Where no cgroup is writable the
// start goes on with a warning: the child is then only in its own process
// group with a parent-death signal (the process layer always sets both).

#include "core/result.hpp"
#include "platform/process.hpp"
#include "platform/resource_group.hpp"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace hq::server::resource_limits {

// The memory cap in bytes: ram_mb × 13,631,488 / 10 (1.3 × ram_mb MiB).
std::uint64_t job_memory_limit(std::uint32_t ram_mb) noexcept;

// The CPU rate in hundredths of a percent of the whole machine: the smaller
// of the percent and 100, times 100. None without a percent and for 0, which
// means no CPU cap (the memory cap and the kill rule stay).
std::optional<std::uint32_t> cpu_rate(std::optional<std::uint8_t> cpu_limit_percent) noexcept;

// The cgroup CPU quota per period of 100 ms for a rate on `cpus` CPUs.
std::uint64_t cpu_quota_us(std::uint32_t rate, unsigned cpus) noexcept;
inline constexpr std::uint64_t kCpuPeriodUs = 100'000;

// Makes a group with the limits and moves `child` into it. Errors are the
// fixed sentences "CreateJobObjectW failed", "SetInformationJobObject
// (memory) failed", "SetInformationJobObject (cpu) failed", "process already
// exited" and "AssignProcessToJobObject failed"; a failed attempt leaves no
// group behind.
core::Result<std::shared_ptr<platform::ResourceGroup>> apply_job_limits(
    pid_t child, std::uint32_t ram_mb, std::optional<std::uint8_t> cpu_limit_percent,
    platform::ResourceGroups& groups = platform::ResourceGroups::instance());

// apply_job_limits, turning an error into a warning (target
// hollowquill::server::resource_limits, "could not apply Windows Job Object
// resource limits", field err). Null when no group was made.
std::shared_ptr<platform::ResourceGroup> apply_limits(
    pid_t child, std::uint32_t ram_mb, std::optional<std::uint8_t> cpu_limit_percent,
    platform::ResourceGroups& groups = platform::ResourceGroups::instance());

// Spawn options that place the child in its limited group before it execs.
platform::SpawnOptions limited_spawn(std::uint32_t ram_mb, std::optional<std::uint8_t> cpu_limit_percent,
                                     platform::ResourceGroups& groups = platform::ResourceGroups::instance());

}  // namespace hq::server::resource_limits
