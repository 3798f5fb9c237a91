#pragma once
// The cloud host registry (a Supabase project) reached through its REST
// interface: the one call this host makes, the upsert of its own row.

#include "core/clock.hpp"
#include "core/http/client.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "supabase/host_row.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace hq::supabase {

// Why a cloud address is refused, or nothing when it may be used: only https,
// or plain http to this machine (localhost, 127.0.0.0/8, [::1]) for tests.
std::optional<std::string> cloud_address_refusal(std::string_view url);

// Text from an outside service made fit for one log field: control
// characters escaped, at most 200 characters kept (never half a UTF-8 letter).
std::string log_safe(std::string_view text);

struct ClientOptions {
  // Limit on each request, waiting for the answer included.
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  std::shared_ptr<core::Clock> clock = core::default_clock();
};

class SupabaseClient {
 public:
  // `url` must pass cloud_address_refusal().
  SupabaseClient(std::string url, std::string anon_key, ClientOptions options = {});

  // POST <url>/rest/v1/hosts with the project key, the bearer token and the
  // row, `last_seen` set to now. A status from 200 to 299 is success; any
  // other fails with "supabase upsert_host failed (<status> <reason>): <body>";
  // no answer fails with the HTTP client's sentence.
  core::Task<core::Status> upsert_host(std::string access_token, HostRow row) const;

  const std::string& url() const noexcept { return url_; }

 private:
  std::string url_;
  std::string anon_key_;
  std::shared_ptr<core::Clock> clock_;
  core::http::Client http_;
};

}  // namespace hq::supabase
