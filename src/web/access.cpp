/*
 * Decides which web requests are let in and on whose behalf. A request is trusted when it comes
 * over loopback naming a loopback host, or when it carries this host's access key in a header,
 * cookie or query. With a token verifier set, a bearer token is also required, and its verdict is
 * remembered by SHA-256 digest in maps guarded by `mutex_`. Concurrent checks of one token share a
 * per-digest gate. Per-lane semaphores and per-address counts bound the checks. The owner's tokens
 * may be believed past their lifetime while being re-checked in the background. They are also
 * written to a private file so they survive a restart, with every file replaced through a synced
 * temporary and a rename.
 */
#include "web/access.hpp"

#include "core/log.hpp"
#include "core/task_handle.hpp"
#include "web/check_turn.hpp"
#include "web/url.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace hq::web {

namespace {

namespace fs = std::filesystem;

// 32 random bytes are 256 bits, which base64url writes in 43 digits (42 full digits plus one
// padded with zeros), hence kKeyLength.
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kKeyLength = 43;  // base64url of 32 bytes, unpadded
constexpr std::size_t kDigestLength = 43;  // base64url of a SHA-256, unpadded
constexpr std::string_view kKeyFile = "access-key";
constexpr std::string_view kOwnerFile = "cloud-owner";
constexpr std::string_view kTokensFile = "cloud-owner-tokens";
// The tokens file is a few KiB; a larger one is none of ours.
constexpr std::size_t kLargestTokensFile = std::size_t{1} << 20;
// A later expiry counts as 2200 (the longest belief ends far sooner), so that
// the clock cannot overflow.
constexpr std::int64_t kYear2200 = 7'258'118'400;  // seconds since 1970

// Shifts each byte into `buffer` and emits a digit for every 6 bits gathered; older bits fall off
// the top unused. A tail of 2 or 4 bits is padded with zeros on the right, and no '=' is added.
// For example, the single byte 0xFF gives 63 ('_') and then 0b110000 ('w'), so "_w".
std::string base64url(const unsigned char* data, std::size_t size) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    buffer = (buffer << 8) | data[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(buffer >> bits) & 0x3F];
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 0x3F];
  return out;
}

// The six bits a base64url digit stands for; none for another character.
std::optional<std::uint32_t> base64url_digit(char c) {
  // Digits map in alphabet order: 'A'..'Z' to 0..25, 'a'..'z' to 26..51, '0'..'9' to 52..61, then
  // '-' to 62 and '_' to 63.
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0' + 52);
  if (c == '-') return 62;
  if (c == '_') return 63;
  return std::nullopt;
}

// The bytes of base64url text (padding allowed); none for any other text.
std::optional<std::string> from_base64url(std::string_view text) {
  while (text.ends_with('=')) text.remove_suffix(1);
  // A lone trailing digit carries only 6 bits, less than a byte, so no byte string encodes to such
  // a length. Bits left over after the last whole byte are dropped without being checked.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const auto value = base64url_digit(c);
    if (!value) return std::nullopt;
    buffer = (buffer << 6) | *value;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

// Has the shape token_digest produces: 43 base64url characters.
bool is_digest_text(std::string_view text) {
  return text.size() == kDigestLength && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
         });
}

// Same character test as is_digest_text; a key and a digest both have 43 characters.
bool looks_like_key(std::string_view text) {
  return text.size() == kKeyLength && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
         });
}

// Text made only of spaces, tabs and line breaks becomes empty.
std::string trim(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Reads the whole file, with no bound on its size, and trims it. Nothing is given back only when
// it cannot be opened.
std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return trim(text.str());
}

