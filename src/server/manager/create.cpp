// Server creation and the files written into a new server folder.

#include "server/manager/create.hpp"

#include "core/log.hpp"
#include "core/rw_lock.hpp"
#include "server/manager/creation_folder.hpp"
#include "server/manager/manager.hpp"
#include "server/manager/manager_log.hpp"
#include "server/settings/properties_file.hpp"
#include "server/manager/unfinished_work.hpp"
#include "server/provisioning/loader_record.hpp"
#include "server/provisioning/bedrock.hpp"
#include "server/provisioning/geyser.hpp"
#include "server/provisioning/server_software.hpp"
#include "server/provisioning/version_manifest.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace hq::server {
namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kLastBedrockPort = 65535;
constexpr std::string_view kServerName = "A Hollowquill server";
constexpr std::string_view kGeyserLoaderRefused =
    "GeyserMC crossplay needs a Paper or Fabric server \xE2\x80\x94 Vanilla has no plugin/mod API for it to hook "
    "into, and Forge dropped support upstream";

// The creations of this process. Their lock is held only to check and
// reserve a port, never across a download or a file write; a creation's
// ports stay reserved until its record is published (given back after it
// is in the map), so that another creation neither waits for it nor takes
// the same ports.
struct Creations {
  core::Mutex lock;
  std::mutex reserved_mutex;
  std::multiset<std::uint16_t> reserved;  // game and Bedrock ports of creations in progress
};

Creations& creations() {
  static Creations state;
  return state;
}

// The ports one creation has reserved, given back when it ends, however it
// ends (the task may also be dropped while it waits).
class PortReservation {
 public:
  PortReservation() = default;
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;
  ~PortReservation() { release(); }

  // Reserves `port` unless a creation in progress holds it already.
  bool try_add(std::uint16_t port) {
    auto& state = creations();
    std::lock_guard guard(state.reserved_mutex);
    if (state.reserved.contains(port)) return false;
    state.reserved.insert(port);
    held_.push_back(port);
    return true;
  }
  // Reserves `port` even when this creation holds it already (a crossplay
  // server's Bedrock port may equal its own game port).
  void add(std::uint16_t port) {
    auto& state = creations();
    std::lock_guard guard(state.reserved_mutex);
    state.reserved.insert(port);
    held_.push_back(port);
  }
  // The ports other creations in progress hold.
  std::set<std::uint16_t> held_by_others() const {
    auto& state = creations();
    std::lock_guard guard(state.reserved_mutex);
    std::multiset<std::uint16_t> others = state.reserved;
    for (const auto port : held_) {
      if (const auto found = others.find(port); found != others.end()) others.erase(found);
    }
    return {others.begin(), others.end()};
  }
  void release() {
    auto& state = creations();
    std::lock_guard guard(state.reserved_mutex);
    for (const auto port : held_) {
      if (const auto found = state.reserved.find(port); found != state.reserved.end()) state.reserved.erase(found);
    }
    held_.clear();
  }

 private:
  std::vector<std::uint16_t> held_;
};

std::string port_taken(std::uint16_t port) {
  return "port " + std::to_string(port) +
         " is already used by another server on this host \xE2\x80\x94 pick a different one";
}

std::string errno_text(int error) { return std::system_category().message(error); }

core::Status write_whole_file(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return core::Error(errno_text(errno));
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return core::Error(errno_text(error));
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  if (::close(fd) != 0) return core::Error(errno_text(errno));
  return core::success();
}

