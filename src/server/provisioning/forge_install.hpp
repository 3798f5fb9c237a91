#pragma once
// A Forge server: the installer of the version's promoted Forge build is
// downloaded into the server folder as forge-installer.jar (where it stays)
// and run there with "--installServer" under the managed Java runtime, within
// a time limit; the top-level forge-*.jar it leaves (not the installer)
// becomes server.jar.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "server/provisioning/fetch.hpp"
#include "server/provisioning/java_runtime.hpp"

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

// Among the names of the server folder's entries, the one the installer made
// for the server: starts with "forge-", ends with ".jar", and does not contain
// "installer". The first in name order.
std::optional<std::string> forge_server_jar_name(std::vector<std::string> names);

// Failures: "no forge build found for {}"; the installer's download failure;
// the Java runtime's failures; "failed to run forge installer"; "forge
// installer did not finish within {} seconds"; "forge installer exited with
// exit code: {}" (or "signal: {}"); "forge installer left no server jar"; the
// file system's text.
core::Task<core::Status> install_forge(const Settings& settings, JavaRuntimes& runtimes, std::string version,
                                       std::filesystem::path destination, std::uint32_t java_major);

}  // namespace hq::server::download