// Writes `text` whole to `fd`.
bool write_all(int fd, std::string_view text) {
  // An interrupted write is retried. A write that moves no bytes counts as a failure, so the loop
  // cannot spin.
  std::size_t written = 0;
  while (written < text.size()) {
    const auto n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// Where write_private_file writes before its rename: `file` followed by
// ".tmp-" and six characters of mkstemp's.
bool is_temporary_of(std::string_view name, std::string_view file) {
  // For example, with `file` "access-key", the name "access-key.tmp-a1B2c3" matches, but
  // "access-key.tmp" and "access-key.tmp-a1B2c3x" do not.
  constexpr std::string_view kMark = ".tmp-";
  if (name.size() != file.size() + kMark.size() + 6 || !name.starts_with(file) ||
      name.substr(file.size(), kMark.size()) != kMark) {
    return false;
  }
  const auto random = name.substr(file.size() + kMark.size());
  return std::all_of(random.begin(), random.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Writes `text` to `path` through a temporary file of a name of its own beside
// it, readable by its owner only from the start and synced before the rename;
// the folder is synced after it, so the file is whole and on disk.
core::Status write_private_file(const fs::path& path, std::string_view text) {
  // A missing data folder is created first, so the first start of a fresh install can write its
  // files.
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return core::Error("could not create the data folder " + path.parent_path().string() + ": " + ec.message());
  std::string temporary = path.string() + ".tmp-XXXXXX";
  // mkostemp replaces the six X's in `temporary` in place, which is why its buffer is passed and
  // the name is reused below.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return core::Error("could not write " + path.string() + ": " + std::generic_category().message(errno));
  const bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
  // errno is taken before close(), which may overwrite it.
  const int write_error = errno;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    // When the writes succeeded, the failure was the rename's, so errno is read afresh. Either way
    // the temporary is removed so no partial file is left.
    const std::string reason = std::generic_category().message(ok ? errno : write_error);
    ::unlink(temporary.c_str());
    return core::Error("could not write " + path.string() + ": " + reason);
  }
  // Syncing the folder makes the rename itself durable. A folder that cannot be opened or synced
  // does not fail the write, since the file's contents are already synced.
  const int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return core::success();
}

// Removes what a write of one of the access files left when it was cut short:
// a temporary of write_private_file's, or "<file>.tmp", where earlier versions
// wrote the key and the owner before their rename.
void remove_cut_writes(const fs::path& data_dir) {
  // An error listing the folder ends the sweep quietly. The tokens file has no ".tmp" form, so
  // only the key and owner files are matched that way.
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const std::string_view file : {kKeyFile, kOwnerFile, kTokensFile}) {
      if (is_temporary_of(name, file) || (file != kTokensFile && name == std::string(file) + ".tmp")) {
        ::unlink(it->path().c_str());
      }
    }
  }
}

// Truncates toward zero to whole seconds, as the tokens file stores them.
std::int64_t unix_seconds(core::Clock::UtcTime time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

core::Clock::UtcTime from_unix_seconds(std::int64_t seconds) {
  return core::Clock::UtcTime(std::chrono::duration_cast<core::Clock::UtcTime::duration>(std::chrono::seconds(seconds)));
}

// SHA-256 gives 32 bytes, which base64url writes as 43 characters, matching kDigestLength. Only
// this digest, never the token, keys the maps and the tokens file.
std::string token_digest(std::string_view token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(token.data(), token.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return base64url(digest.data(), length);
}

// The value after "Bearer " of the authorization header; nothing when the
// header is absent; the empty text when it is present but not a bearer token.
std::optional<std::string> bearer_token(const Request& request) {
  // The "Bearer " prefix is matched without regard to case. A header of exactly "Bearer " with
  // nothing after it gives the empty text, which admit refuses.
  const auto header = request.headers.find("authorization");
  if (!header) return std::nullopt;
  if (header->size() <= 7 || !iequals(header->substr(0, 7), "Bearer ")) return std::string{};
  return std::string(header->substr(7));
}

// Looks through every Cookie header and every `name=value` pair in each. The first pair whose name
// matches exactly wins. Only leading spaces are removed, and the value is taken as it stands.
std::optional<std::string> cookie_value(const Request& request, std::string_view name) {
  for (const auto& field : request.headers.fields()) {
    if (!iequals(field.name, "cookie")) continue;
    std::string_view rest = field.value;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      const auto eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

// Only GET and HEAD of a path listed exactly in `open_paths` skip every check.
bool is_open_read(const Request& request, const std::vector<std::string>& open_paths) {
  if (request.method != Method::get && request.method != Method::head) return false;
  return std::find(open_paths.begin(), open_paths.end(), request.path) != open_paths.end();
}

// Lowers ASCII letters byte by byte, enough for host names and origins.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "host:80" and "host" are the same origin over plain HTTP.
std::string without_default_port(std::string text) {
  if (text.ends_with(":80")) text.resize(text.size() - 3);
  return text;
}

}  // namespace

// ---- AccessKey --------------------------------------------------------------

AccessKey AccessKey::generate() {
  // A failing random source throws instead of yielding a key that could be guessed.
  std::array<unsigned char, kKeyBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("the system's random number source failed");
  }
  return AccessKey(base64url(bytes.data(), bytes.size()));
}

// A file that is missing, unreadable, or not 43 key characters after trimming is replaced by a
// freshly generated key. Any holder of the old key then loses access.
core::Result<AccessKey> AccessKey::load_or_create(const fs::path& data_dir) {
  const fs::path path = data_dir / kKeyFile;
  if (auto text = read_small_file(path); text && looks_like_key(*text)) {
    // Keep the key private even when something widened the file's rights.
    struct stat info {};
    // A failure to stat or to narrow the rights is ignored; the key is still used.
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & 077) != 0) ::chmod(path.c_str(), 0600);
    return AccessKey(std::move(*text));
  }
  AccessKey key = generate();
  if (auto written = write_private_file(path, key.value() + "\n"); !written) return std::move(written).error();
  return key;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ. Only a length mismatch returns
// early. An empty key matches nothing, not even an empty candidate.
bool AccessKey::matches(std::string_view candidate) const noexcept {
  if (candidate.size() != value_.size() || value_.empty()) return false;
  return CRYPTO_memcmp(candidate.data(), value_.data(), value_.size()) == 0;
}

// ---- origins and hosts ------------------------------------------------------

bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  if (name.starts_with('[')) {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !std::all_of(rest.begin() + 1, rest.end(), ::isdigit))) return false;
    return name.substr(0, close + 1) == "[::1]";
  }
  if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = name.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), ::isdigit)) return false;
    name = name.substr(0, colon);
  }
  return iequals(name, "localhost") || name == "127.0.0.1";
}

std::optional<std::string> own_origin(const Request& request) {
  const auto host = request.headers.find("host");
  if (!host || host->empty()) return std::nullopt;
  return without_default_port("http://" + lower(*host));
}

// No Origin header counts as the same origin. An Origin with no Host to compare it to counts as
// foreign.
bool has_foreign_origin(const Request& request) {
  const auto origin = request.headers.find("origin");
  if (!origin) return false;
  const auto own = own_origin(request);
  return !own || without_default_port(lower(*origin)) != *own;
}

