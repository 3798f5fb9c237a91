/*
 * Asks the authentication service which account a bearer token belongs to and turns the answer
 * into a verdict: accept with the user id, refuse, or fail. The constructor builds one HTTP client
 * from limited(), which sets a single timeout and forbids redirects. verify() first screens the
 * token for control characters. It then sends a GET with the key and token headers and watches
 * each response head for a 3xx status, because a redirect reaches the caller only as a transfer
 * error. Last, it maps the status code and reads the user id from the JSON body.
 */
#include "web/token_verifier_http.hpp"

#include "platform/utf8.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <memory>
#include <utility>

namespace hq::web {
namespace {

// Cap on the user record's body: 1 << 20 bytes, that is 1 MiB.
constexpr std::size_t kLargestUserRecord = std::size_t{1} << 20;

core::http::Settings limited(std::chrono::milliseconds timeout) {
  core::http::Settings settings;
  settings.total_timeout = timeout;
  settings.connect_timeout = timeout;
  // The token and the project key go to the configured address only.
  settings.max_redirects = 0;
  settings.max_body_bytes = kLargestUserRecord;
  return settings;
}

// Any 3xx status, 300 to 399 inclusive.
bool is_redirect(long status) { return status >= 300 && status <= 399; }

TokenVerdict redirected(long status) {
  return TokenVerdict::fail("the authentication service answered with a redirect (status " + std::to_string(status) +
                            "), which is not followed");
}

}  // namespace

HttpTokenVerifier::HttpTokenVerifier(server::SupabaseSettings settings, std::chrono::milliseconds timeout)
    : settings_(std::move(settings)), client_(limited(timeout)) {}

core::Task<TokenVerdict> HttpTokenVerifier::verify(std::string token) {
  // The token goes into a header line (from a query it comes decoded): no
  // byte of it may end that line or add another.
  if (platform::has_control_character(token)) {
    co_return TokenVerdict::refuse("the token holds control characters, which no token of the service has");
  }
  // A redirect ends the transfer as an error; its status is seen here.
  auto redirect_status = std::make_shared<std::atomic<long>>(0);
  core::http::RequestOptions options;
  options.headers = {{"apikey", settings_.anon_key}, {"Authorization", "Bearer " + token}};
  options.on_head = [redirect_status](const core::http::ResponseHead& head) {
    if (is_redirect(head.status)) redirect_status->store(head.status);
  };
  auto answer = co_await client_.get_async(settings_.url + "/auth/v1/user", std::move(options));
  if (!answer) {
    // A failed transfer that followed a 3xx head is reported as the redirect, not with the
    // client's error text.
    if (const long status = redirect_status->load(); status != 0) co_return redirected(status);
    co_return TokenVerdict::fail(std::move(answer).error().message);
  }
  const long status = answer->status;
  // Only 401 and 403 refuse the token; every other non-2xx status fails and gives no verdict on
  // it.
  if (status == 401 || status == 403) {
    co_return TokenVerdict::refuse("the authentication service did not accept the token (status " +
                                   std::to_string(status) + ")");
  }
  // A 3xx that arrives as a completed answer gets the same verdict as one that ended the transfer.
  if (is_redirect(status)) co_return redirected(status);
  if (status < 200 || status > 299) {
    co_return TokenVerdict::fail("the authentication service could not check the token (status " +
                                 std::to_string(status) + ")");
  }
  boost::system::error_code error;
  const auto user = boost::json::parse(answer->body, error);
  if (!error && user.is_object()) {
    // Accepts only a parsed object whose "id" is a non-empty string; {"id":""}, {"id":5} or
    // invalid JSON fall through to fail.
    if (const auto* id = user.as_object().if_contains("id"); id != nullptr && id->is_string() && !id->as_string().empty()) {
      co_return TokenVerdict::accept(std::string(id->as_string()));
    }
  }
  co_return TokenVerdict::fail("the authentication service's answer names no user");
}

}  // namespace hq::web
