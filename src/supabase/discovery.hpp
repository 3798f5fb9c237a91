#pragma once
// Making the dashboard findable: the discovery task advertises it on the
// local network by mDNS and keeps this host's row in the cloud host
// registry fresh with a heartbeat every 60 s while a device access token is
// held.

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/mdns.hpp"
#include "supabase/client.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace hq::supabase {

// The mDNS host name used by default, without its final dot.
inline constexpr std::string_view kMdnsHostName = "hollowquill.local";
inline constexpr std::string_view kMdnsServiceType = "_hollowquill._tcp";
inline constexpr std::string_view kMdnsInstanceName = "Hollowquill";

// The mDNS host name in use, shared by the discovery task (which learns the
// responder's new name after a conflict) and the routes that report it.
// Always without the final dot.
class AdvertisedHostName {
 public:
  std::string get() const {
    std::lock_guard lock(mutex_);
    return name_;
  }
  void set(std::string name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
  }

 private:
  mutable std::mutex mutex_;
  std::string name_{kMdnsHostName};
};

using Advertiser =
    std::function<core::Result<std::unique_ptr<platform::MdnsAdvertisement>>(const platform::MdnsService&)>;

struct DiscoveryOptions {
  std::string host_id;
  // None without cloud settings: the heartbeat then never sends.
  std::shared_ptr<const SupabaseClient> client;
  // The device access token stored by the host registration, if any.
  std::function<core::Task<std::optional<std::string>>()> access_token;
  std::shared_ptr<AdvertisedHostName> mdns_name = std::make_shared<AdvertisedHostName>();
  std::uint16_t port = 8080;
  std::function<core::Result<std::string>()> local_ipv4;
  Advertiser advertise;
  std::function<std::string()> computer_name;
  std::shared_ptr<core::Clock> clock = core::default_clock();
  core::Clock::Duration period = std::chrono::seconds(60);
};

// The options with the system's own look-ups, responder and clock.
DiscoveryOptions system_discovery_options();

// The body of the discovery task. Fails only when its start-up fails (no
// local IPv4 address); an mDNS responder that cannot be reached logs the
// warning "LAN/device discovery did not fully start" and the heartbeat runs
// all the same. Otherwise it runs until it is aborted, the advertisement
// staying live as long.
core::Task<core::Status> discovery_task(DiscoveryOptions options);

}  // namespace hq::supabase
