/*
 * Chooses the JVM garbage-collection flags for a server from its memory: a short basic set below
 * 4096 MB, the whole tuned list from 4096 MB up.
 */
#include "server/limits/jvm_flags.hpp"

#include <array>
#include <string_view>

namespace hq::server::jvm_flags {
namespace {

constexpr std::uint32_t kFullSetFromMb = 4096;
constexpr std::size_t kBasicCount = 3;

constexpr std::array<std::string_view, 19> kFlags = {
    "-XX:+UseG1GC",
    "-XX:+ParallelRefProcEnabled",
    "-XX:MaxGCPauseMillis=200",
    "-XX:+UnlockExperimentalVMOptions",
    "-XX:+DisableExplicitGC",
    "-XX:G1NewSizePercent=30",
    "-XX:G1MaxNewSizePercent=40",
    "-XX:G1HeapRegionSize=8M",
    "-XX:G1ReservePercent=20",
    "-XX:G1HeapWastePercent=5",
    "-XX:G1MixedGCCountTarget=4",
    "-XX:InitiatingHeapOccupancyPercent=15",
    "-XX:G1MixedGCLiveThresholdPercent=90",
    "-XX:G1RSetUpdatingPauseTimePercent=5",
    "-XX:SurvivorRatio=32",
    "-XX:+PerfDisableSharedMem",
    "-XX:MaxTenuringThreshold=1",
    // Marks the set as Aikar's well-known server tuning, where it comes from.
    "-Dusing.aikars.flags=https://mcflags.emc.gs",
    "-Dio.netty.allocator.type=pooled",
};

}  // namespace

std::vector<std::string> jvm_gc_flags(std::uint32_t ram_mb) {
  // The result is always a prefix of kFlags: 2048 MB gives the first three (G1, parallel reference
  // processing, the 200 ms pause goal), 4096 MB gives all 19.
  const std::size_t count = ram_mb >= kFullSetFromMb ? kFlags.size() : kBasicCount;
  return {kFlags.begin(), kFlags.begin() + static_cast<std::ptrdiff_t>(count)};
}

}  // namespace hq::server::jvm_flags
