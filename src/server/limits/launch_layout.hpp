#pragma once
// How a Java server folder is started, when it is not the usual
// "-jar server.jar": recorded in hollowquill-launch.json by the installer step
// that made the folder (Forge), read by every start.
//
//   {"kind":"argument_files","files":["user_jvm_args.txt","libraries/…/unix_args.txt"]}
//       java <memory and JVM flags> @user_jvm_args.txt @libraries/…/unix_args.txt nogui
//   {"kind":"launcher_jar","jar":"forge-1.21.1-52.1.0-shim.jar"}
//       java <memory and JVM flags> -jar <server folder>/forge-…-shim.jar nogui
//
// Without the file the folder starts from server.jar. Every name is relative
// to the server folder and must stay inside it.

#include "core/codec/describe.hpp"
#include "core/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace hq::server::launch {

inline constexpr std::string_view kLayoutFileName = "hollowquill-launch.json";
inline constexpr std::string_view kServerJar = "server.jar";

enum class LaunchKind { server_jar, launcher_jar, argument_files };

struct LaunchLayout {
  LaunchKind kind = LaunchKind::server_jar;
  std::string jar = std::string(kServerJar);  // server_jar, launcher_jar: the jar run with -jar
  std::vector<std::string> files;             // argument_files: the "@" files, in order

  friend bool operator==(const LaunchLayout&, const LaunchLayout&) = default;
};

inline auto describe(codec::tag_t<LaunchKind>) {
  return codec::enumeration<LaunchKind>("LaunchKind", {{LaunchKind::server_jar, "server_jar"},
                                                       {LaunchKind::launcher_jar, "launcher_jar"},
                                                       {LaunchKind::argument_files, "argument_files"}});
}
inline auto describe(codec::tag_t<LaunchLayout>) {
  using R = LaunchLayout;
  return codec::record<R>("LaunchLayout", codec::field("kind", &R::kind),
                          codec::field("jar", &R::jar, codec::or_default),
                          codec::field("files", &R::files, codec::or_default));
}

// The files the layout names, relative to the server folder.
std::vector<std::string> launch_files(const LaunchLayout& layout);

// The folder's layout: the default (server.jar) when the file is absent.
// Fails when the file is not a regular file (it is opened without following
// a link and without waiting on a FIFO), is larger than 64 KiB, cannot be read
// or parsed, or names a file outside the folder.
core::Result<LaunchLayout> read_launch_layout(const std::filesystem::path& server_dir);

// Writes the layout file (to a temporary file first, renamed into place).
// Refuses a layout that names a file outside the folder.
core::Status write_launch_layout(const std::filesystem::path& server_dir, const LaunchLayout& layout);

// Every file the layout names exists: "<name> is missing from the server
// folder" otherwise.
core::Status check_launch_files(const std::filesystem::path& server_dir, const LaunchLayout& layout);

}  // namespace hq::server::launch
