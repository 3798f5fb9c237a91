#pragma once
// A Java server's software, fetched by its loader into the server folder as
// server.jar: vanilla from the version's own server download (checked against
// its SHA-1 and size; a download that lists no SHA-1 is refused), Paper from
// the PaperMC download service (paper.hpp), Fabric's server launcher from the
// Fabric meta service (which publishes no digest), Forge by running its
// installer (forge_install.hpp). Every download is bounded (download.hpp). A destination that exists
// already (even as a folder) is left alone and counts as done. The version
// text goes into request paths percent-encoded.

#include "core/codec/describe.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "server/model/server_config.hpp"
#include "server/provisioning/fetch.hpp"
#include "server/provisioning/java_runtime.hpp"
#include "server/provisioning/paper.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hq::server::download {

struct FabricLoaderInfo {
  std::string version;
};
struct FabricLoaderVersion {
  FabricLoaderInfo loader;
};
struct FabricInstallerVersion {
  std::string version;
};

inline auto describe(codec::tag_t<FabricLoaderInfo>) {
  return codec::record<FabricLoaderInfo>("FabricLoaderInfo", codec::field("version", &FabricLoaderInfo::version));
}
inline auto describe(codec::tag_t<FabricLoaderVersion>) {
  return codec::record<FabricLoaderVersion>("FabricLoaderVersion",
                                            codec::field("loader", &FabricLoaderVersion::loader));
}
inline auto describe(codec::tag_t<FabricInstallerVersion>) {
  return codec::record<FabricInstallerVersion>("FabricInstallerVersion",
                                               codec::field("version", &FabricInstallerVersion::version));
}

// Puts the loader's server software at `destination` (server.jar in the
// server folder, which is created when missing). `java_major` is the runtime
// the Forge installer runs under.
core::Task<core::Status> download_server_software(const Settings& settings, JavaRuntimes& runtimes, Loader loader,
                                                  std::string version, std::filesystem::path destination,
                                                  std::uint32_t java_major);

// The steps by loader, for a destination whose folder exists.
core::Task<core::Status> download_vanilla(const Settings& settings, std::string version,
                                          std::filesystem::path destination);
core::Task<core::Status> download_fabric(const Settings& settings, std::string version,
                                         std::filesystem::path destination);

}  // namespace hq::server::download
