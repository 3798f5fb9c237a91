/*
 * Shared helpers for provisioning requests: settings adjusted for dashboard look-ups, a client
 * with the document time limit, a plain GET of a body, the decoding-error message, and a URL
 * path-segment encoder.
 */
#include "server/provisioning/fetch.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>

namespace hq::server::download {

Settings for_dashboard_lookup(Settings settings, const core::OutsideBounds& bounds) {
  // The whole-request limit is raised to a day, so the first-byte limit and the rate floor are
  // what end a stalled look-up.
  settings.document_timeout = std::chrono::hours(24);
  settings.http.first_byte_timeout = bounds.first_byte;
  settings.http.minimum_rate = core::http::MinimumRate{bounds.floor_bytes_per_second, bounds.floor_window};
  return settings;
}

core::http::Client document_client(const Settings& settings) {
  core::http::Settings http = settings.http;
  // Only the copy handed to this client gets total_timeout; clients built from settings.http alone
  // have no whole-request limit.
  http.total_timeout = settings.document_timeout;
  return core::http::Client(std::move(http));
}

core::Task<core::Result<std::string>> fetch_text(const core::http::Client& client, std::string url,
                                                 core::http::RequestOptions options) {
  auto response = co_await client.get_async(std::move(url), std::move(options));
  if (!response) co_return std::move(response).error();
  co_return std::move(response->body);
}

core::Error unreadable_document(std::string_view url, const core::Error& reason) {
  return core::Error("error decoding the answer from url (" + std::string(url) + "): " + reason.message);
}

std::string path_segment(std::string_view text) {
  // A segment made only of dots is encoded one byte at a time, because the unreserved set leaves
  // "." as it is: ".." becomes "%2E%2E". An empty text falls through to the encoder.
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c == '.'; })) {
    std::string encoded;
    for (std::size_t i = 0; i < text.size(); ++i) encoded += "%2E";
    return encoded;
  }
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

}  // namespace hq::server::download