// Uses the first signal present. Origin decides when sent. Otherwise Sec-Fetch-Site counts only
// "cross-site" as foreign, so "same-site" and "none" pass. Otherwise the Referer's scheme and
// authority are compared with the request's own origin. A request with none of the three is taken
// as its own.
bool from_another_origin(const Request& request) {
  if (request.headers.contains("origin")) return has_foreign_origin(request);
  if (const auto site = request.headers.find("sec-fetch-site")) {
    return iequals(trim(std::string(*site)), "cross-site");
  }
  const auto referer = request.headers.find("referer");
  if (!referer) return false;
  const auto own = own_origin(request);
  const auto scheme_end = referer->find("://");
  // A Referer that cannot be split into scheme and authority, or a request without Host, is
  // treated as coming from elsewhere.
  if (!own || scheme_end == std::string_view::npos) return true;
  const auto origin_end = referer->find_first_of("/?#", scheme_end + 3);
  return without_default_port(lower(referer->substr(0, origin_end))) != *own;
}

// Groups addresses so that limits hold per network. IPv4 is kept whole, and an IPv4-mapped IPv6
// address is shown as its IPv4 form. Other IPv6 addresses share their /64: "2001:db8::1234"
// becomes "2001:db8::/64". Text that does not parse is its own group.
std::string peer_group(std::string_view address) {
  boost::system::error_code error;
  const auto parsed = boost::asio::ip::make_address(std::string(address), error);
  if (error) return std::string(address);
  if (!parsed.is_v6()) return parsed.to_string();
  const auto v6 = parsed.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

// Reads the "exp" claim of a three-part dotted token by decoding its middle part as base64url
// JSON. The claims are only read here, not checked. Anything not of that shape, and a negative or
// NaN "exp" (the `!(seconds >= 0)` test catches NaN), gives none. Fractions of a second are
// dropped, and values past kYear2200 are lowered to it.
std::optional<core::Clock::UtcTime> token_expiry(std::string_view token) {
  const auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  const auto second_dot = token.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos || token.find('.', second_dot + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const auto payload = from_base64url(token.substr(first_dot + 1, second_dot - first_dot - 1));
  if (!payload) return std::nullopt;
  boost::system::error_code error;
  const boost::json::value claims = boost::json::parse(*payload, error);
  if (error || !claims.is_object()) return std::nullopt;
  const auto* exp = claims.as_object().if_contains("exp");
  if (exp == nullptr || !exp->is_number()) return std::nullopt;
  double seconds = exp->to_number<double>(error);
  if (error || !(seconds >= 0)) return std::nullopt;
  seconds = std::min(seconds, static_cast<double>(kYear2200));
  return core::Clock::UtcTime(std::chrono::duration_cast<core::Clock::UtcTime::duration>(
      std::chrono::seconds(static_cast<std::int64_t>(seconds))));
}

// ---- AccessControl ----------------------------------------------------------

namespace {

// Width of the sliding window for the per-address count of started checks.
constexpr auto kMinute = std::chrono::minutes(1);
// The longest an owner's token is believed after the service last accepted
// it, whatever expiry it carries.
constexpr auto kLongestBelief = std::chrono::hours(24);

}  // namespace

// One place of an address's checks in flight, given back when it goes.
class AccessControl::PeerSlot {
 public:
  // Holds one of reserve_peer's in-flight counts for `peer`. Moving clears the source's owner, so
  // exactly one destructor calls release_peer.
  PeerSlot(AccessControl* owner, std::string peer) : owner_(owner), peer_(std::move(peer)) {}
  PeerSlot(PeerSlot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), peer_(std::move(other.peer_)) {}
  PeerSlot& operator=(PeerSlot&&) = delete;
  PeerSlot(const PeerSlot&) = delete;
  PeerSlot& operator=(const PeerSlot&) = delete;
  ~PeerSlot() {
    if (owner_ != nullptr) owner_->release_peer(peer_);
  }

 private:
  AccessControl* owner_;
  std::string peer_;
};

// A concurrency option of zero still gives each semaphore one place, so checks can never be
// starved entirely.
AccessControl::AccessControl(AccessKey key, fs::path data_dir, std::shared_ptr<TokenVerifier> verifier,
                             AccessOptions options)
    : key_(std::move(key)),
      owner_file_(data_dir / kOwnerFile),
      tokens_file_(data_dir / kTokensFile),
      verifier_(std::move(verifier)),
      options_(std::move(options)),
      checks_(std::make_unique<core::Semaphore>(std::max<std::size_t>(1, options_.concurrent_checks))),
      own_checks_(std::make_unique<core::Semaphore>(std::max<std::size_t>(1, options_.own_concurrent_checks))) {
  if (!options_.clock) options_.clock = core::default_clock();
  // Leftover temporaries are swept before any file is read, so a cut-short write cannot be
  // mistaken for data.
  remove_cut_writes(data_dir);
  // An owner file that is missing or empty after trimming leaves the host without an owner.
  if (auto text = read_small_file(owner_file_); text && !text->empty()) owner_ = std::move(*text);
  // Kept tokens only matter when a verifier exists, so the file is not read otherwise.
  if (verifier_) restore_kept_tokens();
}

// Both the connection and the Host header must be loopback. A loopback connection naming another
// host gets no trust from that alone and must carry the key.
bool AccessControl::trusted(const Request& request) const {
  if (request.remote_loopback) {
    const auto host = request.headers.find("host");
    if (host && is_loopback_host(*host)) return true;
  }
  return carries_key(request);
}

// The header, the cookie and the query value are tried in that order; any one matching suffices.
bool AccessControl::carries_key(const Request& request) const {
  if (const auto header = request.headers.find(kKeyHeader); header && key_.matches(*header)) return true;
  if (const auto cookie = cookie_value(request, kKeyCookie); cookie && key_.matches(*cookie)) return true;
  if (const auto query = query_value(request.query, kKeyParameter); query && key_.matches(*query)) return true;
  return false;
}

// `access.trusted` is set before anything else so the handler sees it even for open reads. With a
// verifier, every other request needs a token, trusted or not. Such a request is then admitted
// when the token's account is known and the request is trusted or the account is the owner.
core::Task<bool> AccessControl::admit(Request& request) {
  request.access.trusted = trusted(request);
  if (is_open_read(request, options_.open_paths)) co_return true;
  if (!verifier_) co_return request.access.trusted;

  std::optional<std::string> token = bearer_token(request);
  if (!token) token = query_value(request.query, "token");
  // A missing token and an empty one, such as a non-bearer authorization header, both refuse
  // without any check.
  if (!token || token->empty()) co_return false;

  // A page of another site open in a browser on this machine reaches it
  // from loopback too (images, links with a token in the query): its checks
  // count against its address like a stranger's.
  const bool own = request.access.trusted && !from_another_origin(request);
  // Loopback requests from this origin use the own lane. Its semaphore is separate from the
  // untrusted lane's, and it is free of per-address limits.
  const Lane lane = own ? Lane::own : Lane::untrusted;
  const std::string peer = peer_group(request.remote_address);
  request.access.user_id = co_await user_of(*token, lane, peer, &request.check_turn);
  if (!request.access.user_id) co_return false;
  const auto registered = owner();
  request.access.owner = registered && *registered == *request.access.user_id;
  co_return request.access.trusted || request.access.owner;
}

// Looks up an account in the own lane with no peer and no turn, so no per-address limit or request
// turn applies.
core::Task<std::optional<std::string>> AccessControl::account_of(const std::string& token) {
  const std::string no_peer;
  co_return co_await user_of(token, Lane::own, no_peer, nullptr);
}

// An unexpired refusal wins over any accepted entry. For example, take a lifetime of 5 minutes and
// a re-check lead of 1 minute, with a token checked at minute 0. It is fresh until minute 5. If it
// is the owner's, a single re-check is due from minute 4, and the token is still believed until
// minute 10 while it runs. An entry that is neither fresh nor kept is erased, unless a re-check
// still needs it.
AccessControl::Recall AccessControl::recall_locked(const std::string& digest, TimePoint now) {
  Recall known;
  if (auto found = refused_.find(digest); found != refused_.end() && found->second > now) {
    known.state = Recall::State::refused;
    return known;
  }
  if (auto found = accepted_.find(digest); found != accepted_.end()) {
    Accepted& entry = found->second;
    const bool owners = owner_ && *owner_ == entry.user_id;
    const auto fresh_until = entry.checked + options_.token_lifetime;
    // One accepted before the restart is believed up to its own expiry only.
    const bool fresh = !entry.restored && now < fresh_until;
    // The owner's token in use near or after its end: believed for one more
    // lifetime at most while the service is asked again, or up to its own
    // expiry when it carries one.
    const bool kept = owners && ((!entry.restored && now < fresh_until + options_.token_lifetime) ||
                                 held_to_expiry_locked(entry, now));
    if (fresh || kept) {
      if (owners) note_owners_token_locked(digest);
      // `rechecking` lets only one re-check run per token. `next_recheck` spaces out tries after
      // the service could not answer.
      if (owners && now >= fresh_until - options_.recheck_before_end && !entry.rechecking && now >= entry.next_recheck) {
        entry.rechecking = true;
        known.recheck_due = true;
      }
      known.state = Recall::State::accepted;
      known.user_id = entry.user_id;
      return known;
    }
    if (!entry.rechecking) accepted_.erase(found);
  }
  // Even for an unknown token, the caller learns whether the digest was the owner's, from the
  // recent owner's list or the restored file entries, so its check can use the own lane.
  known.owners_token = std::find(owners_tokens_.begin(), owners_tokens_.end(), digest) != owners_tokens_.end() ||
                       restored_.contains(digest);
  return known;
}

// The lock is released before spawning so the re-check coroutine can take it.
AccessControl::Recall AccessControl::recall(const std::string& token, const std::string& digest,
                                            const core::Executor& executor) {
  Recall known;
  {
    std::lock_guard lock(mutex_);
    known = recall_locked(digest, options_.clock->now());
  }
  if (known.recheck_due) {
    // A re-check needs a shared owner to keep this object alive. Without one, the `rechecking`
    // mark set by recall_locked is undone so a later recall can try again.
    auto self = weak_from_this().lock();
    {
      std::lock_guard lock(mutex_);
      if (self) {
        ++rechecks_;
      } else if (auto found = accepted_.find(digest); found != accepted_.end()) {
        found->second.rechecking = false;
      }
    }
    if (self) core::spawn(executor, recheck(std::move(self), token, digest));
  }
  return known;
}

// A bounded first-in, first-out list of the owner's recent digests. A digest already present is
// not added again, and the oldest is dropped past kOwnersTokensKept.
void AccessControl::note_owners_token_locked(const std::string& digest) {
  if (std::find(owners_tokens_.begin(), owners_tokens_.end(), digest) != owners_tokens_.end()) return;
  owners_tokens_.push_back(digest);
  if (owners_tokens_.size() > kOwnersTokensKept) owners_tokens_.pop_front();
}

// First consults memory. It then enforces the per-address bounds for the untrusted lane before
// taking the gate shared by all requests for this digest in this lane. Whoever waited at the gate
// recalls again, since the holder before may have recorded a verdict. A refusal then gives none,
// and only a still-unknown token is sent to check().
core::Task<std::optional<std::string>> AccessControl::user_of(const std::string& token, Lane lane,
                                                              const std::string& peer,
                                                              const Request::CheckTurn* turn) {
  const std::string digest = token_digest(token);
  const auto executor = co_await boost::asio::this_coro::executor;
  Recall known = recall(token, digest, executor);
  if (known.state == Recall::State::accepted) co_return known.user_id;
  if (known.state == Recall::State::refused) co_return std::nullopt;
  if (known.owners_token) lane = Lane::own;
  // Beyond its address's bounds a check is refused before it queues anywhere.
  if (lane == Lane::untrusted && !peer_has_room(peer)) co_return std::nullopt;

  // Whoever asks for a token while it is being checked in the same lane
  // waits for that answer.
  const std::string gate_key = (lane == Lane::own ? "own:" : "lan:") + digest;
  std::shared_ptr<core::Mutex> gate;
  {
    std::lock_guard lock(mutex_);
    auto& slot = checking_[gate_key];
    if (!slot) slot = std::make_shared<core::Mutex>();
    gate = slot;
  }
  std::optional<std::string> user;
  {
    std::optional<core::MutexGuard> held = gate->try_lock();
    if (!held) {
      auto waiting = gate->lock();
      // in_turn may give nothing, presumably when the request's turn ends first; the request then
      // leaves with no account.
      held = co_await in_turn(std::move(waiting), turn);
    }
    if (held) {
      known = recall(token, digest, executor);
      if (known.state == Recall::State::accepted) {
        user = std::move(known.user_id);
      } else if (known.state == Recall::State::unknown) {
        user = co_await check(token, digest, lane, peer, turn);
      }
    }
  }
  // This coroutine's own reference is dropped first, so a use count of one means only the map
  // holds the gate.
  gate.reset();
  {
    // A gate only the map still holds has nobody waiting at it.
    std::lock_guard lock(mutex_);
    if (auto found = checking_.find(gate_key); found != checking_.end() && found->second.use_count() == 1) {
      checking_.erase(found);
    }
  }
  co_return user;
}

// An untrusted check reserves an in-flight place for its address for as long as this call runs. It
// then waits for a place in its lane's semaphore and asks the service. Every verdict is recorded.
// When the service is unavailable, only a token kept from before a restart can still be believed.
core::Task<std::optional<std::string>> AccessControl::check(const std::string& token, const std::string& digest,
                                                            Lane lane, const std::string& peer,
                                                            const Request::CheckTurn* turn) {
  std::optional<PeerSlot> slot;
  if (lane == Lane::untrusted) {
    if (!reserve_peer(peer)) co_return std::nullopt;
    slot.emplace(this, peer);
  }
  TokenVerdict verdict;
  {
    core::Semaphore& places = lane == Lane::own ? *own_checks_ : *checks_;
    std::optional<core::Permit> permit = places.try_acquire();
    if (!permit) {
      auto waiting = places.acquire();
      permit = co_await in_turn(std::move(waiting), turn);
    }
    if (!permit) co_return std::nullopt;
    verdict = co_await ask_service(token);
  }
  record(token, digest, verdict, false, co_await boost::asio::this_coro::executor);
  if (verdict.kind == TokenVerdict::Kind::unavailable) co_return believe_kept(token, digest);
  if (verdict.kind != TokenVerdict::Kind::accepted) co_return std::nullopt;
  co_return std::move(verdict.user_id);
}

// Runs in the background with `self` keeping the object alive. It waits for an own-lane place with
// no turn, since no request is waiting on it.
core::Task<void> AccessControl::recheck(std::shared_ptr<AccessControl> self, std::string token, std::string digest) {
  // However the re-check ends, it is no longer under way.
  struct Ending {
    AccessControl& access;
    const std::string& digest;
    bool recorded = false;
    // The count of re-checks under way always drops. The `rechecking` mark is cleared only when
    // record() did not run, since record() replaces, erases or clears the entry itself.
    ~Ending() {
      std::lock_guard lock(access.mutex_);
      --access.rechecks_;
      if (recorded) return;
      if (auto found = access.accepted_.find(digest); found != access.accepted_.end()) found->second.rechecking = false;
    }
  };
  Ending ending{*self, digest};
  TokenVerdict verdict;
  {
    auto permit = co_await self->own_checks_->acquire();
    verdict = co_await self->ask_service(token);
  }
  self->record(token, digest, verdict, true, co_await boost::asio::this_coro::executor);
  ending.recorded = true;
}

// Counts spawned re-checks that have not yet ended.
std::size_t AccessControl::rechecks_under_way() const {
  std::lock_guard lock(mutex_);
  return rechecks_;
}

// Only the owner's tokens carrying an expiry qualify. They are believed until the earlier of 24
// hours after the service last accepted them and the expiry they carry. The 24 hours run on the
// monotonic clock and the expiry on the UTC clock.
bool AccessControl::held_to_expiry_locked(const Accepted& entry, TimePoint now) const {
  return entry.expires && owner_ && *owner_ == entry.user_id && now < entry.checked + kLongestBelief &&
         options_.clock->utc_now() < *entry.expires;
}

// Takes both clocks before locking. `now` times freshness and refusals, while `utc_now` is stored
// as the acceptance time written to the tokens file.
void AccessControl::record(const std::string& token, const std::string& digest, const TokenVerdict& verdict,
                           bool recheck, const core::Executor& executor) {
  const auto now = options_.clock->now();
  const auto utc_now = options_.clock->utc_now();
  std::lock_guard lock(mutex_);
  // Whether the file keeps, or is to keep, this token for a restart.
  const auto kept_for_restart = [&] {
    if (restored_.contains(digest)) return true;
    const auto found = accepted_.find(digest);
    return found != accepted_.end() && found->second.expires && owner_ && *owner_ == found->second.user_id;
  };
  switch (verdict.kind) {
    case TokenVerdict::Kind::accepted: {
      const auto kept = 2 * options_.token_lifetime;
      // Accepted entries older than two lifetimes are pruned, the most recall_locked can still
      // believe outside the 24-hour hold. Entries being re-checked or held to their expiry are
      // spared.
      std::erase_if(accepted_, [&](const auto& entry) {
        return !entry.second.rechecking && entry.second.checked + kept <= now &&
               !held_to_expiry_locked(entry.second, now);
      });
      // A new entry restarts the token's freshness and clears any re-check mark. Its restored copy
      // is dropped because the service has now answered for it.
      accepted_[digest] = Accepted{verdict.user_id, now, token_expiry(token), utc_now};
      if (owner_ && *owner_ == verdict.user_id) note_owners_token_locked(digest);
      if (kept_for_restart()) keep_tokens_soon_locked(executor);
      restored_.erase(digest);
      break;
    }
    case TokenVerdict::Kind::refused:
      // Expired refusals are pruned before one is added, so the map holds only live refusals plus
      // this one.
      std::erase_if(refused_, [&](const auto& entry) { return entry.second <= now; });
      refused_[digest] = now + options_.refusal_lifetime;
      if (kept_for_restart()) keep_tokens_soon_locked(executor);
      accepted_.erase(digest);
      restored_.erase(digest);
      std::erase(owners_tokens_, digest);
      break;
    case TokenVerdict::Kind::unavailable:
      // Nothing is remembered; a token kept for its re-check keeps its end.
      if (auto found = accepted_.find(digest); recheck && found != accepted_.end()) {
        found->second.rechecking = false;
        found->second.next_recheck = now + options_.recheck_before_end;
      }
      break;
  }
}

// Used only when the service could not answer. A token is believed only if it was read from the
// tokens file, is the owner's, and carries an expiry of its own. Its belief ends at the earlier of
// that expiry and the kept one, and no later than 24 hours after its kept acceptance.
std::optional<std::string> AccessControl::believe_kept(const std::string& token, const std::string& digest) {
  const auto now = options_.clock->now();
  const auto utc_now = options_.clock->utc_now();
  const auto expiry = token_expiry(token);
  std::lock_guard lock(mutex_);
  const auto found = restored_.find(digest);
  if (found == restored_.end()) return std::nullopt;
  const Kept kept = found->second;
  if (!owner_ || *owner_ != kept.user_id || !expiry) return std::nullopt;
  // The earlier of the expiry the token carries and the one kept for it.
  const auto expires = std::min(*expiry, kept.expires);
  if (utc_now >= expires || utc_now >= kept.accepted_at + kLongestBelief) {
    restored_.erase(found);  // never again; the next write leaves it out
    return std::nullopt;
  }
  // Remembered as accepted that long ago, held to its expiry and checked
  // again in the background while it is used.
  const auto ago = std::chrono::duration_cast<TimePoint::duration>(
      std::max(utc_now - kept.accepted_at, core::Clock::UtcTime::duration::zero()));
  // `checked` is set back by the time since acceptance, so the 24-hour hold still counts from the
  // original acceptance. For example, accepted two hours ago, it keeps 22 hours. Being long past
  // its lifetime, it is re-checked on its next use. `restored` makes recall rely on the hold
  // alone.
  Accepted entry{kept.user_id, now - ago, expires, kept.accepted_at};
  entry.restored = true;
  accepted_[digest] = std::move(entry);
  restored_.erase(found);
  note_owners_token_locked(digest);
  return kept.user_id;
}

// Rebuilds `restored_` from the tokens file at start-up. A missing file is silent. Any fault, or
// any one malformed entry, discards the whole file with a warning, so no token is believed without
// the service.
void AccessControl::restore_kept_tokens() {
  auto& log = log::get(log::kWeb);
  const auto unusable = [&](const std::string& reason) {
    log.warn("the owner's tokens kept for a restart could not be read; none is believed without the "
             "authentication service",
             {{"file", tokens_file_.string()}, {"err", reason}});
  };
  // O_NOFOLLOW refuses a symbolic link. O_NONBLOCK keeps a FIFO from blocking the open, and fstat
  // then rejects it as not a plain file.
  const int fd = ::open(tokens_file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) unusable(std::generic_category().message(errno));
    return;
  }
  std::string text;
  struct stat info {};
  std::string fault;
  if (::fstat(fd, &info) != 0) {
    fault = std::generic_category().message(errno);
  } else if (!S_ISREG(info.st_mode)) {
    fault = "not a plain file";
  } else if (info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) {
    fault = "another user may have written it";
  } else if (static_cast<std::uint64_t>(info.st_size) > kLargestTokensFile) {
    fault = "larger than any the program writes";
  } else {
    // Exactly `st_size` bytes are read. A short read means the file shrank meanwhile.
    text.resize(static_cast<std::size_t>(info.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
      const auto n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != text.size()) fault = "it changed while it was read";
  }
  ::close(fd);
  if (!fault.empty()) return unusable(fault);

  boost::system::error_code error;
  const boost::json::value document = boost::json::parse(text, error);
  const auto* top = error ? nullptr : document.if_object();
  const auto* tokens = top == nullptr ? nullptr : top->if_contains("tokens");
  if (tokens == nullptr || !tokens->is_array()) return unusable("not a list of tokens");
  const auto utc_now = options_.clock->utc_now();
  std::map<std::string, Kept, std::less<>> read;
  for (const auto& item : tokens->as_array()) {
    const auto* entry = item.if_object();
    const auto* digest = entry ? entry->if_contains("sha256") : nullptr;
    const auto* user = entry ? entry->if_contains("user_id") : nullptr;
    const auto* accepted = entry ? entry->if_contains("accepted") : nullptr;
    const auto* expires = entry ? entry->if_contains("exp") : nullptr;
    if (digest == nullptr || !digest->is_string() || !is_digest_text(digest->as_string()) ||
        user == nullptr || !user->is_string() || user->as_string().empty() || accepted == nullptr ||
        !accepted->is_int64() || accepted->as_int64() < 0 || accepted->as_int64() > kYear2200 ||
        expires == nullptr || !expires->is_int64() || expires->as_int64() < 0 || expires->as_int64() > kYear2200) {
      return unusable("an entry is not a token's digest, account, acceptance and expiry");
    }
    // An acceptance time in the future is lowered to now, so it cannot stretch the 24-hour belief.
    Kept kept{std::string(digest->as_string()), std::string(user->as_string()),
              std::min(from_unix_seconds(accepted->as_int64()), utc_now), from_unix_seconds(expires->as_int64())};
    // A digest listed twice keeps its last entry.
    read.insert_or_assign(kept.digest, std::move(kept));
  }
  std::lock_guard lock(mutex_);
  for (auto& [digest, kept] : read) {
    // Another account's (the host was registered anew) are dropped, and so
    // are those past their belief.
    const bool believable = utc_now < kept.expires && utc_now < kept.accepted_at + kLongestBelief;
    // Entries are taken in digest order up to kOwnersTokensKept.
    if (owner_ && *owner_ == kept.user_id && believable && restored_.size() < kOwnersTokensKept) {
      restored_.emplace(digest, kept);
    }
  }
}

// Gathers what the tokens file should hold: accepted owner's tokens within their hold, and
// restored ones still within their belief. The newest acceptances come first, and the list is cut
// at kOwnersTokensKept. With no owner the list is empty.
std::vector<AccessControl::Kept> AccessControl::kept_tokens_locked() const {
  const auto now = options_.clock->now();
  const auto utc_now = options_.clock->utc_now();
  std::vector<Kept> kept;
  if (!owner_) return kept;
  for (const auto& [digest, entry] : accepted_) {
    if (held_to_expiry_locked(entry, now)) kept.push_back(Kept{digest, entry.user_id, entry.accepted_at, *entry.expires});
  }
  for (const auto& [digest, entry] : restored_) {
    if (entry.user_id == *owner_ && utc_now < entry.expires && utc_now < entry.accepted_at + kLongestBelief) {
      kept.push_back(entry);
    }
  }
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.accepted_at > b.accepted_at; });
  if (kept.size() > kOwnersTokensKept) kept.resize(kOwnersTokensKept);
  return kept;
}

