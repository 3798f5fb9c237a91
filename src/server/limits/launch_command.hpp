#pragma once
// The command lines that start a server's program.

#include "core/result.hpp"
#include "platform/process.hpp"
#include "server/limits/launch_layout.hpp"

#include <cstdint>
#include <filesystem>

namespace hq::server::launch {

// The smallest memory a Java server can be given (its initial heap).
inline constexpr std::uint32_t kMinJavaRamMb = 512;

// The initial heap: a quarter of `ram_mb`, at least 512 MiB.
std::uint32_t initial_heap_mb(std::uint32_t ram_mb) noexcept;

// `java` -Xms…M -Xmx…M <JVM flags> -jar <server folder>/server.jar nogui, run
// in the server folder; a layout of its own puts its launcher jar in place of
// server.jar, or its "@" argument files in place of "-jar server.jar".
// Refuses `ram_mb` below 512, which cannot be formed.
core::Result<platform::Command> java_command(const std::filesystem::path& java, const std::filesystem::path& server_dir,
                                             std::uint32_t ram_mb, const LaunchLayout& layout = {});

// The command of a Java server folder as its recorded layout says (reads
// hollowquill-launch.json), once the files it names are there.
core::Result<platform::Command> java_server_command(const std::filesystem::path& java,
                                                    const std::filesystem::path& server_dir, std::uint32_t ram_mb);

// <server folder>/bedrock_server without arguments, run in the server folder
// with LD_LIBRARY_PATH set to it (the server's libraries ship beside it).
platform::Command bedrock_command(const std::filesystem::path& server_dir);

}  // namespace hq::server::launch
