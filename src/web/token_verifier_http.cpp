#include "web/token_verifier_http.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <utility>

namespace hq::web {
namespace {

core::http::Settings limited(std::chrono::milliseconds timeout) {
  core::http::Settings settings;
  settings.total_timeout = timeout;
  settings.connect_timeout = timeout;
  return settings;
}

}  // namespace

HttpTokenVerifier::HttpTokenVerifier(server::SupabaseSettings settings, std::chrono::milliseconds timeout)
    : settings_(std::move(settings)), client_(limited(timeout)) {}

core::Task<core::Result<std::string>> HttpTokenVerifier::verify(std::string token) {
  core::http::RequestOptions options;
  options.headers = {{"apikey", settings_.anon_key}, {"Authorization", "Bearer " + token}};
  options.error_for_status = true;
  auto answer = co_await client_.get_async(settings_.url + "/auth/v1/user", std::move(options));
  if (!answer) co_return std::move(answer).error();
  if (answer->status < 200 || answer->status > 299) {
    co_return core::Error("the authentication service did not accept the token (status " +
                          std::to_string(answer->status) + ")");
  }
  boost::system::error_code error;
  const auto user = boost::json::parse(answer->body, error);
  if (!error && user.is_object()) {
    if (const auto* id = user.as_object().if_contains("id"); id != nullptr && id->is_string() && !id->as_string().empty()) {
      co_return std::string(id->as_string());
    }
  }
  co_return core::Error("the authentication service's answer names no user");
}

}  // namespace hq::web