// Coalesces writes: the wish is recorded, and at most one writer runs on the blocking pool at a
// time. Without a shared owner nothing is posted, and the wish waits for a later call.
void AccessControl::keep_tokens_soon_locked(const core::Executor& executor) {
  tokens_write_wanted_ = true;
  if (writing_tokens_) return;  // the writer under way writes it next
  auto self = weak_from_this().lock();
  if (!self) return;
  writing_tokens_ = true;
  boost::asio::post(core::blocking_pool_for(executor), [self] { self->write_kept_tokens(); });
}

// Snapshots the list under the lock and writes outside it. It loops until no new wish came in
// meanwhile, and only then clears `writing_tokens_`. A failed write is logged, not retried.
void AccessControl::write_kept_tokens() {
  for (;;) {
    std::vector<Kept> kept;
    {
      std::lock_guard lock(mutex_);
      if (!tokens_write_wanted_) {
        writing_tokens_ = false;
        return;
      }
      tokens_write_wanted_ = false;
      kept = kept_tokens_locked();
    }
    boost::json::array tokens;
    for (const auto& entry : kept) {
      tokens.push_back(boost::json::object{{"sha256", entry.digest},
                                           {"user_id", entry.user_id},
                                           {"accepted", unix_seconds(entry.accepted_at)},
                                           {"exp", unix_seconds(entry.expires)}});
    }
    // Each entry carries "sha256", "user_id", "accepted" and "exp", the fields restore_kept_tokens
    // reads back, with times in Unix seconds.
    const std::string text = boost::json::serialize(boost::json::object{{"tokens", std::move(tokens)}}) + "\n";
    if (auto written = write_private_file(tokens_file_, text); !written) {
      log::get(log::kWeb).warn("could not keep the owner's tokens for a restart",
                               {{"file", tokens_file_.string()}, {"err", written.error().message}});
    }
  }
}