bool can_bind(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

void add(std::string& text, std::string_view key, std::string_view value) {
  text.append(key).append("=").append(value).append("\n");
}

std::string number(unsigned value) { return std::to_string(value); }
std::string flag(bool value) { return value ? "true" : "false"; }

// The game ports and Bedrock ports of the registered servers.
core::Task<std::set<std::uint16_t>> registered_ports(ServerManager& manager) {
  std::set<std::uint16_t> ports;
  auto look = [&ports](const ServerRegistry::Map& servers) {
    for (const auto& [id, server] : servers) {
      ports.insert(server.config.port);
      if (server.config.bedrock_port) ports.insert(*server.config.bedrock_port);
    }
  };
  co_await manager.registry().read_all(look);
  co_return ports;
}

// The first port from kFirstBedrockPort on that no registered server and no
// other creation in progress uses and that TCP and UDP can both bind; it is
// reserved for this creation.
core::Task<core::Result<std::uint16_t>> choose_bedrock_port(ServerManager& manager, PortReservation& ports) {
  auto creating = co_await creations().lock.lock();
  auto used = co_await registered_ports(manager);
  used.merge(ports.held_by_others());
  for (std::uint32_t candidate = kFirstBedrockPort; candidate <= kLastBedrockPort; ++candidate) {
    const auto port = static_cast<std::uint16_t>(candidate);
    if (!used.contains(port) && port_free_for_tcp_and_udp(port)) {
      ports.add(port);
      co_return port;
    }
  }
  co_return core::Error("no free port for Bedrock players between " + std::to_string(kFirstBedrockPort) + " and " +
                        std::to_string(kLastBedrockPort));
}

// Steps 5 onwards for a Java server (with or without crossplay): the runtime,
// the software, the files and the plug-ins. Amends `config`.
// server.properties is written in its turn, as every writer of it is.
core::Task<core::Status> write_properties_in_turn(const fs::path& folder, const ServerConfig& config) {
  const std::shared_ptr<core::Mutex> turn = properties::turn_of(folder / properties::kFileName);
  auto held = co_await turn->lock();
  if (config.edition == Edition::bedrock) co_return write_bedrock_properties(folder, config);
  co_return write_java_properties(folder, config);
}

core::Task<core::Status> provision_java(ServerManager& manager, const CreateServices& services,
                                        const fs::path& folder, ServerConfig& config, PortReservation& ports) {
  auto required = co_await download::required_java_major(services.settings, config.version);
  config.java_major = required ? *required : download::kDefaultJavaMajor;
  if (!services.runtimes) co_return core::Error("the managed Java runtimes are not available");
  if (auto ready = co_await services.runtimes->ensure_java_runtime(config.java_major); !ready) co_return ready;
  auto software = co_await download::download_server_software(services.settings, *services.runtimes, config.loader,
                                                              config.version, folder / "server.jar",
                                                              config.java_major);
  if (!software) co_return software;
  // Without the record, exports read the version back from the loader's files.
  (void)download::record_installed_loader(folder, config.loader, config.version);
  if (auto eula = write_eula(folder, services.settings.endpoints.eula); !eula) co_return eula;
  if (auto written = co_await write_properties_in_turn(folder, config); !written) co_return written;
  if (config.edition == Edition::java) {
    config.bedrock_port.reset();
    co_return core::success();
  }
  if (auto plugins = co_await download::install_geyser_plugins(services.settings, folder, config.loader); !plugins)
    co_return plugins;
  auto bedrock_port = co_await choose_bedrock_port(manager, ports);
  if (!bedrock_port) co_return std::move(bedrock_port).error();
  config.bedrock_port = *bedrock_port;
  co_return core::success();
}

core::Task<core::Status> provision(ServerManager& manager, const CreateServices& services, const fs::path& folder,
                                   ServerConfig& config, PortReservation& ports) {
  if (auto made = registry::make_creation_folder(folder); !made) co_return made;
  if (config.edition == Edition::javageyser &&
      (config.loader == Loader::vanilla || config.loader == Loader::forge))
    co_return core::Error(std::string(kGeyserLoaderRefused));
  if (config.edition == Edition::bedrock) {
    config.java_major = 0;
    config.bedrock_port.reset();
    if (auto installed = co_await download::install_bedrock_server(services.settings, folder); !installed)
      co_return installed;
    co_return co_await write_properties_in_turn(folder, config);
  }
  co_return co_await provision_java(manager, services, folder, config, ports);
}

core::Task<void> remove_folder(fs::path folder) {
  auto work = [folder] { return registry::remove_creation_folder(folder); };
  const core::Status removed = co_await core::spawn_blocking(work);
  if (!removed)
    manager_log().warn("could not remove the folder of a failed creation",
                  {{"path", folder.string()}, {"error", removed.error().message}});
}

}  // namespace

bool port_free_for_tcp_and_udp(std::uint16_t port) {
  return can_bind(SOCK_STREAM, port) && can_bind(SOCK_DGRAM, port);
}

