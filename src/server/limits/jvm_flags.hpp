#pragma once
// The garbage-collector and runtime flags a Java server is started with.

#include <cstdint>
#include <string>
#include <vector>

namespace hq::server::jvm_flags {

// The flags for a server given `ram_mb` MiB: the three G1 basics below 4096,
// the whole tuned set of nineteen from 4096 on. They go after -Xms/-Xmx and
// before -jar.
std::vector<std::string> jvm_gc_flags(std::uint32_t ram_mb);

}  // namespace hq::server::jvm_flags
