#include "server/network/upnp.hpp"

#include "platform/net_adapters.hpp"
#include "server/network/public_ip.hpp"

#include <boost/asio/this_coro.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace hq::server::upnp {
namespace {

struct RequestStop {
  std::shared_ptr<std::stop_source> source;
  void operator()() const noexcept { source->request_stop(); }
};

// Runs one blocking gateway call on the blocking pool under its limit: the
// call is over `limit` after it begins, and soon after `run` or `closing`
// asks for a stop or the awaiting task is aborted. The call closes its
// connections itself, so nothing is left reading once it has returned.
template <class F>
core::Task<std::invoke_result_t<F&, const CallLimit&>> bounded(F& call, std::chrono::milliseconds limit,
                                                               std::stop_token run, std::stop_token closing) {
  auto stop = std::make_shared<std::stop_source>();
  const std::stop_callback on_run(run, RequestStop{stop});
  const std::stop_callback on_closing(closing, RequestStop{stop});
  // The pool does not see an abort of the awaiting task: it becomes the call's stop.
  auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  auto slot = cancellation.slot();
  if (slot.is_connected()) slot.assign([stop](boost::asio::cancellation_type) { stop->request_stop(); });
  struct Unhook {
    boost::asio::cancellation_slot& slot;
    ~Unhook() {
      if (slot.is_connected()) slot.clear();
    }
  } unhook{slot};
  const CallLimit bounds{std::chrono::steady_clock::now() + limit, stop->get_token()};
  auto job = [call, bounds] { return call(bounds); };
  co_return co_await core::spawn_blocking(job);
}

}  // namespace

bool is_private_address(const boost::asio::ip::address& address) noexcept {
  if (!address.is_v4()) return false;
  const auto bytes = address.to_v4().to_bytes();
  const unsigned a = bytes[0];
  const unsigned b = bytes[1];
  return a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
         (a == 169 && b == 254) || (a == 100 && b >= 64 && b <= 127);
}

bool is_private_address(std::string_view address) noexcept {
  boost::system::error_code error;
  const auto parsed = boost::asio::ip::make_address(std::string(address), error);
  return !error && is_private_address(parsed);
}

bool has_ipv4_route() noexcept {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // nothing known: the search decides
  sockaddr_in ssdp{};
  ssdp.sin_family = AF_INET;
  ssdp.sin_port = htons(1900);
  ssdp.sin_addr.s_addr = htonl(0xEFFFFFFAU);  // 239.255.255.250, where gateways listen
  const bool unreachable =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&ssdp), sizeof ssdp) != 0 && (errno == ENETUNREACH);
  ::close(fd);
  return !unreachable;
}

bool mapping_confirmed(std::string_view external_address, const std::vector<std::string>& answers) noexcept {
  return answers.size() >= 2 &&
         std::all_of(answers.begin(), answers.end(), [&](const std::string& answer) { return answer == external_address; });
}

PortMapper::PortMapper(std::shared_ptr<IgdClient> client, UpnpSettings settings)
    : client_(std::move(client)), settings_(std::move(settings)) {
  if (!settings_.local_ipv4) settings_.local_ipv4 = [] { return platform::local_ipv4(); };
}

PortMapper::~PortMapper() {
  closing_.request_stop();
  for (auto& [key, entry] : table_) entry.renewal.abort();
}

std::shared_ptr<core::Mutex> PortMapper::key_lock(const Key& key) {
  const std::lock_guard guard(key_locks_mutex_);
  auto& lock = key_locks_[key];
  if (!lock) lock = std::make_shared<core::Mutex>();
  return lock;
}

std::shared_ptr<std::stop_source> PortMapper::run_stop(Uuid id, std::uint64_t run) {
  const std::lock_guard guard(runs_mutex_);
  std::erase_if(run_stops_, [](const auto& item) { return item.second.expired(); });
  auto& slot = run_stops_[{id, run}];
  auto stop = slot.lock();
  if (!stop) {
    stop = std::make_shared<std::stop_source>();
    slot = stop;
  }
  if (const auto ended = ended_runs_.find(id); run != 0 && ended != ended_runs_.end() && ended->second >= run) {
    stop->request_stop();
  }
  return stop;
}

