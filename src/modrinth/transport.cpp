#include "modrinth/transport.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <curl/curl.h>

#include <memory>
#include <utility>

namespace hq::modrinth {
namespace {

namespace http = core::http;

core::Error timeout_error(std::string_view address) {
  return core::Error{"request for url (" + shown_address(address) + ") timed out"};
}

core::Error too_large_error(std::string_view address, std::size_t cap) {
  return core::Error{"the answer from url (" + shown_address(address) + ") is larger than " + std::to_string(cap) +
                     " bytes"};
}

// The project's client words its failures with details for logs; Modrinth's
// callers show one fixed line per kind of failure instead.
core::Error from_client_error(core::Error error, std::string_view address) {
  const std::string_view text = error.message;
  if (text.starts_with("error sending request for url (")) return sending_error(address);
  if (text.starts_with("error reading the response body from url (")) return body_error();
  if (text.starts_with("cannot request url (")) return builder_error(address);
  if (text.starts_with("request for url (") && text.find(") timed out") != std::string_view::npos) {
    return timeout_error(address);
  }
  return error;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct PostState {
  std::string body;
  std::size_t cap = 0;
  bool answered = false;
  bool too_large = false;
};

std::size_t on_header(char*, std::size_t size, std::size_t count, void* state) {
  static_cast<PostState*>(state)->answered = true;
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* state_ptr) {
  auto* state = static_cast<PostState*>(state_ptr);
  const std::size_t length = size * count;
  if (state->body.size() + length > state->cap) {
    state->too_large = true;
    return 0;
  }
  state->body.append(data, length);
  return length;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

}  // namespace

core::Error sending_error(std::string_view address) {
  return core::Error{"error sending request for url (" + shown_address(address) + ")"};
}
core::Error body_error() { return core::Error{"request or response body error"}; }
core::Error decoding_error() { return core::Error{"error decoding response body"}; }
core::Error builder_error() { return core::Error{"builder error"}; }
core::Error builder_error(std::string_view address) {
  return core::Error{"builder error for url (" + shown_address(address) + ")"};
}

std::string shown_address(std::string_view address) {
  auto parsed = boost::urls::parse_uri_reference(address);
  if (!parsed || !parsed->has_userinfo()) return std::string(address);
  boost::urls::url url(*parsed);
  url.remove_userinfo();
  return std::string(url.buffer());
}

core::Result<std::string> fetch(const http::Client& client, const std::string& address) {
  auto response = client.get(address);
  if (!response) return from_client_error(std::move(response).error(), address);
  if (auto status = http::check_status(response->status, shown_address(address)); !status) {
    return std::move(status).error();
  }
  return std::move(response->body);
}

core::Result<std::string> post_json(const http::Settings& settings, const std::string& address,
                                    const std::string& body) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return core::Error{"could not start an HTTP request"};
  std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  PostState state;
  state.cap = settings.max_body_bytes;
  const std::string schemes = joined(settings.allowed_schemes);
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, settings.max_redirects);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, settings.stall_min_bytes_per_second);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stall_window.count()));
  if (settings.total_timeout) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout->count()));
  }
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, schemes.c_str());
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, schemes.c_str());
  if (!settings.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, settings.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);

  const CURLcode code = curl_easy_perform(h);
  if (state.too_large) return too_large_error(address, state.cap);
  switch (code) {
    case CURLE_OK: break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return builder_error(address);
    case CURLE_OPERATION_TIMEDOUT: return timeout_error(address);
    default: return state.answered ? body_error() : sending_error(address);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (auto checked = http::check_status(status, shown_address(address)); !checked) return std::move(checked).error();
  return std::move(state.body);
}

}  // namespace hq::modrinth
