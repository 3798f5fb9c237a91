#pragma once
// Port mappings on the home router by UPnP: a mapping is made, confirmed
// against the public address the echo services see, kept alive by a renewal
// task and removed again when the server stops. Nothing here logs or fails
// towards its caller: every failure gives no result.

#include "core/clock.hpp"
#include "core/codec/uuid.hpp"
#include "core/endpoints.hpp"
#include "core/result.hpp"
#include "core/rw_lock.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"
#include "server/network/igd_client.hpp"

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hq::server::upnp {

using codec::Uuid;

struct UpnpSettings {
  std::chrono::seconds lease{3600};
  // The first renewal comes one period after the mapping was confirmed.
  std::chrono::milliseconds renew_period{std::chrono::seconds(1800)};
  std::string description = "Hollowquill";
  // The echo services that confirm a mapping, and their time limit.
  std::vector<std::string> echo_services = core::endpoints().public_ip;
  std::chrono::milliseconds echo_timeout{std::chrono::seconds(4)};
  // A gateway search, the descriptions it reads included, and each
  // mapping action: each is over by its limit, its connections closed.
  std::chrono::milliseconds search_limit{std::chrono::seconds(10)};
  std::chrono::milliseconds call_limit{std::chrono::seconds(10)};
  std::shared_ptr<core::Clock> clock = core::default_clock();
  // This machine's address on its local network (the mapping's internal client).
  std::function<core::Result<std::string>()> local_ipv4;
};

// A confirmed mapping: the gateway's external address and the mapped port.
struct ExternalAddress {
  std::string address;
  std::uint16_t port = 0;
};

// True for IPv4 addresses in 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16
// and the carrier-grade NAT range 100.64/10; false for every other address,
// IPv6 included.
bool is_private_address(const boost::asio::ip::address& address) noexcept;
// The same for address text; text that is no address gives false.
bool is_private_address(std::string_view address) noexcept;

// Whether the kernel has a route for the gateway search's IPv4 multicast
// datagrams (asked with a connected UDP socket; nothing is sent). Without
// one a search cannot reach any gateway and is not made.
bool has_ipv4_route() noexcept;

// A mapping counts as confirmed when at least two echo services answered and
// every answer is exactly the gateway's external address.
bool mapping_confirmed(std::string_view external_address, const std::vector<std::string>& answers) noexcept;

// The gateway a mapping is on: read by the removal, updated by the renewal.
class GatewayHolder {
 public:
  explicit GatewayHolder(Gateway gateway) : gateway_(std::move(gateway)) {}
  Gateway get() const {
    const std::lock_guard lock(mutex_);
    return gateway_;
  }
  void set(Gateway gateway) {
    const std::lock_guard lock(mutex_);
    gateway_ = std::move(gateway);
  }

 private:
  mutable std::mutex mutex_;
  Gateway gateway_;
};

// The mappings this program holds, one renewal task per (server, port).
class PortMapper {
 public:
  PortMapper(std::shared_ptr<IgdClient> client, UpnpSettings settings);
  ~PortMapper();
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  // Maps `port` to the same port of this machine and confirms it; a mapping
  // that is not confirmed is deleted again. The result is present only for a
  // confirmed mapping, whose renewal task then replaces any earlier one of
  // the same server and port. `run` names the run of the server the mapping
  // is made for (run numbers only grow); the mapping keeps the latest run.
  core::Task<std::optional<ExternalAddress>> map_ports(Uuid id, std::uint16_t port, Protocol protocol,
                                                       std::uint64_t run = 0);
  // Ends the renewal task of (id, port) and deletes the gateway's mapping,
  // whether or not this program knew of one: on the gateway the mapping was
  // made on (or last renewed on), and only when that one gives no answer on
  // whichever a search finds. With `run`, a mapping held for a later run of
  // the server is left as it is.
  core::Task<void> unmap_ports(Uuid id, std::uint16_t port, Protocol protocol,
                               std::optional<std::uint64_t> run = std::nullopt);
  // Ends the gateway calls that mappings for run `run` of the server have
  // under way (their connections close), and lets no later one for that run
  // begin; removals are not affected. Run 0 names no run and is never ended.
  void end_run(Uuid id, std::uint64_t run);
  // Ends every renewal task and every mapping call under way, and deletes
  // every mapping held (at exit), each on its own gateway as unmap_ports
  // does; no mapping is made after it. Aborting the awaiting task ends the
  // deletions too.
  core::Task<void> unmap_all();

  // The number of renewal tasks running (tests).
  core::Task<std::size_t> renewal_count();

 private:
  using Key = std::pair<Uuid, std::uint16_t>;
  struct Entry {
    core::TaskHandle renewal;
    std::set<Protocol> protocols;
    std::uint64_t run = 0;
    // The gateway the mapping is on, which its renewal task keeps up to date.
    std::shared_ptr<GatewayHolder> gateway;
  };

  std::shared_ptr<core::Mutex> key_lock(const Key& key);
  // The stop of the calls made for (id, run); already requested when that run has ended.
  std::shared_ptr<std::stop_source> run_stop(Uuid id, std::uint64_t run);
  // One search under the search limit, ended early by `stop`.
  core::Task<std::optional<Gateway>> search(std::stop_token stop);
  // Deletes the mapping of (port, protocol) on `known` when there is one and
  // it answers; otherwise on the gateway `found` holds, searched for at
  // most once (the first time it is needed) and shared by the callers.
  core::Task<void> remove_mapping(std::optional<Gateway> known, Protocol protocol, std::uint16_t port,
                                  std::optional<std::optional<Gateway>>& found, std::stop_token closing);

  std::shared_ptr<IgdClient> client_;
  UpnpSettings settings_;

  core::RwLock table_lock_;
  std::map<Key, Entry> table_;

  // One mapping operation at a time per (server, port): a removal waits for
  // a mapping still under way, so it is never overtaken by it.
  std::mutex key_locks_mutex_;
  std::map<Key, std::shared_ptr<core::Mutex>> key_locks_;

  std::atomic<bool> closed_{false};
  // Requested at exit: ends every mapping call under way.
  std::stop_source closing_;

  // The stops of the runs that have calls under way, and the latest run of
  // each server that has ended.
  std::mutex runs_mutex_;
  std::map<std::pair<Uuid, std::uint64_t>, std::weak_ptr<std::stop_source>> run_stops_;
  std::map<Uuid, std::uint64_t> ended_runs_;
};

// The body of a renewal task: every period, add the mapping again on the
// gateway `gateway` holds; only when that gateway gives no answer (or
// refuses), search for the gateway, keep what the search found in `gateway`
// and add it there. Runs until aborted, and an abort also ends the gateway
// call under way.
core::Task<void> renew_mapping(std::shared_ptr<IgdClient> client, std::shared_ptr<GatewayHolder> gateway,
                               std::string internal_address, std::uint16_t port, Protocol protocol,
                               UpnpSettings settings);

}  // namespace hq::server::upnp
