/*
 * Makes this host findable. The discovery task looks up the local IPv4 address and advertises the
 * service on the LAN by mDNS. It then sends this host's row to the cloud registry on every tick of
 * an interval whose first tick comes at once. The shared AdvertisedHostName carries the name the
 * responder settled on from the advertisement to each heartbeat. If the advertisement fails, only
 * a warning is logged, and the heartbeat loop runs regardless.
 */
#include "supabase/discovery.hpp"

#include "core/interval.hpp"
#include "core/log.hpp"
#include "platform/net_adapters.hpp"

namespace hq::supabase {
namespace {

const log::Logger& logger() { return log::get(log::kSupabaseDiscovery); }

// Gives back null when the responder refuses, so the caller holds nothing to withdraw. On success
// it stores the host name the responder actually uses in the shared name, since it may differ from
// the one asked for.
std::unique_ptr<platform::MdnsAdvertisement> advertise(const DiscoveryOptions& options, const std::string& address) {
  platform::MdnsService service;
  service.instance_name = kMdnsInstanceName;
  service.type = kMdnsServiceType;
  service.host_name = options.mdns_name->get();
  service.address = address;
  service.port = options.port;
  auto advertised = options.advertise(service);
  if (!advertised) {
    log::get(log::kRoot).warn("LAN/device discovery did not fully start", {{"err", advertised.error().message}});
    return nullptr;
  }
  options.mdns_name->set((*advertised)->host_name());
  logger().info("advertising Hollowquill on the LAN via mDNS",
                {{"local_ip", address}, {"hostname", (*advertised)->host_name() + "."}});
  return std::move(*advertised);
}

// A beat without a device token is skipped in silence, and a failed upsert is only logged, so the
// next tick tries again. The row is copied so the start-up row stays as it was built.
core::Task<void> heartbeat(const DiscoveryOptions& options, const HostRow& row) {
  auto token = co_await options.access_token();
  if (!token) co_return;
  HostRow current = row;
  // Read at each beat: a conflict on the network may have renamed the host since.
  current.mdns_hostname = options.mdns_name->get();
  const auto sent = co_await options.client->upsert_host(std::move(*token), std::move(current));
  if (!sent) {
    logger().warn("supabase heartbeat failed — will retry next tick", {{"err", log_safe(sent.error().message)}});
  }
}

}  // namespace

// The access token look-up here always yields none and no client is set, so these options alone
// never send a heartbeat; the caller supplies both.
DiscoveryOptions system_discovery_options() {
  DiscoveryOptions options;
  options.local_ipv4 = [] { return platform::local_ipv4(); };
  options.advertise = [](const platform::MdnsService& service) { return platform::advertise_mdns(service); };
  options.computer_name = [] { return computer_name(); };
  options.access_token = []() -> core::Task<std::optional<std::string>> { co_return std::nullopt; };
  return options;
}

// Only a missing IPv4 address ends the task with an error. Everything after it loops until the
// task is aborted.
core::Task<core::Status> discovery_task(DiscoveryOptions options) {
  const auto address = options.local_ipv4();
  if (!address) co_return core::wrap("no local IPv4 address", address.error());
  // Withdrawn when the task ends.
  const auto advertisement = advertise(options, *address);

  HostRow row;
  row.id = options.host_id;
  row.host_name = options.computer_name();
  row.local_ip = *address;
  row.port = options.port;

  // With FirstTick::immediately the first heartbeat goes out at start-up, then one every `period`.
  core::Interval ticks(options.period, core::FirstTick::immediately, options.clock);
  for (;;) {
    co_await ticks.tick();
    // Without a client the loop still ticks, which keeps the advertisement alive for the task's
    // whole life.
    if (!options.client) continue;
    co_await heartbeat(options, row);
  }
}

}  // namespace hq::supabase
