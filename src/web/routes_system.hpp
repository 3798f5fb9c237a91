#pragma once
// The configuration and system-check routes of the API router (nested under
// /api): the cloud settings and the avatar service for the browser (GET
// /config), whether a Java runtime answers (GET /system/java; with
// ?game_version=, also the Java major that version needs and whether its
// managed runtime is there), whether a TCP
// port can be bound (GET /system/port), the host's addresses (GET
// /system/network), the dashboard address for another device (GET
// /system/device-link) and the Minecraft versions (GET /versions). Only the
// public address is kept for a while (web/public_address_cache.hpp).

#include "core/codec/describe.hpp"
#include "core/runtime.hpp"
#include "core/outside_shares.hpp"
#include "server/model/cloud_settings.hpp"
#include "server/provisioning/fetch.hpp"
#include "supabase/discovery.hpp"
#include "web/access.hpp"
#include "web/router.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hq::server::download {
class JavaRuntimes;
}

namespace hq::web::routes {

// The name under which the host is announced by mDNS, without the final dot.
inline constexpr std::string_view kMdnsHostName = supabase::kMdnsHostName;
// Shown when this machine has no local IPv4 address.
inline constexpr std::string_view kFallbackLocalIp = "127.0.0.1";

struct JavaCheckResponse {
  bool available = false;
  std::optional<std::string> version;
};

// The answer of GET /system/java?game_version=…: the Java on the search path
// as without the query, then the Java major the game version needs (null
// when that cannot be told: the manifest or the version's document is
// unreachable or unreadable, or it lists no such version) and whether the
// managed runtime of that major is there and answers (false: the server's
// creation or start fetches it).
struct JavaNeedResponse {
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::uint32_t> required_java_major;
  bool required_java_installed = false;
};

struct JavaQuery {
  std::optional<std::string> game_version;
};

struct PortCheckResponse {
  std::uint16_t port = 0;
  bool available = false;
};

struct NetworkInfoResponse {
  std::string local_ip;
  std::string mdns_hostname;
  std::optional<std::string> public_ipv4;
};

struct DeviceLinkResponse {
  std::string url;
};

// The answer of GET /config when the host has cloud settings or an avatar
// service: the cloud members are null without cloud settings.
struct HostConfigResponse {
  std::optional<std::string> url;
  std::optional<std::string> anon_key;
  std::optional<std::string> avatar_url;
};

struct PortQuery {
  std::uint16_t port = 0;
};

struct SnapshotsQuery {
  bool snapshots = false;
};

inline auto describe(codec::tag_t<JavaCheckResponse>) {
  using R = JavaCheckResponse;
  return codec::record<R>("JavaCheckResponse", codec::field("available", &R::available),
                          codec::field("version", &R::version));
}
inline auto describe(codec::tag_t<JavaNeedResponse>) {
  using R = JavaNeedResponse;
  return codec::record<R>("JavaNeedResponse", codec::field("available", &R::available),
                          codec::field("version", &R::version),
                          codec::field("required_java_major", &R::required_java_major),
                          codec::field("required_java_installed", &R::required_java_installed));
}
inline auto describe(codec::tag_t<PortCheckResponse>) {
  using R = PortCheckResponse;
  return codec::record<R>("PortCheckResponse", codec::field("port", &R::port), codec::field("available", &R::available));
}
inline auto describe(codec::tag_t<NetworkInfoResponse>) {
  using R = NetworkInfoResponse;
  return codec::record<R>("NetworkInfoResponse", codec::field("local_ip", &R::local_ip),
                          codec::field("mdns_hostname", &R::mdns_hostname),
                          codec::field("public_ipv4", &R::public_ipv4));
}
inline auto describe(codec::tag_t<HostConfigResponse>) {
  using R = HostConfigResponse;
  return codec::record<R>("HostConfigResponse", codec::field("url", &R::url), codec::field("anon_key", &R::anon_key),
                          codec::field("avatar_url", &R::avatar_url));
}
inline auto describe(codec::tag_t<DeviceLinkResponse>) {
  return codec::record<DeviceLinkResponse>("DeviceLinkResponse", codec::field("url", &DeviceLinkResponse::url));
}

// What the routes need from the rest of the program.
struct SystemContext {
  // The cloud settings, when the host has them.
  std::optional<server::SupabaseSettings> cloud;
  // The player-avatar service the dashboard may ask, when one is set.
  std::optional<std::string> avatar_url;
  // The access key, for the device link.
  std::shared_ptr<const AccessControl> access;
  // The port the dashboard is served on.
  std::uint16_t dashboard_port = 8080;
  // The Java programs probed in order ("java" is looked up in PATH); the
  // first that starts decides.
  std::vector<std::filesystem::path> java_programs{"java"};
  std::chrono::milliseconds java_timeout{std::chrono::seconds(10)};
  // The managed Java runtimes, asked whether the one a game version needs is
  // there; without them none is.
  std::shared_ptr<server::download::JavaRuntimes> runtimes;
  std::string mdns_hostname{kMdnsHostName};
  // The name in use when the discovery task advertises one (wins over
  // mdns_hostname).
  std::shared_ptr<const supabase::AdvertisedHostName> mdns_name;
  // The lookups of the host's addresses; the real ones when left empty.
  std::function<std::optional<std::string>()> local_ipv4;
  std::function<core::Task<std::optional<std::string>>()> public_ipv4;
  // How long the public address found, or a failed look-up, answers the
  // network route before the services are asked again.
  std::chrono::milliseconds public_ip_lifetime{std::chrono::seconds(60)};
  std::chrono::milliseconds public_ip_failure_lifetime{std::chrono::seconds(10)};
  // The outside services' addresses (the version manifest, the echo
  // services of the public address) and limits.
  server::download::Settings provisioning{};
  // The shares of the blocking pool that the dashboard's look-ups take, and
  // their bounds (core/outside_shares.hpp); the versions route's fetch and
  // the Java check's look-up of a game version take a place of the versions
  // kind. The program's own are the manager's (ServerManager::outside_shares);
  // left as it is, shares of its own.
  core::OutsideShares shares;
};

// The version text in the first line of a Java "-version" banner on standard
// error: the text between its first two double quotes.
std::optional<std::string> java_version_from_banner(std::string_view standard_error);

// Runs the probe: the version when the program starts, exits with 0 within
// the time limit and prints a banner with a quoted version.
core::Task<std::optional<std::string>> probe_java(std::vector<std::filesystem::path> programs,
                                                  std::chrono::milliseconds timeout);

// Whether a TCP listener can be bound on 0.0.0.0 at that port just now.
bool tcp_port_available(std::uint16_t port);

void add_system_routes(Router& api, std::shared_ptr<const SystemContext> context);

}  // namespace hq::web::routes
