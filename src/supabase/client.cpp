/*
 * Checks the cloud address before use, trims text for logs, and sends host rows to the registry's
 * hosts table. cloud_address_refusal relies on is_loopback_host, so plain http is accepted only
 * for a loopback host. The client's one HTTP setting uses the same timeout for connecting and for
 * the whole request, and follows no redirects. upsert_host stamps the row's last_seen from the
 * client's clock and turns a non-2xx answer into an error built with status_text.
 */
#include "supabase/client.hpp"

#include "core/codec/codec.hpp"

#include <boost/url/parse.hpp>

#include <cstdio>

namespace hq::supabase {
namespace {

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted form.
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// For example, 404 becomes "404" followed by the reason phrase when reason_phrase knows one, and
// stays the bare number otherwise.
std::string status_text(long status) {
  std::string text = std::to_string(status);
  if (const auto reason = core::http::reason_phrase(status); !reason.empty()) {
    text += ' ';
    text += reason;
  }
  return text;
}

core::http::Settings registry_http(std::chrono::milliseconds timeout) {
  core::http::Settings settings;
  settings.connect_timeout = timeout;
  settings.total_timeout = timeout;
  // The registry answers without redirects; following one could carry the
  // token to another host.
  settings.max_redirects = 0;
  return settings;
}

}  // namespace

std::optional<std::string> cloud_address_refusal(std::string_view url) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  // Boost.URL 1.81 reads "http://127.0.0.1.example.com" as the host 127.0.0.1
  // followed by the path ".example.com": a path after a host must start with "/".
  if (!parsed || !parsed->has_authority() ||
      !(parsed->encoded_path().empty() || parsed->encoded_path().starts_with('/'))) {
    return "the cloud address is not an absolute address";
  }
  const auto scheme = parsed->scheme();
  if (scheme == "https") return std::nullopt;
  if (scheme == "http" && is_loopback_host(parsed->encoded_host())) return std::nullopt;
  return "the cloud address must be an https address";
}

// Keeps at most 200 characters, counting a UTF-8 sequence as one by its lead byte. A control byte
// becomes \xNN, so a newline is "\x0a". A sequence cut off at the end is dropped, and "…" marks
// text left over.
std::string log_safe(std::string_view text) {
  constexpr std::size_t kKept = 200;
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < kKept;) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    if (c >= 0xF0) {
      length = 4;
    } else if (c >= 0xE0) {
      length = 3;
    } else if (c >= 0xC0) {
      length = 2;
    }
    if (i + length > text.size()) break;
    if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
    ++kept;
    if (kept == kKept && i < text.size()) out += "…";
  }
  return out;
}

SupabaseClient::SupabaseClient(std::string url, std::string anon_key, ClientOptions options)
    : url_(std::move(url)),
      anon_key_(std::move(anon_key)),
      clock_(std::move(options.clock)),
      http_(registry_http(options.timeout)) {}

core::Task<core::Status> SupabaseClient::upsert_host(std::string access_token, HostRow row) const {
  // Set here, so each upsert refreshes last_seen whatever the caller put in the row.
  row.last_seen = registry_time(clock_->utc_now());
  core::http::RequestOptions request;
  request.headers = {{"apikey", anon_key_},
                     {"Authorization", "Bearer " + access_token},
                     {"Prefer", "resolution=merge-duplicates,return=minimal"}};
  std::string address = url_ + "/rest/v1/hosts";
  std::string body = codec::write_compact(row);
  std::string content_type = "application/json";
  auto answer = co_await http_.post_async(std::move(address), std::move(body), std::move(content_type),
                                          std::move(request));
  // A transport failure is passed on as it is; an answer outside 200–299 keeps its body in the
  // error.
  if (!answer) co_return answer.error();
  if (answer->status >= 200 && answer->status <= 299) co_return core::success();
  co_return core::Error("supabase upsert_host failed (" + status_text(answer->status) + "): " + answer->body);
}

}  // namespace hq::supabase