void PortMapper::end_run(Uuid id, std::uint64_t run) {
  if (run == 0) return;
  const std::lock_guard guard(runs_mutex_);
  auto& ended = ended_runs_[id];
  ended = std::max(ended, run);
  for (const auto& [key, source] : run_stops_) {
    if (key.first != id || key.second == 0 || key.second > run) continue;
    if (auto live = source.lock()) live->request_stop();
  }
}

core::Task<std::optional<Gateway>> PortMapper::search(std::stop_token stop) {
  auto find = [client = client_](const CallLimit& limit) { return client->search(limit); };
  const auto closing = closing_.get_token();
  co_return co_await bounded(find, settings_.search_limit, stop, closing);
}

core::Task<void> PortMapper::remove_mapping(std::optional<Gateway> known, Protocol protocol, std::uint16_t port,
                                            std::optional<std::optional<Gateway>>& found, std::stop_token closing) {
  const std::stop_token unstoppable;  // ended only by the limits, an abort and `closing`
  const auto remove_on = [&](const Gateway& gateway) -> core::Task<bool> {
    auto remove = [client = client_, gateway, protocol, port](const CallLimit& bounds) {
      return client->delete_port_mapping(gateway, protocol, port, bounds);
    };
    co_return co_await bounded(remove, settings_.call_limit, unstoppable, closing);
  };
  if (known && co_await remove_on(*known)) co_return;
  if (!found) {
    auto find = [client = client_](const CallLimit& limit) { return client->search(limit); };
    found = co_await bounded(find, settings_.search_limit, unstoppable, closing);
  }
  // The router's mapping lapses with its lease when no gateway answers.
  if (*found && !(known && (*found)->control_url == known->control_url)) (void)co_await remove_on(**found);
}

core::Task<std::optional<ExternalAddress>> PortMapper::map_ports(Uuid id, std::uint16_t port, Protocol protocol,
                                                                 std::uint64_t run) {
  const Key key{id, port};
  const auto serial = key_lock(key);
  auto held = co_await serial->lock();
  const auto ended = run_stop(id, run);
  const auto stop = ended->get_token();
  if (closed_ || stop.stop_requested()) co_return std::nullopt;

  const auto local = settings_.local_ipv4();
  if (!local) co_return std::nullopt;  // nothing is sent without a local address
  const std::string internal = *local;
  const auto closing = closing_.get_token();
  const auto limit = settings_.call_limit;
  const auto add_on = [&](const Gateway& target) -> core::Task<bool> {
    auto add = [client = client_, target, protocol, port, internal, lease = settings_.lease,
                description = settings_.description](const CallLimit& bounds) {
      return client->add_port_mapping(target, protocol, port, internal, lease, description, bounds);
    };
    co_return co_await bounded(add, limit, stop, closing);
  };
  // A mapping held already is made again on its own gateway; a search,
  // which any device on the network may answer first, only when that fails.
  std::optional<Gateway> gateway;
  {
    auto guard = co_await table_lock_.read();
    if (const auto found = table_.find(key); found != table_.end() && found->second.gateway) {
      gateway = found->second.gateway->get();
    }
  }
  if (!gateway || !co_await add_on(*gateway)) {
    if (stop.stop_requested()) co_return std::nullopt;
    gateway = co_await search(stop);
    if (!gateway || !co_await add_on(*gateway)) co_return std::nullopt;
  }

  auto ask = [client = client_, gateway = *gateway](const CallLimit& bounds) {
    return client->external_address(gateway, bounds);
  };
  const auto external = co_await bounded(ask, limit, stop, closing);
  if (!external) co_return std::nullopt;  // the mapping lapses with its lease

  // Deleting what this call made is not part of the run: the run's end does not stop it.
  const std::stop_token unstoppable;
  auto remove = [client = client_, gateway = *gateway, protocol, port](const CallLimit& bounds) {
    return client->delete_port_mapping(gateway, protocol, port, bounds);
  };
  // A router behind another router or a carrier-grade NAT cannot be reached from the internet.
  if (is_private_address(*external)) {
    (void)co_await bounded(remove, limit, unstoppable, closing);
    co_return std::nullopt;
  }
  auto services = settings_.echo_services;
  const auto answers = co_await public_ipv4_answers(std::move(services), settings_.echo_timeout);
  if (!mapping_confirmed(*external, answers) || closed_ || stop.stop_requested()) {
    (void)co_await bounded(remove, limit, unstoppable, closing);
    co_return std::nullopt;
  }

  const auto executor = co_await boost::asio::this_coro::executor;
  auto holder = std::make_shared<GatewayHolder>(*gateway);
  auto renew = [client = client_, holder, internal, port, protocol, settings = settings_]() {
    return renew_mapping(client, holder, internal, port, protocol, settings);
  };
  bool kept = false;
  {
    // The renewal starts under the lock, so an abort while waiting for it leaves no task behind.
    auto guard = co_await table_lock_.write();
    if (!closed_) {
      Entry& entry = table_[key];
      entry.renewal.abort();
      entry.renewal = core::spawn(executor, renew);
      entry.protocols.insert(protocol);
      entry.run = std::max(entry.run, run);
      entry.gateway = holder;
      kept = true;
    }
  }
  if (!kept) {  // the removals at exit have begun
    (void)co_await bounded(remove, limit, unstoppable, closing);
    co_return std::nullopt;
  }
  co_return ExternalAddress{*external, port};
}

