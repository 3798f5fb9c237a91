#pragma once
// The manager's services backed by the subsystems that exist: provisioning
// (version manifest and managed Java runtimes), the on-device crash
// explanation, the LAN announcers and firewall rules, and the Discord
// notices. The others keep their placeholders until their subsystems arrive.

#include "server/manager/services.hpp"
#include "server/provisioning/fetch.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace hq::modrinth {
class ModrinthClient;
}  // namespace hq::modrinth

namespace hq::server::download {
class JavaRuntimes;
}  // namespace hq::server::download

namespace hq::server {

// `data_dir` is the per-user data folder (none when it cannot be found).
ManagerServices real_services(std::optional<std::filesystem::path> data_dir);
// The same over managed runtimes that creation shares, so that installs of
// one Java version by a start and by a creation wait for each other.
ManagerServices real_services(std::shared_ptr<download::JavaRuntimes> runtimes);

// The provisioning service over a shared set of managed runtimes (creation
// uses the same set); `settings` gives the version service's address.
std::shared_ptr<Provisioning> provisioning_service(std::shared_ptr<download::JavaRuntimes> runtimes,
                                                   download::Settings settings);

std::shared_ptr<CrashExplainer> on_device_explainer();

// The missing-dependency pass over `client` (none: one made from the
// process settings).
std::shared_ptr<ModResolver> modrinth_mod_resolver(std::shared_ptr<const modrinth::ModrinthClient> client);

}  // namespace hq::server