// Only tests the address's bounds and reserves nothing. An unknown address always has room. Starts
// older than a minute are dropped first, so with a limit of 10 per minute an 11th start within the
// same minute is refused.
bool AccessControl::peer_has_room(const std::string& peer) {
  const auto now = options_.clock->now();
  std::lock_guard lock(mutex_);
  const auto found = peers_.find(peer);
  if (found == peers_.end()) return true;
  auto& started = found->second.started;
  while (!started.empty() && started.front() <= now - kMinute) started.pop_front();
  return found->second.in_flight < options_.checks_in_flight_per_address &&
         started.size() < options_.checks_per_minute_per_address;
}

bool AccessControl::reserve_peer(const std::string& peer) {
  const auto now = options_.clock->now();
  std::lock_guard lock(mutex_);
  // Idle addresses, with nothing in flight and no start in the last minute, are pruned when the
  // map reaches the threshold. The threshold then becomes twice what remains, at least 64, so
  // pruning stays rare as the map grows.
  if (peers_.size() >= prune_peers_at_) {
    std::erase_if(peers_, [&](const auto& entry) {
      return entry.second.in_flight == 0 && (entry.second.started.empty() || entry.second.started.back() <= now - kMinute);
    });
    prune_peers_at_ = std::max<std::size_t>(64, 2 * peers_.size());
  }
  Peer& counts = peers_[peer];
  while (!counts.started.empty() && counts.started.front() <= now - kMinute) counts.started.pop_front();
  if (counts.in_flight >= options_.checks_in_flight_per_address ||
      counts.started.size() >= options_.checks_per_minute_per_address) {
    return false;
  }
  // Counts both the in-flight check and its start. The in-flight count is given back by PeerSlot,
  // while the start ages out after a minute.
  ++counts.in_flight;
  counts.started.push_back(now);
  return true;
}