core::Task<void> PortMapper::unmap_ports(Uuid id, std::uint16_t port, Protocol protocol,
                                         std::optional<std::uint64_t> run) {
  const Key key{id, port};
  const auto serial = key_lock(key);
  auto held = co_await serial->lock();
  std::optional<Gateway> known;
  {
    auto guard = co_await table_lock_.write();
    const auto found = table_.find(key);
    if (found != table_.end() && run && found->second.run > *run) co_return;  // a later run's mapping
    if (found != table_.end()) {
      found->second.renewal.abort();
      if (found->second.gateway) known = found->second.gateway->get();
      table_.erase(found);
    }
  }
  std::optional<std::optional<Gateway>> searched;
  co_await remove_mapping(std::move(known), protocol, port, searched, closing_.get_token());
}

core::Task<void> PortMapper::unmap_all() {
  closed_ = true;
  closing_.request_stop();  // mapping calls and removals still under way end now
  std::map<Key, Entry> held;
  {
    auto guard = co_await table_lock_.write();
    held.swap(table_);
  }
  for (auto& [key, entry] : held) entry.renewal.abort();
  // The removals themselves end only by their limits (or an abort of this task).
  const std::stop_token none;
  std::optional<std::optional<Gateway>> searched;
  for (const auto& [key, entry] : held) {
    std::optional<Gateway> known;
    if (entry.gateway) known = entry.gateway->get();
    for (const Protocol protocol : entry.protocols) co_await remove_mapping(known, protocol, key.second, searched, none);
  }
}

core::Task<std::size_t> PortMapper::renewal_count() {
  auto guard = co_await table_lock_.read();
  co_return static_cast<std::size_t>(std::count_if(table_.begin(), table_.end(),
                                                   [](const auto& item) { return !item.second.renewal.is_finished(); }));
}

core::Task<void> renew_mapping(std::shared_ptr<IgdClient> client, std::shared_ptr<GatewayHolder> gateway,
                               std::string internal_address, std::uint16_t port, Protocol protocol,
                               UpnpSettings settings) {
  const std::stop_token none;  // an abort of this task ends the call under way
  const auto add_on = [&](const Gateway& target) -> core::Task<bool> {
    auto add = [client, target, protocol, port, internal_address, lease = settings.lease,
                description = settings.description](const CallLimit& limit) {
      return client->add_port_mapping(target, protocol, port, internal_address, lease, description, limit);
    };
    co_return co_await bounded(add, settings.call_limit, none, none);
  };
  for (;;) {
    co_await settings.clock->sleep_for(settings.renew_period);
    const Gateway known = gateway->get();
    if (co_await add_on(known)) continue;
    // Only a gateway that fails the renewal is looked for again.
    auto find = [client](const CallLimit& limit) { return client->search(limit); };
    const auto found = co_await bounded(find, settings.search_limit, none, none);
    if (!found) continue;
    gateway->set(*found);
    if (found->control_url != known.control_url) (void)co_await add_on(*found);
  }
}

}  // namespace hq::server::upnp
