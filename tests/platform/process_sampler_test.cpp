#include "platform/process.hpp"
#include "platform/process_sampler.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <thread>

namespace hq::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A /proc with two CPUs and process 42, whose name holds ") (" and spaces.
void write_fake_proc(const TempDir& proc, std::uint64_t utime, std::uint64_t stime, std::uint64_t pages) {
  proc.write("stat", "cpu  1 2 3 4\ncpu0 1 1 1 1\ncpu1 1 1 1 1\nintr 5\n");
  std::filesystem::create_directories(proc.path() / "42");
  proc.write("42/stat", "42 (java ) (x y) S 1 42 42 0 -1 4194560 500 0 0 0 " + std::to_string(utime) + " " +
                            std::to_string(stime) + " 0 0 20 0 30 0 1000 0 0\n");
  proc.write("42/statm", "900000 " + std::to_string(pages) + " 100 1 0 50 0\n");
}

TEST(ProcessSampler, CpuFromTimeBetweenRefreshesAndResidentMemory) {
  TempDir proc;
  const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  ProcessSampler sampler(proc.path());
  const std::array<std::uint32_t, 2> pids{42, 43};  // 43 does not exist
  const auto start = std::chrono::steady_clock::now();

  write_fake_proc(proc, 10, 5, 1'572'864 / page);
  sampler.refresh(pids, start);
  EXPECT_EQ(sampler.cpu_count(), 2u);
  ASSERT_TRUE(sampler.process(42).has_value());
  EXPECT_EQ(sampler.process(42)->cpu_percent, 0.0f);  // nothing to compare with yet
  EXPECT_EQ(sampler.process(42)->memory_bytes >> 20, 1u);
  EXPECT_FALSE(sampler.process(43).has_value());

  // Two CPUs' worth of time over one second reads 200 % of one CPU.
  write_fake_proc(proc, 10 + hz, 5 + hz, 1);
  sampler.refresh(pids, start + 1s);
  EXPECT_FLOAT_EQ(sampler.process(42)->cpu_percent, 200.0f);
  EXPECT_EQ(sampler.process(42)->memory_bytes, page);

  // A process no longer asked for is forgotten.
  sampler.refresh({}, start + 2s);
  EXPECT_FALSE(sampler.process(42).has_value());
}

TEST(ProcessSampler, ReadsARealBusyProcess) {
  auto busy = Process::spawn({"/bin/sh", {"-c", "while :; do :; done"}, {}, {}});
  ASSERT_TRUE(busy.ok());
  ProcessSampler sampler;
  const std::array<std::uint32_t, 1> pids{busy->pid()};
  sampler.refresh(pids);
  std::this_thread::sleep_for(300ms);
  sampler.refresh(pids);
  const auto stats = sampler.process(busy->pid());
  ASSERT_TRUE(stats.has_value());
  // Under load the loop may get a small share; one thread never reads much
  // above one CPU (ticks are counted in hundredths of a second).
  EXPECT_GT(stats->cpu_percent, 1.0f);
  EXPECT_LT(stats->cpu_percent, 110.0f);
  EXPECT_GT(stats->memory_bytes, 0u);
  EXPECT_GE(sampler.cpu_count(), 1u);
}

}  // namespace
}  // namespace hq::platform
