#pragma once
// A Forge server: the installer of the version's promoted Forge build is
// downloaded into the server folder as forge-installer.jar (where it stays)
// and run there with "--installServer" under the managed Java runtime, within
// a time limit. The build's full version comes from Forge's version list
// (maven-metadata.json), since older versions carry a suffix there
// ("1.7.10-10.13.4.1614-1.7.10").
//
// What the installer leaves decides how the server starts:
//   - libraries/net/minecraftforge/forge/<full version>/unix_args.txt and
//     user_jvm_args.txt (1.17 and later): started with those argument files,
//     recorded in the folder's launch layout (server/limits/launch_layout.hpp);
//   - a launcher jar of its own (forge-…-shim.jar): started with -jar on it,
//     recorded likewise;
//   - otherwise the top-level forge-*.jar (not the installer) becomes
//     server.jar.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "server/provisioning/fetch.hpp"
#include "server/provisioning/java_runtime.hpp"
#include "server/limits/launch_layout.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hq::server::download {

// The Forge version promoted for a game version in the promotions document:
// promos."<version>-recommended", else promos."<version>-latest"; a value
// that is not a text counts as absent.
std::optional<std::string> promoted_forge_version(const boost::json::value& promotions, std::string_view version);

// The full version of a Forge build in Forge's version list (an object of
// game version to full versions): "<game>-<forge>" when listed, else the
// first listed "<game>-<forge>-<suffix>"; none when neither is listed.
std::optional<std::string> listed_forge_version(const boost::json::value& metadata, std::string_view game,
                                                std::string_view forge);

// Among the names of the server folder's entries, the one the installer made
// for the server: starts with "forge-", ends with ".jar", and does not contain
// "installer" (nor is a launcher jar). The first in name order.
std::optional<std::string> forge_server_jar_name(std::vector<std::string> names);

// Among the same names, a launcher jar of the installer's own:
// "forge-…-shim.jar". The first in name order.
std::optional<std::string> forge_launcher_jar_name(std::vector<std::string> names);

// How an installed folder starts.
struct ForgeInstallResult {
  launch::LaunchLayout layout;
  // For the server.jar layout: the installer's jar that becomes server.jar.
  std::optional<std::string> legacy_jar;
};

// What the installer left in the folder, in this order of preference: the
// argument files of `full_version`, a launcher jar, a server jar. Fails with
// "forge installer left no server jar" when there is none of them.
core::Result<ForgeInstallResult> installed_forge_layout(const std::filesystem::path& folder,
                                                        std::string_view full_version);

// Failures: "no forge build found for {}"; the installer's download failure;
// the Java runtime's failures; "failed to run forge installer"; "forge
// installer did not finish within {} seconds"; "forge installer exited with
// exit code: {}" (or "signal: {}"); "forge installer left no server jar"; the
// file system's text.
core::Task<core::Status> install_forge(const Settings& settings, JavaRuntimes& runtimes, std::string version,
                                       std::filesystem::path destination, std::uint32_t java_major);

}  // namespace hq::server::download
