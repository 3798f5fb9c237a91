#pragma once
// Who may use the API and the sockets.
//
// A request is trusted when it comes from this machine (a loopback address
// and a Host header naming a loopback host) or carries the host's access key
// (query parameter `key`, cookie `hollowquill_key` or header
// "x-hollowquill-key"). Without cloud settings the API and the sockets answer
// trusted requests only; with them every request needs a token of the cloud
// account that registered this host (a trusted request may register a new
// one). A few read routes stay open to everyone.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/rw_lock.hpp"
#include "core/semaphore.hpp"
#include "web/http.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hq::web {

inline constexpr std::string_view kKeyCookie = "hollowquill_key";
inline constexpr std::string_view kKeyHeader = "x-hollowquill-key";
inline constexpr std::string_view kKeyParameter = "key";

// The host's access key: 32 random bytes, base64url without padding, kept in
// the file `access-key` of the data folder (readable by its owner only).
class AccessKey {
 public:
  // Reads the key, or makes and stores a new one when the file is missing or
  // does not hold a key.
  static core::Result<AccessKey> load_or_create(const std::filesystem::path& data_dir);
  // A new random key (not stored).
  static AccessKey generate();

  explicit AccessKey(std::string value) : value_(std::move(value)) {}

  const std::string& value() const noexcept { return value_; }
  // Compares in constant time.
  bool matches(std::string_view candidate) const noexcept;

 private:
  std::string value_;
};

// Asks the cloud service's authentication service whose token this is.
class TokenVerifier {
 public:
  virtual ~TokenVerifier() = default;
  // The id of the user the token belongs to, or why it is not accepted
  // (refused, or the service could not be reached).
  virtual core::Task<core::Result<std::string>> verify(std::string token) = 0;
};

struct AccessOptions {
  // GET and HEAD of these paths need no check.
  std::vector<std::string> open_paths{"/api/config", "/api/system/network"};
  // Longest wait for the authentication service.
  std::chrono::milliseconds verify_timeout{10'000};
  // How long an accepted token is believed without asking again.
  std::chrono::milliseconds token_lifetime{60'000};
  // How long a token the service did not accept is refused without asking again.
  std::chrono::milliseconds refusal_lifetime{30'000};
  // Checks with the authentication service under way at once at most; more
  // wait their turn. One token is checked once at a time.
  std::size_t concurrent_checks = 8;
};

class AccessControl {
 public:
  // `verifier` is null when the host has no cloud settings. The account that
  // registered the host is kept in the file `cloud-owner` of `data_dir`.
  AccessControl(AccessKey key, std::filesystem::path data_dir, std::shared_ptr<TokenVerifier> verifier,
                AccessOptions options = {});

  const AccessKey& key() const noexcept { return key_; }
  bool cloud() const noexcept { return verifier_ != nullptr; }

  // From this machine, or carrying the key.
  bool trusted(const Request& request) const;

  // The check for a request to a route: fills request.access and says
  // whether the route may run (a refused request answers 401, empty).
  core::Task<bool> admit(Request& request);

  // For a GET or HEAD that carries the right key in its query: the answer
  // that stores the key in a cookie and sends the browser to the same
  // address without it. None for an upgrade, which is admitted by its key.
  std::optional<Response> key_redirect(const Request& request) const;

  // The cloud account a token belongs to, when the authentication service
  // accepts it (answers are believed for a while, as for requests).
  core::Task<std::optional<std::string>> account_of(const std::string& token) { return user_of(token); }

  // The cloud account that registered this host.
  std::optional<std::string> owner() const;
  // Makes `user_id` the registered account (for a trusted request only).
  core::Status register_owner(const std::string& user_id);

  // The dashboard address for another device: "http://<ip>:<port>/?key=<key>".
  std::string device_link(std::string_view local_ip, std::uint16_t port) const;

 private:
  core::Task<std::optional<std::string>> user_of(const std::string& token);
  // What is known of a token from earlier answers: the user, "" for a
  // refusal, none when the service must be asked.
  std::optional<std::string> remembered(const std::string& digest);
  core::Task<std::optional<std::string>> ask_service(const std::string& token);

  AccessKey key_;
  std::filesystem::path owner_file_;
  std::shared_ptr<TokenVerifier> verifier_;
  AccessOptions options_;

  mutable std::mutex mutex_;
  std::optional<std::string> owner_;
  struct Accepted {
    std::string user_id;
    std::chrono::steady_clock::time_point until;
  };
  std::map<std::string, Accepted, std::less<>> accepted_;  // by token digest
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> refused_;  // by token digest, until
  // The check of one token under way, which later askers of the same token wait for.
  std::map<std::string, std::shared_ptr<core::Mutex>, std::less<>> checking_;
  std::unique_ptr<core::Semaphore> checks_;
};

// The Host header names localhost, 127.0.0.1 or [::1] (any port).
bool is_loopback_host(std::string_view host);

// The request's own origin ("http://" and its Host), lower-case.
std::optional<std::string> own_origin(const Request& request);

// The request has an Origin header that is not its own origin.
bool has_foreign_origin(const Request& request);

}  // namespace hq::web
