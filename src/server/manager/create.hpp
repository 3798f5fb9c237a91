#pragma once
// Creating a server: a new id and folder under the servers folder, the server
// software (the Bedrock Dedicated Server, or a Java server.jar with its
// managed Java runtime and, for crossplay, the GeyserMC plug-ins), the
// server's eula.txt and server.properties, and the new record in the
// registry. The server is not started.
//
// A creation reserves its game port at the port check and its Bedrock port
// when it chooses one, until its record is in the registry, so two creations
// cannot take the same ports; no creation waits for another's downloads. A
// creation that
// fails removes the folder it made and leaves the registry unchanged; until
// registry.json holds the new server its folder is marked, so that the next
// start removes what a killed creation left (creation_folder.hpp), and what
// it wrote is on disk before registry.json names it. A
// difficulty other than the four a server reads is refused before anything.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "server/model/server_config.hpp"
#include "server/model/server_instance.hpp"
#include "server/provisioning/fetch.hpp"
#include "server/provisioning/java_runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace hq::server {

class ServerManager;

// What creation needs from provisioning.
struct CreateServices {
  download::Settings settings{};
  std::shared_ptr<download::JavaRuntimes> runtimes;
};

// The first port the Bedrock-port search of a crossplay server tries.
inline constexpr std::uint16_t kFirstBedrockPort = 19132;

// Creates, registers and saves a new server from the posted settings. The
// error is the sentence of the step that failed.
core::Task<core::Result<ServerInstance>> create_server(ServerManager& manager, const CreateServices& services,
                                                       ServerConfig request);

// True when both a TCP and a UDP socket can be bound on 0.0.0.0 at `port`
// just now.
bool port_free_for_tcp_and_udp(std::uint16_t port);

// The files creation writes into a server folder. Each is written whole
// (created or truncated) with LF line ends; failures give the file system's
// text.
std::string eula_text(const std::string& licence_address);
std::string java_properties_text(const ServerConfig& config);
std::string bedrock_properties_text(const ServerConfig& config);
core::Status write_eula(const std::filesystem::path& server_folder, const std::string& licence_address);
core::Status write_java_properties(const std::filesystem::path& server_folder, const ServerConfig& config);
core::Status write_bedrock_properties(const std::filesystem::path& server_folder, const ServerConfig& config);

}  // namespace hq::server
