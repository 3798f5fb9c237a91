/*
 * Builds the argument lists that start Java and Bedrock servers. java_server_command reads the
 * folder's recorded layout and checks that every file it names is present. It then hands the
 * layout to java_command. java_command writes the heap sizes, then the GC flags from jvm_flags,
 * then either the "@" argument files or "-jar" with the jar, and ends with "nogui". A Bedrock
 * server runs its own binary with no arguments, with the library path set to its folder.
 */
#include "server/limits/launch_command.hpp"

#include "server/limits/jvm_flags.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace hq::server::launch {

// For 4096 this gives 1024. For 1024 the quarter is 256, which is raised to 512. java_command
// refuses anything below 512, so -Xms never exceeds -Xmx.
std::uint32_t initial_heap_mb(std::uint32_t ram_mb) noexcept { return std::max(ram_mb / 4, kMinJavaRamMb); }

core::Result<platform::Command> java_command(const std::filesystem::path& java, const std::filesystem::path& server_dir,
                                             std::uint32_t ram_mb, const LaunchLayout& layout) {
  // Below 512 the initial heap would be larger than the maximum heap.
  if (ram_mb < kMinJavaRamMb) {
    return core::Error{fmt::format("A Java server needs at least {} MB of memory; this one is set to {} MB.",
                                   kMinJavaRamMb, ram_mb)};
  }
  platform::Command command;
  command.program = java;
  command.working_dir = server_dir;
  command.args.push_back(fmt::format("-Xms{}M", initial_heap_mb(ram_mb)));
  command.args.push_back(fmt::format("-Xmx{}M", ram_mb));
  // The flags come after the memory flags and before "-jar" or the "@" files, so the JVM still
  // reads them as its own options.
  for (auto& flag : jvm_flags::jvm_gc_flags(ram_mb)) command.args.push_back(std::move(flag));
  if (layout.kind == LaunchKind::argument_files) {
    // Relative to the working folder, as the installer's own start script has them.
    for (const auto& file : layout.files) command.args.push_back("@" + file);
  } else {
    command.args.emplace_back("-jar");
    // The jar is joined to the server folder, while the argument files stay relative to the
    // working folder.
    command.args.push_back((server_dir / layout.jar).string());
  }
  // "nogui" comes after the jar or argument files, so it reaches the server program and not the
  // JVM.
  command.args.emplace_back("nogui");
  return command;
}

core::Result<platform::Command> java_server_command(const std::filesystem::path& java,
                                                    const std::filesystem::path& server_dir, std::uint32_t ram_mb) {
  auto layout = read_launch_layout(server_dir);
  if (!layout) return std::move(layout).error();
  // A missing file is reported by its name here, before any process is started.
  if (auto present = check_launch_files(server_dir, *layout); !present) return present.error();
  return java_command(java, server_dir, ram_mb, *layout);
}

platform::Command bedrock_command(const std::filesystem::path& server_dir) {
  platform::Command command;
  command.program = server_dir / "bedrock_server";
  command.working_dir = server_dir;
  command.environment.emplace_back("LD_LIBRARY_PATH", server_dir.string());
  return command;
}

}  // namespace hq::server::launch