void AccessControl::release_peer(const std::string& peer) {
  std::lock_guard lock(mutex_);
  // The count never goes below zero. The entry itself stays until pruned.
  if (auto found = peers_.find(peer); found != peers_.end() && found->second.in_flight > 0) --found->second.in_flight;
}

core::Task<TokenVerdict> AccessControl::ask_service(const std::string& token) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, options_.verify_timeout);
  // Whichever finishes first, the verifier or the timer, wins, and the other is cancelled. Index 0
  // is the verifier's verdict.
  auto outcome = co_await (verifier_->verify(token) || timer.async_wait(boost::asio::use_awaitable));
  if (outcome.index() != 0) {
    log::get(log::kWeb).warn("authentication service did not answer in time");
    co_return TokenVerdict::fail("the authentication service did not answer in time");
  }
  auto verdict = std::move(std::get<0>(outcome));
  if (verdict.kind == TokenVerdict::Kind::refused) {
    log::get(log::kWeb).debug("token refused", {{"error", verdict.reason}});
  } else if (verdict.kind == TokenVerdict::Kind::unavailable) {
    log::get(log::kWeb).warn("authentication service could not check a token", {{"error", verdict.reason}});
  }
  co_return verdict;
}

// Trades a correct key in the query of a GET or HEAD for a cookie: 303 to the same target without
// the key, with a cookie for 31,536,000 s (365 days). no-store keeps the URL carrying the key out
// of caches. A wrong key gets no redirect, and the request goes on as it is.
std::optional<Response> AccessControl::key_redirect(const Request& request) const {
  if (request.method != Method::get && request.method != Method::head) return std::nullopt;
  // A socket client cannot follow a redirect: its key is checked as it stands.
  if (request.headers.contains("upgrade")) return std::nullopt;
  const auto given = query_value(request.query, kKeyParameter);
  if (!given || !key_.matches(*given)) return std::nullopt;
  Response response(303);
  response.headers.set("location", remove_query_key(request.target, kKeyParameter));
  response.headers.set("set-cookie", std::string(kKeyCookie) + "=" + key_.value() +
                                         "; Path=/; HttpOnly; SameSite=Strict; Max-Age=31536000");
  response.headers.set("cache-control", "no-store");
  return response;
}

