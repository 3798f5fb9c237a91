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

// Runs one blocking gateway call on the blocking pool.
template <class F>
auto on_pool(F& work) {
  return core::spawn_blocking(work);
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
  for (auto& [key, entry] : table_) entry.renewal.abort();
}

std::shared_ptr<core::Mutex> PortMapper::key_lock(const Key& key) {
  const std::lock_guard guard(key_locks_mutex_);
  auto& lock = key_locks_[key];
  if (!lock) lock = std::make_shared<core::Mutex>();
  return lock;
}

core::Task<std::optional<Gateway>> PortMapper::search() {
  auto work = [client = client_] { return client->search(); };
  auto gateway = co_await on_pool(work);
  if (gateway) {
    const std::lock_guard guard(gateway_mutex_);
    last_gateway_ = gateway;
  }
  co_return gateway;
}

core::Task<std::optional<ExternalAddress>> PortMapper::map_ports(Uuid id, std::uint16_t port, Protocol protocol,
                                                                 std::uint64_t run) {
  const Key key{id, port};
  const auto serial = key_lock(key);
  auto held = co_await serial->lock();
  if (closed_) co_return std::nullopt;

  const auto local = settings_.local_ipv4();
  if (!local) co_return std::nullopt;  // nothing is sent without a local address
  const std::string internal = *local;
  const auto gateway = co_await search();
  if (!gateway) co_return std::nullopt;

  auto add = [client = client_, gateway = *gateway, protocol, port, internal, lease = settings_.lease,
              description = settings_.description] {
    return client->add_port_mapping(gateway, protocol, port, internal, lease, description);
  };
  if (!co_await on_pool(add)) co_return std::nullopt;

  auto ask = [client = client_, gateway = *gateway] { return client->external_address(gateway); };
  const auto external = co_await on_pool(ask);
  if (!external) co_return std::nullopt;  // the mapping lapses with its lease

  auto remove = [client = client_, gateway = *gateway, protocol, port] {
    client->delete_port_mapping(gateway, protocol, port);
  };
  // A router behind another router or a carrier-grade NAT cannot be reached from the internet.
  if (is_private_address(*external)) {
    co_await on_pool(remove);
    co_return std::nullopt;
  }
  auto services = settings_.echo_services;
  const auto answers = co_await public_ipv4_answers(std::move(services), settings_.echo_timeout);
  if (!mapping_confirmed(*external, answers) || closed_) {
    co_await on_pool(remove);
    co_return std::nullopt;
  }

  const auto executor = co_await boost::asio::this_coro::executor;
  auto renew = [client = client_, internal, port, protocol, settings = settings_]() {
    return renew_mapping(client, internal, port, protocol, settings);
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
      kept = true;
    }
  }
  if (!kept) {  // the removals at exit have begun
    co_await on_pool(remove);
    co_return std::nullopt;
  }
  co_return ExternalAddress{*external, port};
}

core::Task<void> PortMapper::unmap_ports(Uuid id, std::uint16_t port, Protocol protocol,
                                         std::optional<std::uint64_t> run) {
  const Key key{id, port};
  const auto serial = key_lock(key);
  auto held = co_await serial->lock();
  {
    auto guard = co_await table_lock_.write();
    const auto found = table_.find(key);
    if (found != table_.end() && run && found->second.run > *run) co_return;  // a later run's mapping
    if (found != table_.end()) {
      found->second.renewal.abort();
      table_.erase(found);
    }
  }
  const auto gateway = co_await search();
  if (!gateway) co_return;  // the router's mapping lapses with its lease
  auto remove = [client = client_, gateway = *gateway, protocol, port] {
    client->delete_port_mapping(gateway, protocol, port);
  };
  co_await on_pool(remove);
}

core::Task<void> PortMapper::unmap_all() {
  closed_ = true;
  std::map<Key, Entry> held;
  {
    auto guard = co_await table_lock_.write();
    held.swap(table_);
  }
  if (held.empty()) co_return;
  for (auto& [key, entry] : held) entry.renewal.abort();
  std::optional<Gateway> gateway;
  {
    const std::lock_guard guard(gateway_mutex_);
    gateway = last_gateway_;
  }
  if (!gateway) gateway = co_await search();
  if (!gateway) co_return;
  auto remove = [client = client_, gateway = *gateway, &held] {
    for (const auto& [key, entry] : held) {
      for (const Protocol protocol : entry.protocols) client->delete_port_mapping(gateway, protocol, key.second);
    }
  };
  co_await on_pool(remove);
}

core::Task<std::size_t> PortMapper::renewal_count() {
  auto guard = co_await table_lock_.read();
  co_return static_cast<std::size_t>(std::count_if(table_.begin(), table_.end(),
                                                   [](const auto& item) { return !item.second.renewal.is_finished(); }));
}

core::Task<void> renew_mapping(std::shared_ptr<IgdClient> client, std::string internal_address, std::uint16_t port,
                               Protocol protocol, UpnpSettings settings) {
  for (;;) {
    co_await settings.clock->sleep_for(settings.renew_period);
    auto find = [client] { return client->search(); };
    const auto gateway = co_await on_pool(find);
    if (!gateway) continue;
    auto add = [client, gateway = *gateway, protocol, port, &internal_address, &settings] {
      return client->add_port_mapping(gateway, protocol, port, internal_address, settings.lease, settings.description);
    };
    (void)co_await on_pool(add);
  }
}

}  // namespace hq::server::upnp
