#pragma once
// The cloud service's authentication service as the access check's token
// verifier: GET <url>/auth/v1/user with the project's public key and the
// token, answered with the user record whose `id` names the account. A 401
// or 403 refuses the token (so does a token holding control characters,
// which is never sent); any other answer that is not the user record (a
// 5xx, a 429, a redirect, which is never followed) gives no verdict on it.

#include "core/http/client.hpp"
#include "server/model/cloud_settings.hpp"
#include "web/access.hpp"

#include <chrono>
#include <string>

namespace hq::web {

class HttpTokenVerifier : public TokenVerifier {
 public:
  explicit HttpTokenVerifier(server::SupabaseSettings settings,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

  core::Task<TokenVerdict> verify(std::string token) override;

 private:
  server::SupabaseSettings settings_;
  core::http::Client client_;
};

}  // namespace hq::web