core::Task<core::Result<ServerInstance>> create_server(ServerManager& manager, const CreateServices& services,
                                                       ServerConfig request) {
  if (!properties::is_difficulty(request.difficulty)) co_return core::Error(std::string(properties::kUnknownDifficulty));
  PortReservation ports;
  {
    auto creating = co_await creations().lock.lock();
    if (!ports.try_add(request.port)) co_return core::Error(port_taken(request.port));
    bool taken = false;
    auto look = [&taken, &request](const ServerRegistry::Map& servers) {
      for (const auto& [id, server] : servers) {
        taken = taken || server.config.port == request.port || server.config.bedrock_port == request.port;
      }
    };
    co_await manager.registry().read_all(look);
    if (taken) co_return core::Error(port_taken(request.port));
  }

  const ServerId id = ServerId::random();
  const fs::path folder = manager.servers_dir() / id.to_string();
  ServerConfig config = std::move(request);
  // The record keeps the distances the file gets: what the game reads.
  config.view_distance = properties::view_distance_read(config.edition, config.view_distance);
  config.simulation_distance = properties::simulation_distance_read(config.edition, config.simulation_distance);
  auto provisioned = co_await provision(manager, services, folder, config, ports);
  // On disk before registry.json names the server.
  if (provisioned) provisioned = co_await registry::sync_creation(folder);
  if (!provisioned) {
    manager_log().warn("server creation failed", {{"id", id.to_string()}, {"error", provisioned.error().message}});
    co_await remove_folder(folder);
    co_return std::move(provisioned).error();
  }

  ServerInstance server = ServerInstance::make(id, std::move(config), folder);
  // The record is published only once registry.json holds it; until then
  // its ports stay reserved (here), and its folder marked, so that a kill
  // before then leaves nothing behind after the next start.
  auto insert = [&server](std::optional<ServerInstance>& record) -> core::Status {
    record = server;
    return core::success();
  };
  auto committed = co_await manager.registry().commit(id, insert);
  ports.release();
  if (!committed) {
    manager_log().warn("server creation failed", {{"id", id.to_string()}, {"error", committed.error().message}});
    co_await remove_folder(folder);
    co_return change_not_saved(committed.error());
  }
  auto finish = [&folder] { registry::mark_finished(folder); };
  co_await core::spawn_blocking(finish);
  manager_log().info("server created", {{"id", id.to_string()}});
  co_return server;
}

std::string eula_text(const std::string& licence_address) {
  std::string text = "# Generated by Hollowquill \xE2\x80\x94 by starting this server you agree to\n";
  text += "# the Minecraft EULA: " + licence_address + "\n";
  text += "eula=true\n";
  return text;
}

std::string java_properties_text(const ServerConfig& config) {
  std::string text;
  add(text, "server-port", number(config.port));
  add(text, "server-ip", config.lan_open ? "" : "127.0.0.1");
  add(text, "motd", kServerName);
  add(text, "max-players", "20");
  add(text, "online-mode", "true");
  add(text, "white-list", flag(config.private_mode));
  add(text, "difficulty", config.difficulty);
  add(text, "gamemode", "survival");
  add(text, "enable-command-block", "true");
  add(text, "view-distance", number(std::clamp<unsigned>(config.view_distance, 2, 32)));
  add(text, "simulation-distance", number(std::clamp<unsigned>(config.simulation_distance, 2, 32)));
  return text;
}

std::string bedrock_properties_text(const ServerConfig& config) {
  std::string text;
  add(text, "server-name", kServerName);
  add(text, "gamemode", "survival");
  add(text, "difficulty", config.difficulty);
  add(text, "allow-cheats", "false");
  add(text, "max-players", "20");
  add(text, "online-mode", "true");
  add(text, "allow-list", flag(config.private_mode));
  add(text, "server-port", number(config.port));
  add(text, "server-portv6", number(config.port));
  add(text, "view-distance", number(std::max<unsigned>(config.view_distance, 5)));
  add(text, "tick-distance", number(std::clamp<unsigned>(config.simulation_distance, 4, 12)));
  add(text, "player-idle-timeout", "30");
  add(text, "max-threads", "8");
  add(text, "level-name", "Bedrock level");
  add(text, "default-player-permission-level", "member");
  add(text, "texturepack-required", "false");
  add(text, "compression-threshold", "1");
  return text;
}

core::Status write_eula(const fs::path& server_folder, const std::string& licence_address) {
  return write_whole_file(server_folder / "eula.txt", eula_text(licence_address));
}

core::Status write_java_properties(const fs::path& server_folder, const ServerConfig& config) {
  return write_whole_file(server_folder / "server.properties", java_properties_text(config));
}

core::Status write_bedrock_properties(const fs::path& server_folder, const ServerConfig& config) {
  return write_whole_file(server_folder / "server.properties", bedrock_properties_text(config));
}

}  // namespace hq::server
