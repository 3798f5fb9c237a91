/*
 * Supplies do-little implementations of every manager service interface, plus two ways to assemble
 * them. placeholder_services builds a full set, and with_placeholders keeps each supplied service
 * and fills only the empty slots. The placeholders log at debug level and report success, nothing
 * or an error, so the server lifecycle runs with no real subsystem behind it. The combined
 * reachability service sends each kind of call to either an address service or a local-network
 * service, and a missing half becomes a placeholder.
 */
#include "server/manager/services.hpp"

#include "core/log.hpp"
#include "server/manager/manager_log.hpp"

namespace hq::server {
namespace {

// The version look-up always fails and ignores the stop token, so the start keeps the configured
// major. The runtime install always succeeds, and the launcher is the bare name "java", which is
// left to the PATH search.
class PlaceholderProvisioning final : public Provisioning {
 public:
  core::Task<core::Result<std::uint32_t>> required_java_major(std::string version, std::stop_token /*stop*/) override {
    manager_log().debug("no version manifest look-up here; the configured Java version is used", {{"version", version}});
    co_return core::Error("no version manifest service");
  }
  core::Task<core::Status> ensure_java_runtime(std::uint32_t major) override {
    manager_log().debug("no managed Java runtime here; java from PATH is used", {{"major", major}});
    co_return core::success();
  }
  std::filesystem::path resolve_java_binary(std::uint32_t /*major*/) override { return "java"; }
};

// Reports that nothing was installed; it never touches the journal or the stop token.
class PlaceholderModResolver final : public ModResolver {
 public:
  core::Task<std::vector<std::string>> install_missing_dependencies(ServerInstance server,
                                                                   backup::WorkJournal& /*journal*/,
                                                                   std::stop_token /*stop*/) override {
    manager_log().debug("no mod dependency resolution here", {{"server", server.id.to_string()}});
    co_return std::vector<std::string>{};
  }
};

// local_ipv4 is its only failing call. The run-scoped calls and the direct check are not
// overridden, so the base defaults apply: run calls forward to the plain ones, and the direct
// check gives an empty DirectCheck.
class PlaceholderReachability final : public Reachability {
 public:
  core::Result<std::string> local_ipv4() override { return core::Error("no local IPv4 look-up"); }
  core::Task<void> start_lan_broadcast(ServerInstance server) override {
    manager_log().debug("no LAN announcements here", {{"server", server.id.to_string()}});
    co_return;
  }
  core::Task<void> stop_lan_broadcast(ServerId /*id*/) override { co_return; }
  core::Task<core::Status> add_firewall_rule(std::string protocol, ServerId id, std::uint16_t port) override {
    manager_log().debug("no firewall rules here", {{"server", id.to_string()}, {"protocol", protocol}, {"port", port}});
    co_return core::success();
  }
  core::Task<void> remove_firewall_rule(ServerId /*id*/, std::string /*protocol*/, std::uint16_t /*port*/) override {
    co_return;
  }
  core::Task<void> unmap_port(ServerId /*id*/, std::uint16_t /*port*/, bool /*udp*/) override { co_return; }
  core::Task<std::optional<NetworkStatus>> refresh_network_status(ServerInstance /*server*/) override {
    co_return std::nullopt;
  }
};

// notify_crash and notify_player_count are not overridden, so the base class's empty versions
// apply.
class PlaceholderNotices final : public Notices {
 public:
  void notify_online(std::string /*webhook*/, std::string server_name, std::string /*host*/,
                     std::uint16_t /*port*/) override {
    manager_log().debug("no Discord notices here (online)", {{"server", server_name}});
  }
  void notify_offline(std::string /*webhook*/, std::string server_name) override {
    manager_log().debug("no Discord notices here (offline)", {{"server", server_name}});
  }
};

// Only logs a warning with the exit code, or "none" after a signal; the signal is not logged, and
// no backup, event or notice is made.
class PlaceholderCrashHandler final : public CrashHandler {
 public:
  core::Task<void> handle_crash(ServerManager& /*manager*/, ServerInstance snapshot, std::optional<int> exit_code,
                                std::optional<int> /*signal*/) override {
    manager_log().warn("server process ended without a stop request",
                  {{"server", snapshot.id.to_string()},
                   {"exit_code", exit_code ? std::to_string(*exit_code) : std::string("none")}});
    manager_log().debug("no crash diagnosis here");
    co_return;
  }
};

class PlaceholderCrashExplainer final : public CrashExplainer {
 public:
  core::Task<std::optional<std::string>> explain(std::string /*excerpt*/, std::string /*cause*/) override {
    co_return std::nullopt;
  }
};

// Overrides every call, including the run-scoped and direct-check ones. The address service's own
// versions of these therefore receive the run numbers, instead of the base class's forwarding to
// the plain calls.
class CombinedReachability final : public Reachability {
 public:
  // The local address, port unmapping, status passes, direct checks, mapping-call endings and
  // unmap-all go to addresses_. LAN announcements and firewall rules go to local_network_.
  CombinedReachability(std::shared_ptr<Reachability> addresses, std::shared_ptr<Reachability> local_network)
      : addresses_(std::move(addresses)), local_network_(std::move(local_network)) {}

