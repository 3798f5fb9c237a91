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

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/rw_lock.hpp"
#include "core/semaphore.hpp"
#include "web/http.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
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

// What the authentication service said of a token.
struct TokenVerdict {
  enum class Kind {
    accepted,     // the token belongs to `user_id`
    refused,      // the service answered 401 or 403: the token is no good
    unavailable,  // no usable answer (time-out, no connection, 5xx, 429, a redirect, ...)
  };
  Kind kind = Kind::unavailable;
  std::string user_id;  // when accepted
  std::string reason;   // otherwise, for the log

  static TokenVerdict accept(std::string user_id) { return {Kind::accepted, std::move(user_id), {}}; }
  static TokenVerdict refuse(std::string reason) { return {Kind::refused, {}, std::move(reason)}; }
  static TokenVerdict fail(std::string reason) { return {Kind::unavailable, {}, std::move(reason)}; }
};

// Asks the cloud service's authentication service whose token this is.
class TokenVerifier {
 public:
  virtual ~TokenVerifier() = default;
  virtual core::Task<TokenVerdict> verify(std::string token) = 0;
};

// Checks of tokens come in two lanes that never wait for each other's places:
//
// - the own lane: checks for trusted requests that no page of another
//   origin sent, and of tokens once accepted for the registered account
//   (also the background re-checks below);
// - the untrusted lane: every other check, bounded per address (an IPv6
//   address counts by its /64) to `checks_in_flight_per_address` at once and
//   `checks_per_minute_per_address` a minute, and in all to
//   `concurrent_checks` at once. A check beyond the bounds of its address is
//   refused at once, without asking the service.
//
// A refusal is remembered only when the service answered 401 or 403; any
// other failure refuses that one request.
//
// A token of the registered account is believed for `token_lifetime` after
// the service accepted it. Used within `recheck_before_end` of that end (or
// after it), it is checked again in the background, and the request passes.
// Until a re-check accepts it again, the token stays accepted for at most one
// more lifetime, or, when its payload carries an expiry (`exp`, read without
// a signature check: the service accepted these very bytes), until that
// expiry by the clock's UTC time and at most 24 hours after its last
// acceptance, so a sign-in service that cannot answer does not lock the
// owner out. A re-check that gives no answer is tried again after
// `recheck_before_end`, and one answered 401 or 403 drops the token at once.
// Tokens of other accounts are never believed past one lifetime.
//
// The owner's tokens held so are kept for a restart in the file
// `cloud-owner-tokens` beside `cloud-owner` (readable by its owner only):
// for each the SHA-256 of the token (never the token), the account, the UTC
// time of its last acceptance and its expiry; the newest `kOwnersTokensKept`.
// After a restart such a token passes only once the service, asked for it,
// gave no answer, and then by the same rule: up to its expiry, at most 24
// hours after its last acceptance (a time stamp in the future counts as
// now). A 401 or 403 drops it from the file too. A snapshot is taken under
// the lock whenever the kept tokens change and written on the blocking pool
// by one writer at a time (changes made meanwhile go into its next write),
// through a temporary file of its own and a rename.
struct AccessOptions {
  // GET and HEAD of these paths need no check.
  std::vector<std::string> open_paths{"/api/config", "/api/system/network"};
  // Longest wait for the authentication service.
  std::chrono::milliseconds verify_timeout{10'000};
  // How long an accepted token is believed without asking again.
  std::chrono::milliseconds token_lifetime{60'000};
  // How long before the end of that a token of the account in use is checked again.
  std::chrono::milliseconds recheck_before_end{10'000};
  // How long a token the service refused (401, 403) is refused without asking again.
  std::chrono::milliseconds refusal_lifetime{30'000};
  // The untrusted lane's bounds (see above).
  std::size_t checks_in_flight_per_address = 2;
  std::size_t checks_per_minute_per_address = 30;
  std::size_t concurrent_checks = 8;
  // Checks of the own lane under way at once at most; more wait their turn.
  std::size_t own_concurrent_checks = 8;
  // The time of lifetimes and bounds (the wait for the service is real time).
  std::shared_ptr<core::Clock> clock = core::default_clock();
};

// The most tokens of the registered account remembered (and kept for a restart).
inline constexpr std::size_t kOwnersTokensKept = 32;

class AccessControl : public std::enable_shared_from_this<AccessControl> {
 public:
  // `verifier` is null when the host has no cloud settings. The account that
  // registered the host is kept in the file `cloud-owner` of `data_dir`.
  // Background re-checks, and the writes of the tokens kept for a restart,
  // run only for an AccessControl owned by a shared_ptr.
  AccessControl(AccessKey key, std::filesystem::path data_dir, std::shared_ptr<TokenVerifier> verifier,
                AccessOptions options = {});

  const AccessKey& key() const noexcept { return key_; }
  bool cloud() const noexcept { return verifier_ != nullptr; }

  // From this machine, or carrying the key.
  bool trusted(const Request& request) const;
  // Carrying the key (header, cookie or query), from wherever it comes.
  bool carries_key(const Request& request) const;

  // The check for a request to a route: fills request.access and says
  // whether the route may run (a refused request answers 401, empty).
  core::Task<bool> admit(Request& request);

  // For a GET or HEAD that carries the right key in its query: the answer
  // that stores the key in a cookie and sends the browser to the same
  // address without it. None for an upgrade, which is admitted by its key.
  std::optional<Response> key_redirect(const Request& request) const;

  // The cloud account a token belongs to, when the authentication service
  // accepts it (answers are believed for a while, as for requests). For a
  // request that admit() let in: checked in the own lane.
  core::Task<std::optional<std::string>> account_of(const std::string& token);

  // Background re-checks under way.
  std::size_t rechecks_under_way() const;

  // The cloud account that registered this host.
  std::optional<std::string> owner() const;
  // Makes `user_id` the registered account (for a trusted request only); its
  // tokens accepted so far are the owner's, and are kept for a restart before
  // it returns.
  core::Status register_owner(const std::string& user_id);

  // The dashboard address for another device: "http://<ip>:<port>/?key=<key>".
  std::string device_link(std::string_view local_ip, std::uint16_t port) const;

 private:
  enum class Lane { own, untrusted };
  // What is known of a token from earlier answers.
  struct Recall {
    enum class State { accepted, refused, unknown } state = State::unknown;
    std::string user_id;
    bool owners_token = false;  // once accepted for the registered account
    bool recheck_due = false;   // a background re-check is to start now
  };
  class PeerSlot;

  // `turn` (null for a check without a request) is told when the check
  // waits its turn, and ends it when the connection is closed meanwhile.
  core::Task<std::optional<std::string>> user_of(const std::string& token, Lane lane, const std::string& peer,
                                                 const Request::CheckTurn* turn);
  // Under mutex_.
  Recall recall_locked(const std::string& digest, std::chrono::steady_clock::time_point now);
  // What is known, starting a background re-check when one is due.
  Recall recall(const std::string& token, const std::string& digest, const core::Executor& executor);
  core::Task<std::optional<std::string>> check(const std::string& token, const std::string& digest, Lane lane,
                                               const std::string& peer, const Request::CheckTurn* turn);
  void record(const std::string& token, const std::string& digest, const TokenVerdict& verdict, bool recheck,
              const core::Executor& executor);
  // For a token the service gave no answer for: the account of a token kept
  // from before the restart, when the rule still believes it (it is then
  // remembered as it was before).
  std::optional<std::string> believe_kept(const std::string& token, const std::string& digest);
  void note_owners_token_locked(const std::string& digest);
  bool peer_has_room(const std::string& peer);
  // Counts a check of `peer` (given back by a PeerSlot); false beyond its bounds.
  bool reserve_peer(const std::string& peer);
  void release_peer(const std::string& peer);
  core::Task<TokenVerdict> ask_service(const std::string& token);
  static core::Task<void> recheck(std::shared_ptr<AccessControl> self, std::string token, std::string digest);

  AccessKey key_;
  std::filesystem::path owner_file_;
  std::filesystem::path tokens_file_;
  std::shared_ptr<TokenVerifier> verifier_;
  AccessOptions options_;

  using TimePoint = std::chrono::steady_clock::time_point;
  mutable std::mutex mutex_;
  std::optional<std::string> owner_;
  struct Accepted {
    std::string user_id;
    TimePoint checked;        // when the service last accepted it
    std::optional<core::Clock::UtcTime> expires;  // the token's own expiry, when it carries one
    core::Clock::UtcTime accepted_at{};  // `checked` by the UTC clock
    bool restored = false;    // accepted before the restart: believed only up to its expiry
    bool rechecking = false;  // a background re-check is under way
    TimePoint next_recheck{};  // no background re-check before this
  };
  // An owner's token as the file keeps it for a restart.
  struct Kept {
    std::string digest;
    std::string user_id;
    core::Clock::UtcTime accepted_at;
    core::Clock::UtcTime expires;
  };
  // Under mutex_: an owner's token believed past its lifetimes, up to its
  // own expiry.
  bool held_to_expiry_locked(const Accepted& entry, TimePoint now) const;
  // Reads the tokens kept for a restart (at construction).
  void restore_kept_tokens();
  // Under mutex_: the owner's tokens to keep for a restart, newest first.
  std::vector<Kept> kept_tokens_locked() const;
  // Under mutex_: the kept tokens changed; a write follows on the blocking pool.
  void keep_tokens_soon_locked(const core::Executor& executor);
  // The writer: writes snapshots until none is wanted any more.
  void write_kept_tokens();
  std::map<std::string, Accepted, std::less<>> accepted_;  // by token digest
  // Kept from before the restart and not seen since, by token digest.
  std::map<std::string, Kept, std::less<>> restored_;
  bool writing_tokens_ = false;      // the writer is under way
  bool tokens_write_wanted_ = false;  // a change it has not written yet
  std::map<std::string, TimePoint, std::less<>> refused_;  // by token digest, until
  std::deque<std::string> owners_tokens_;  // digests once accepted for the registered account, newest last
  // The check of one token in one lane under way, which later askers wait for.
  std::map<std::string, std::shared_ptr<core::Mutex>, std::less<>> checking_;
  struct Peer {
    std::size_t in_flight = 0;
    std::deque<TimePoint> started;  // within the last minute
  };
  std::map<std::string, Peer, std::less<>> peers_;  // by peer_group()
  std::size_t prune_peers_at_ = 64;
  std::size_t rechecks_ = 0;
  std::unique_ptr<core::Semaphore> checks_;
  std::unique_ptr<core::Semaphore> own_checks_;
};

// The expiry (`exp`, seconds since 1970 UTC) in the payload of a JSON Web
// Token, read without checking its signature; none when the token is not of
// that form or its payload has no numeric `exp`.
std::optional<core::Clock::UtcTime> token_expiry(std::string_view token);

// What the untrusted lane's bounds count a client address as: an IPv4
// address (also mapped into IPv6) as itself, an IPv6 address by its /64
// ("2001:db8:1:2::/64").
std::string peer_group(std::string_view address);

// The Host header names localhost, 127.0.0.1 or [::1] (any port).
bool is_loopback_host(std::string_view host);

// The request's own origin ("http://" and its Host), lower-case.
std::optional<std::string> own_origin(const Request& request);

// The request has an Origin header that is not its own origin.
bool has_foreign_origin(const Request& request);

// The request was sent by a page of another origin: a foreign Origin;
// without Origin, "Sec-Fetch-Site: cross-site"; without either, a Referer
// of another origin. Requests without any of the three are
// not (command-line clients).
bool from_another_origin(const Request& request);

}  // namespace hq::web
