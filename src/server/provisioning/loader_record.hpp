#pragma once
// Which mod loader version a Fabric or Forge server runs. Creation writes it
// into the server folder as hollowquill-loader.json once the software is in
// place; for servers made before that, it is read back from the files the
// loader installed: the Fabric launcher's install.properties (inside
// server.jar) or its libraries, and Forge's libraries folder or its
// forge-<game>-<version>.jar.

#include "core/result.hpp"
#include "server/model/server_config.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hq::server::download {

inline constexpr std::string_view kLoaderRecordFile = "hollowquill-loader.json";

struct LoaderRecord {
  Loader loader = Loader::vanilla;
  std::string version;
};

inline auto describe(codec::tag_t<LoaderRecord>) {
  return codec::record<LoaderRecord>("LoaderRecord", codec::field("loader", &LoaderRecord::loader),
                                     codec::field("version", &LoaderRecord::version));
}

// The loader version found among the installed files; none for vanilla and
// Paper, or when nothing names it.
std::optional<std::string> detect_loader_version(const std::filesystem::path& server_folder, Loader loader,
                                                 std::string_view game_version);

// The recorded version when the record names this loader, else the detected one.
std::optional<std::string> installed_loader_version(const std::filesystem::path& server_folder, Loader loader,
                                                    std::string_view game_version);

// Detects the version and writes the record (a Fabric or Forge server only;
// success without writing when the version cannot be found).
core::Status record_installed_loader(const std::filesystem::path& server_folder, Loader loader,
                                     std::string_view game_version);

}  // namespace hq::server::download
