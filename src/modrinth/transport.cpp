#include "modrinth/transport.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <optional>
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

// A POST words two failures unlike a GET: too many redirects is a body
// failure (answers did come), and a body above the cap names the request
// address rather than the last redirect target.
core::Error from_post_error(core::Error error, std::string_view address, std::size_t cap) {
  const std::string_view text = error.message;
  if (text.starts_with("error following redirect for url (")) return body_error();
  if (text.starts_with("the answer from url (") && text.find(") is larger than ") != std::string_view::npos) {
    return too_large_error(address, cap);
  }
  return from_client_error(std::move(error), address);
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

core::Error stopped_error(std::string_view address) {
  return core::Error{"the transfer from url (" + shown_address(address) + ") was stopped"};
}

core::Error place_wait_error(std::string_view address, std::chrono::milliseconds waited) {
  return core::Error{"Modrinth is slow to answer: the request for url (" + shown_address(address) + ") waited " +
                     core::http::duration_text(waited) + " behind earlier ones of its kind and was not sent"};
}

std::string shown_address(std::string_view address) {
  auto parsed = boost::urls::parse_uri_reference(address);
  if (!parsed || !parsed->has_userinfo()) return std::string(address);
  boost::urls::url url(*parsed);
  url.remove_userinfo();
  return std::string(url.buffer());
}

core::Result<std::string> fetch(const http::Client& client, const std::string& address,
                                const std::stop_token& stop) {
  http::RequestOptions options;
  options.stop = stop;
  auto response = client.get(address, options);
  if (!response) return from_client_error(std::move(response).error(), address);
  if (auto status = http::check_status(response->status, shown_address(address)); !status) {
    return std::move(status).error();
  }
  return std::move(response->body);
}

core::Status stream_body(const http::Client& client, const std::string& address, std::uint64_t cap,
                         const http::ChunkFn& on_chunk, const std::function<core::Status(std::uint64_t)>& on_length,
                         const std::stop_token& stop) {
  // The last head seen before the body is the final answer's.
  std::optional<http::ResponseHead> final_head;
  http::RequestOptions options;
  options.stop = stop;
  options.on_head = [&final_head](const http::ResponseHead& head) { final_head = head; };
  const auto too_large = [&] {
    const std::string_view at = final_head && !final_head->url.empty() ? std::string_view(final_head->url) : address;
    return too_large_error(at, static_cast<std::size_t>(cap));
  };
  bool started = false;
  std::uint64_t received = 0;
  auto sink = [&](std::string_view chunk) -> core::Status {
    if (!started) {
      started = true;
      if (final_head) {
        if (auto status = http::check_status(final_head->status, shown_address(address)); !status) return status;
        if (const auto announced = final_head->content_length()) {
          if (*announced > cap) return too_large();
          if (on_length) {
            if (auto accepted = on_length(*announced); !accepted) return accepted;
          }
        }
      }
    }
    if (chunk.size() > cap - received) return too_large();
    received += chunk.size();
    return on_chunk(chunk);
  };
  auto head = client.get_streamed(address, sink, options);
  if (!head) return from_client_error(std::move(head).error(), address);
  return http::check_status(head->status, shown_address(address));
}

core::Result<std::string> post_json(const http::Settings& settings, const std::string& address,
                                    const std::string& body, const std::stop_token& stop) {
  http::RequestOptions options;
  options.stop = stop;
  auto response = http::Client(settings).post(address, body, "application/json", options);
  if (!response) return from_post_error(std::move(response).error(), address, settings.max_body_bytes);
  if (auto status = http::check_status(response->status, shown_address(address)); !status) {
    return std::move(status).error();
  }
  return std::move(response->body);
}

}  // namespace hq::modrinth