// Returns a copy taken under the lock, since register_owner may change it.
std::optional<std::string> AccessControl::owner() const {
  std::lock_guard lock(mutex_);
  return owner_;
}

// Re-registering the same account writes nothing. The owner file is written before `owner_`
// changes, so a failed write leaves the old owner in place.
core::Status AccessControl::register_owner(const std::string& user_id) {
  bool write_tokens = false;
  {
    std::lock_guard lock(mutex_);
    if (owner_ == user_id) return core::success();
    if (auto written = write_private_file(owner_file_, user_id + "\n"); !written) return written;
    owner_ = user_id;
    // The account's tokens accepted before it registered (the registration's
    // own among them) are the owner's from now on, kept for a restart too.
    const auto now = options_.clock->now();
    bool held = false;
    for (const auto& [digest, entry] : accepted_) {
      if (entry.user_id != user_id) continue;
      note_owners_token_locked(digest);
      // The account's tokens within their hold are now the owner's too, so the tokens file must
      // list them.
      held = held || held_to_expiry_locked(entry, now);
    }
    if (held) {
      tokens_write_wanted_ = true;
      write_tokens = !writing_tokens_;  // else the writer under way writes it next
      writing_tokens_ = true;
    }
  }
  // Unlike keep_tokens_soon_locked, the write runs here on the caller's thread, after the lock is
  // released.
  if (write_tokens) write_kept_tokens();
  return core::success();
}

std::string AccessControl::device_link(std::string_view local_ip, std::uint16_t port) const {
  return "http://" + std::string(local_ip) + ":" + std::to_string(port) + "/?key=" + key_.value();
}

}  // namespace hq::web