  core::Result<std::string> local_ipv4() override { return addresses_->local_ipv4(); }
  core::Task<void> start_lan_broadcast(ServerInstance server) override {
    co_await local_network_->start_lan_broadcast(std::move(server));
  }
  core::Task<void> stop_lan_broadcast(ServerId id) override { co_await local_network_->stop_lan_broadcast(id); }
  core::Task<core::Status> add_firewall_rule(std::string protocol, ServerId id, std::uint16_t port) override {
    co_return co_await local_network_->add_firewall_rule(std::move(protocol), id, port);
  }
  core::Task<void> remove_firewall_rule(ServerId id, std::string protocol, std::uint16_t port) override {
    co_await local_network_->remove_firewall_rule(id, std::move(protocol), port);
  }
  core::Task<void> unmap_port(ServerId id, std::uint16_t port, bool udp) override {
    co_await addresses_->unmap_port(id, port, udp);
  }
  core::Task<std::optional<NetworkStatus>> refresh_network_status(ServerInstance server) override {
    co_return co_await addresses_->refresh_network_status(std::move(server));
  }
  core::Task<DirectCheck> check_direct_connect(ServerInstance server) override {
    co_return co_await addresses_->check_direct_connect(std::move(server));
  }
  core::Task<void> unmap_run_port(ServerId id, std::uint64_t run, std::uint16_t port, bool udp) override {
    co_await addresses_->unmap_run_port(id, run, port, udp);
  }
  core::Task<std::optional<NetworkStatus>> refresh_run_network_status(ServerInstance server,
                                                                      std::uint64_t run) override {
    co_return co_await addresses_->refresh_run_network_status(std::move(server), run);
  }
  core::Task<DirectCheck> check_run_direct_connect(ServerInstance server, std::uint64_t run) override {
    co_return co_await addresses_->check_run_direct_connect(std::move(server), run);
  }
  void end_mapping_calls(ServerId id, std::uint64_t run) override { addresses_->end_mapping_calls(id, run); }
  core::Task<void> unmap_all_ports() override { co_await addresses_->unmap_all_ports(); }

 private:
  std::shared_ptr<Reachability> addresses_;
  std::shared_ptr<Reachability> local_network_;
};

}  // namespace

std::shared_ptr<Reachability> combined_reachability(std::shared_ptr<Reachability> addresses,
                                                    std::shared_ptr<Reachability> local_network) {
  // Both halves are dereferenced on every call, so neither may stay null; an empty argument
  // becomes its own placeholder instance.
  if (!addresses) addresses = std::make_shared<PlaceholderReachability>();
  if (!local_network) local_network = std::make_shared<PlaceholderReachability>();
  return std::make_shared<CombinedReachability>(std::move(addresses), std::move(local_network));
}

// Each call builds fresh instances in ManagerServices field order, so two placeholder sets share
// no objects.
ManagerServices placeholder_services() {
  return ManagerServices{std::make_shared<PlaceholderProvisioning>(), std::make_shared<PlaceholderModResolver>(),
                         std::make_shared<PlaceholderReachability>(), std::make_shared<PlaceholderNotices>(),
                         std::make_shared<PlaceholderCrashHandler>(), std::make_shared<PlaceholderCrashExplainer>()};
}

ManagerServices with_placeholders(ManagerServices services) {
  // A full placeholder set is built even when every slot is already filled; the unused entries are
  // released when fallback goes out of scope.
  ManagerServices fallback = placeholder_services();
  if (!services.provisioning) services.provisioning = fallback.provisioning;
  if (!services.mod_resolver) services.mod_resolver = fallback.mod_resolver;
  if (!services.reachability) services.reachability = fallback.reachability;
  if (!services.notices) services.notices = fallback.notices;
  if (!services.crash_handler) services.crash_handler = fallback.crash_handler;
  if (!services.crash_explainer) services.crash_explainer = fallback.crash_explainer;
  return services;
}

}  // namespace hq::server
