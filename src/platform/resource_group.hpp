#pragma once
// Control groups that hold one server process each: a memory cap, a CPU cap
// and a way to kill everything in the group at once.
//
// The layout is found at run time:
//  - unified: a pure cgroup v2 tree with the memory and cpu controllers
//    (memory.max, cpu.max, cgroup.kill), as in a delegated user subtree;
//  - hybrid: v1 memory and cpu hierarchies (memory.limit_in_bytes,
//    cpu.cfs_quota_us) next to a controller-less v2 tree, used only for
//    cgroup.kill.
// The program's groups live in one folder per program run in each hierarchy
// ("hollowquill-<pid>", under the program's own cgroup). The first group
// starts a keeper process that holds a pipe from the program; when the
// program ends in any way, even killed, the pipe closes and the keeper kills
// every group and removes the folders.

#include "core/result.hpp"
#include "platform/process.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hq::platform {

enum class CgroupLayout { none, unified, hybrid };

// Where the cgroup file systems are and where the program's own membership is
// listed; tests point both at a fake tree.
struct CgroupSystem {
  std::filesystem::path root = "/sys/fs/cgroup";
  std::filesystem::path self = "/proc/self/cgroup";
};

// The folders under which this program may make groups, per purpose. In the
// unified layout all three are the same folder; `kill` is empty without a v2
// tree.
struct CgroupPlaces {
  CgroupLayout layout = CgroupLayout::none;
  std::filesystem::path memory;
  std::filesystem::path cpu;
  std::filesystem::path kill;
};

CgroupPlaces detect_cgroups(const CgroupSystem& system = {});

class ResourceGroup final : public Containment {
 public:
  ResourceGroup(CgroupLayout layout, std::vector<std::filesystem::path> dirs, std::filesystem::path memory,
                std::filesystem::path cpu, std::filesystem::path kill);
  ~ResourceGroup() override;  // removes the group's folders once they are empty
  ResourceGroup(const ResourceGroup&) = delete;
  ResourceGroup& operator=(const ResourceGroup&) = delete;

  core::Status set_memory_limit(std::uint64_t bytes);
  // `quota_us` of CPU time per `period_us` (more than the period uses more
  // than one CPU).
  core::Status set_cpu_limit(std::uint64_t quota_us, std::uint64_t period_us);
  // Moves a process (all its threads) into the group.
  core::Status add(pid_t pid);
  // The processes in the group now.
  std::vector<pid_t> members() const;
  void kill_all() noexcept override;

  const std::filesystem::path& memory_dir() const noexcept { return memory_; }
  const std::filesystem::path& cpu_dir() const noexcept { return cpu_; }
  const std::vector<std::filesystem::path>& dirs() const noexcept { return dirs_; }

 private:
  CgroupLayout layout_;
  std::vector<std::filesystem::path> dirs_;  // every folder of the group, one per hierarchy
  std::filesystem::path memory_;
  std::filesystem::path cpu_;
  std::filesystem::path kill_;
};

class ResourceGroups {
 public:
  // `keeper` false leaves out the keeper process (tests on a fake tree).
  explicit ResourceGroups(CgroupSystem system = {}, bool keeper = true);
  ~ResourceGroups();
  ResourceGroups(const ResourceGroups&) = delete;
  ResourceGroups& operator=(const ResourceGroups&) = delete;

  // The program's groups, found on first use.
  static ResourceGroups& instance();

  CgroupLayout layout() const noexcept { return places_.layout; }
  // The folders of this program run (made with the first group).
  std::vector<std::filesystem::path> instance_dirs() const;

  // A new empty group. Fails when no cgroup is writable here.
  core::Result<std::shared_ptr<ResourceGroup>> create(std::string_view name);

 private:
  core::Status prepare();

  CgroupSystem system_;
  CgroupPlaces places_;
  bool keeper_;
  std::mutex mutex_;
  bool prepared_ = false;
  std::optional<core::Error> prepare_error_;
  std::filesystem::path memory_, cpu_, kill_;  // this run's folders
  int keeper_pipe_ = -1;                        // write end; the keeper acts when it closes
};

}  // namespace hq::platform
