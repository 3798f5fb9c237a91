#include "web/routes_system.hpp"

#include "core/codec/write.hpp"
#include "core/log.hpp"
#include "platform/net_adapters.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "server/network/public_ip.hpp"
#include "web/public_address_cache.hpp"
#include "core/http/transfer_rate.hpp"
#include "core/outside_shares.hpp"
#include "server/provisioning/java_runtime.hpp"
#include "server/provisioning/version_manifest.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

namespace hq::web::routes {
namespace {

namespace asio = boost::asio;
using Context = std::shared_ptr<const SystemContext>;

constexpr std::size_t kBannerLimit = 64 * 1024;

// Reads both pipes to their end (keeping the first bytes of standard error),
// so the child never blocks on a full pipe; false when the time ran out.
bool drain(int out, int err, std::string& error_text, std::chrono::steady_clock::time_point deadline) {
  std::array<char, 4096> buffer{};
  std::array<pollfd, 2> fds{pollfd{out, POLLIN, 0}, pollfd{err, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      if (i == 1 && error_text.size() < kBannerLimit) error_text.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  return true;
}

// One probe of one program, on the blocking pool: nothing when the program
// does not start; otherwise the version or nothing.
std::optional<std::optional<std::string>> run_probe(const std::filesystem::path& program,
                                                    std::chrono::milliseconds timeout) {
  platform::Command command{program, {"-version"}, {}, {}};
  auto process = platform::Process::spawn(command);
  if (!process) return std::nullopt;
  process->take_stdin();  // closed: the child reads nothing
  const auto out = process->take_stdout();
  const auto err = process->take_stderr();
  std::string error_text;
  const bool ended = drain(out.get(), err.get(), error_text, std::chrono::steady_clock::now() + timeout);
  if (!ended) {
    process->kill();
    (void)process->wait();
    return std::optional<std::string>();
  }
  const auto exit = process->wait();
  if (!exit || !exit->success()) return std::optional<std::string>();
  return java_version_from_banner(error_text);
}

// null when the host has neither cloud settings nor an avatar service, so a
// local-only host answers as before.
core::Task<Response> get_config(Context context) {
  if (!context->avatar_url) co_return Response::json(codec::write_compact(context->cloud));
  HostConfigResponse config;
  if (context->cloud) {
    config.url = context->cloud->url;
    config.anon_key = context->cloud->anon_key;
  }
  config.avatar_url = context->avatar_url;
  co_return Response::json(codec::write_compact(config));
}

// What a request whose client has gone answers (nobody reads it).
constexpr int kClientGone = 499;

std::string versions_wait_sentence(const core::OutsideBounds& bounds) {
  return "the Minecraft version service is slow to answer: the request waited " +
         core::http::duration_text(bounds.place_wait) + " behind earlier ones of its kind and was not sent";
}

core::Task<Response> check_java(Context context, Request& request) {
  auto query = read_query<JavaQuery>(request.query, {query_key("game_version", &JavaQuery::game_version)});
  if (!query) co_return query.response();
  auto programs = context->java_programs;
  auto version = co_await probe_java(std::move(programs), context->java_timeout);
  if (!query->game_version) {
    JavaCheckResponse check;
    check.available = version.has_value();
    check.version = std::move(version);
    co_return Response::json(codec::write_compact(check));
  }
  JavaNeedResponse need;
  need.available = version.has_value();
  need.version = std::move(version);
  // The version's document is a look-up of the versions kind: it waits for
  // a place of that kind's share, within the shares' bounds, and the wait
  // and the look-up end when the client leaves. A look-up that gets no place
  // in time tells nothing of the Java, as one that fails.
  const core::OutsideShares& shares = context->shares;
  auto place = co_await core::take_place(shares.lookups.of(core::LookupKind::versions), request.disconnected,
                                         shares.bounds.place_wait);
  if (!place && !place.waited_too_long) co_return Response::empty(kClientGone);
  std::optional<std::uint32_t> major;
  if (place) {
    const auto settings = server::download::for_dashboard_lookup(context->provisioning, shares.bounds);
    auto found = co_await server::download::required_java_major(settings, *query->game_version, request.disconnected);
    if (found) major = *found;
  }
  place.permit.reset();
  if (request.disconnected.stop_requested()) co_return Response::empty(kClientGone);
  if (major) {
    need.required_java_major = *major;
    if (context->runtimes) need.required_java_installed = co_await context->runtimes->is_installed(*major);
  }
  co_return Response::json(codec::write_compact(need));
}

core::Task<Response> check_port(Request& request) {
  auto query = read_query<PortQuery>(request.query, {query_key("port", &PortQuery::port, Presence::required)});
  if (!query) co_return query.response();
  PortCheckResponse check;
  check.port = query->port;
  check.available = tcp_port_available(query->port);
  co_return Response::json(codec::write_compact(check));
}

std::string local_ip_text(const SystemContext& context) {
  std::optional<std::string> found;
  if (context.local_ipv4) {
    found = context.local_ipv4();
  } else if (auto looked_up = platform::local_ipv4()) {
    found = std::move(looked_up).value();
  }
  return found.value_or(std::string(kFallbackLocalIp));
}

// Anyone may ask: a stranger's request waits for the look-up as its turn,
// so its connection may be closed meanwhile to make room.
core::Task<Response> get_network_info(Context context, std::shared_ptr<PublicAddressCache> public_address,
                                      Request& request) {
  NetworkInfoResponse info;
  info.local_ip = local_ip_text(*context);
  info.mdns_hostname = context->mdns_name ? context->mdns_name->get() : context->mdns_hostname;
  info.public_ipv4 = co_await public_address->get(&request.check_turn);
  co_return Response::json(codec::write_compact(info));
}

// The link carries the access key, so only a trusted request may see it.
core::Task<Response> get_device_link(Context context, Request& request) {
  if (!request.access.trusted || !context->access) co_return Response::empty(401);
  DeviceLinkResponse link;
  link.url = context->access->device_link(local_ip_text(*context), context->dashboard_port);
  co_return Response::json(codec::write_compact(link));
}

core::Task<Response> list_versions(Context context, Request& request) {
  auto query =
      read_query<SnapshotsQuery>(request.query, {query_key("snapshots", &SnapshotsQuery::snapshots)});
  if (!query) co_return query.response();
  // The create dialog asks each time it opens, and a closed dialog reads no
  // answer: the fetch waits for a place of its kind's share, and both the
  // wait and the fetch end when the client leaves. A dialog kept open on a
  // slow manifest service holds its place within the shares' bounds only.
  const core::OutsideShares& shares = context->shares;
  auto place = co_await core::take_place(shares.lookups.of(core::LookupKind::versions), request.disconnected,
                                         shares.bounds.place_wait);
  if (!place && place.waited_too_long) co_return Response::text(502, versions_wait_sentence(shares.bounds));
  if (!place) co_return Response::empty(kClientGone);
  const auto settings = server::download::for_dashboard_lookup(context->provisioning, shares.bounds);
  auto ids = co_await server::download::fetch_version_ids(settings, query->snapshots, request.disconnected);
  if (request.disconnected.stop_requested()) co_return Response::empty(kClientGone);
  if (!ids) co_return Response::text(502, ids.error().message);
  co_return Response::json(codec::write_compact(*ids));
}

}  // namespace

std::optional<std::string> java_version_from_banner(std::string_view standard_error) {
  if (standard_error.empty()) return std::nullopt;
  const std::string text = platform::utf8_lossy(standard_error);
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto open = line.find('"');
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = line.find('"', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(open + 1, close - open - 1));
}

core::Task<std::optional<std::string>> probe_java(std::vector<std::filesystem::path> programs,
                                                  std::chrono::milliseconds timeout) {
  auto work = [programs = std::move(programs), timeout]() -> std::optional<std::string> {
    for (const auto& program : programs) {
      if (auto outcome = run_probe(program, timeout)) return *outcome;
    }
    return std::nullopt;
  };
  co_return co_await core::spawn_blocking(work);
}

bool tcp_port_available(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code error;
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  if (acceptor.open(endpoint.protocol(), error); error) return false;
  if (acceptor.bind(endpoint, error); error) return false;
  if (acceptor.listen(asio::socket_base::max_listen_connections, error); error) return false;
  return true;
}

void add_system_routes(Router& api, std::shared_ptr<const SystemContext> context) {
  api.get("/config", [context](Request&) { return get_config(context); });
  api.get("/system/java", [context](Request& request) { return check_java(context, request); });
  api.get("/system/port", [](Request& request) { return check_port(request); });
  PublicAddressCache::LookUp look_up = context->public_ipv4;
  if (!look_up) {
    look_up = [services = context->provisioning.endpoints.public_ip]() { return server::upnp::public_ipv4(services); };
  }
  auto public_address = std::make_shared<PublicAddressCache>(std::move(look_up), context->public_ip_lifetime,
                                                             context->public_ip_failure_lifetime);
  api.get("/system/network", [context, public_address](Request& request) {
    return get_network_info(context, public_address, request);
  });
  api.get("/system/device-link", [context](Request& request) { return get_device_link(context, request); });
  api.get("/versions", [context](Request& request) { return list_versions(context, request); });
}

}  // namespace hq::web::routes
