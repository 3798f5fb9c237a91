/*
 * Sends Modrinth requests through the project's HTTP client and rewords the client's failure
 * texts, matched by prefix, into the fixed lines callers show. fetch and post_json keep the whole
 * body and use check_status to turn a 400–599 status into an error. stream_download passes the
 * body to a sink chunk by chunk; before the first chunk it judges the final head's status and
 * announced length, and it checks each chunk against the cap. Download and look-up failures go
 * through worded_failure, which drops the address and keeps only the trailing details it
 * recognises.
 */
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

// "the download of F from Modrinth".
std::string download_of(std::string_view filename) {
  return "the download of " + std::string(filename) + " from Modrinth";
}

// A final status from 400 to 599, told by the code and its reason phrase.
core::Status refused_download(std::string_view filename, long status) {
  // Any status outside 400..599 passes. For example, 503 becomes "... answered with HTTP status
  // 503", with the reason phrase added in parentheses when reason_phrase returns one.
  if (status < 400 || status > 599) return core::success();
  std::string text = download_of(filename) + " answered with HTTP status " + std::to_string(status);
  if (const auto reason = http::reason_phrase(status); !reason.empty()) text += " (" + std::string(reason) + ")";
  return core::Error{std::move(text)};
}

core::Error too_large_download(std::string_view filename, std::uint64_t cap) {
  return core::Error{download_of(filename) + " is larger than " + std::to_string(cap) + " bytes"};
}

// The project's client words its failures with details for logs; Modrinth's
// callers show one fixed line per kind of failure instead.
core::Error from_client_error(core::Error error, std::string_view address) {
  const std::string_view text = error.message;
  // Matching is by message prefix, so any text that matches no prefix is returned unchanged at the
  // end.
  if (text.starts_with("error sending request for url (")) return sending_error(address);
  if (text.starts_with("error reading the response body from url (")) return body_error();
  if (text.starts_with("cannot request url (")) return builder_error(address);
  // This single find catches both the plain "timed out" and the longer "timed out: no answer
  // within N", and both become the one short line.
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
  // The redirect case is checked here, before from_client_error, which would pass it through
  // unchanged.
  if (text.starts_with("error following redirect for url (")) return body_error();
  if (text.starts_with("the answer from url (") && text.find(") is larger than ") != std::string_view::npos) {
    // The text is rebuilt from `address` and `cap`. From post_json, `cap` is
    // settings.max_body_bytes.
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
  // Client failures are reworded before any status is looked at, so only a response that actually
  // arrived reaches check_status.
  if (!response) return from_client_error(std::move(response).error(), address);
  if (auto status = http::check_status(response->status, shown_address(address)); !status) {
    return std::move(status).error();
  }
  return std::move(response->body);
}

core::Status stream_download(const http::Client& client, const std::string& address, std::string_view filename,
                             std::uint64_t cap, const http::ChunkFn& on_chunk,
                             const std::function<core::Status(std::uint64_t)>& on_length,
                             const std::stop_token& stop) {
  // The last head seen before the body is the final answer's.
  std::optional<http::ResponseHead> final_head;
  http::RequestOptions options;
  options.stop = stop;
  // The head is captured by reference, so when the first chunk arrives `judged` reads whichever
  // head came last.
  options.on_head = [&final_head](const http::ResponseHead& head) { final_head = head; };
  // Set when the sink ends the transfer: its error is the result as it is.
  bool ended_by_sink = false;
  bool started = false;
  std::uint64_t received = 0;
  auto judged = [&](std::string_view chunk) -> core::Status {
    // std::exchange sets `started` and returns its old value, so the head checks run only once, on
    // the first chunk. If no head was recorded, the checks are skipped and only the cap applies.
    if (!std::exchange(started, true) && final_head) {
      if (auto refused = refused_download(filename, final_head->status); !refused) return refused;
      if (const auto announced = final_head->content_length()) {
        // For example, with a cap of 100 an announced length of 150 fails here, before on_length
        // or on_chunk sees anything.
        if (*announced > cap) return too_large_download(filename, cap);
        if (on_length) {
          if (auto accepted = on_length(*announced); !accepted) return accepted;
        }
      }
    }
    // The check is written as cap - received so it cannot overflow, and `received` never exceeds
    // `cap`. With cap 100 and received 90, a 20-byte chunk fails and is not passed on.
    if (chunk.size() > cap - received) return too_large_download(filename, cap);
    received += chunk.size();
    return on_chunk(chunk);
  };
  auto sink = [&](std::string_view chunk) -> core::Status {
    auto status = judged(chunk);
    ended_by_sink = !status;
    return status;
  };
  auto head = client.get_streamed(address, sink, options);
  // Sink errors, including the size and status errors from `judged`, are returned unchanged; any
  // other client failure becomes a download sentence.
  if (!head) return ended_by_sink ? std::move(head).error() : download_error(filename, head.error());
  // The status is judged again here because a body that delivered no chunk never ran the head
  // checks.
  return refused_download(filename, head->status);
}

namespace {

// A failure of the client met by the transfer `of` ("the download of F from
// Modrinth"), worded without its address; `whole` is what did not arrive
// whole ("file").
core::Error worded_failure(const std::string& of, std::string_view whole, std::string_view unusable,
                           const core::Error& failure) {
  const std::string_view text = failure.message;
  // The words after the last `marker` of the text (an address before it may
  // hold anything), or none.
  const auto after = [text](std::string_view marker) -> std::optional<std::string_view> {
    // rfind is used because the address before the marker may itself contain the marker text.
    const auto at = text.rfind(marker);
    if (at == std::string_view::npos) return std::nullopt;
    return text.substr(at + marker.size());
  };
  if (text.starts_with("error sending request for url (")) return core::Error{of + " got no answer: the connection failed"};
  // The bare body_error() text, which carries no address, is worded the same as a failed body
  // read.
  if (text.starts_with("error reading the response body from url (") || text == body_error().message) {
    return core::Error{of + " broke off before the whole " + std::string(whole) + " arrived"};
  }
  if (text.starts_with("error following redirect for url (")) return core::Error{of + " was redirected too many times"};
  // The client's "cannot request url" and both "builder error" forms all take the caller's
  // `unusable` words.
  if (text.starts_with("cannot request url (") || text.starts_with("builder error")) {
    return core::Error{of + std::string(unusable)};
  }
  if (text.starts_with("the transfer from url (") && text.ends_with(") was stopped")) {
    return core::Error{of + " was stopped"};
  }
  if (text.starts_with("the answer from url (")) {
    // For example, "the answer from url (A) was too slow: under R" keeps "under R" behind the new
    // subject.
    if (const auto words = after(") was too slow: ")) return core::Error{of + " was too slow: " + std::string(*words)};
  }
  if (text.starts_with("request for url (")) {
    // The longer timeout form is tried first, because ") timed out" alone also matches it.
    if (const auto words = after(") timed out: no answer within ")) {
      return core::Error{of + " timed out: no answer within " + std::string(*words)};
    }
    if (after(") timed out")) return core::Error{of + " timed out"};
  }
  if (text.starts_with("Modrinth is slow to answer: the request for url (")) {
    if (const auto words = after(") waited ")) return core::Error{of + " waited " + std::string(*words)};
  }
  // Any text not recognised above loses its details and becomes a bare "... failed".
  return core::Error{of + " failed"};
}

constexpr std::string_view kNoHttpsAddress = " was not made: its address is not an https address";

}  // namespace

core::Error download_error(std::string_view filename, const core::Error& failure) {
  return worded_failure(download_of(filename), "file", kNoHttpsAddress, failure);
}

std::string lookup_failure_reason(const core::Error& failure) {
  const std::string_view text = failure.message;
  // "HTTP status server error (500 Internal Server Error) for url (A)"
  for (const std::string_view kind : {"HTTP status client error (", "HTTP status server error ("}) {
    if (!text.starts_with(kind)) continue;
    const std::string_view rest = text.substr(kind.size());
    const auto end = rest.find(") for url (");
    // A text that has the prefix but lacks ") for url (" leaves the loop and falls through to the
    // wording below.
    if (end == std::string_view::npos) break;
    const std::string_view status = rest.substr(0, end);
    const auto blank = status.find(' ');
    std::string reason = "Modrinth answered with HTTP status " + std::string(status.substr(0, blank));
    if (blank != std::string_view::npos) reason += " (" + std::string(status.substr(blank + 1)) + ")";
    return reason;
  }
  if (text == decoding_error().message) return "Modrinth's answer could not be read";
  // Look-ups take "the request to Modrinth" as the subject and "answer" as the thing that did not
  // arrive whole.
  return worded_failure("the request to Modrinth", "answer", " was not made: its address cannot be requested", failure)
      .message;
}

core::Error unusable_download_address(std::string_view filename) {
  return core::Error{download_of(filename) + std::string(kNoHttpsAddress)};
}

core::Result<std::string> post_json(const http::Settings& settings, const std::string& address,
                                    const std::string& body, const std::stop_token& stop) {
  http::RequestOptions options;
  options.stop = stop;
  // A client is built from `settings` on every call, so nothing is shared between POSTs.
  auto response = http::Client(settings).post(address, body, "application/json", options);
  if (!response) return from_post_error(std::move(response).error(), address, settings.max_body_bytes);
  if (auto status = http::check_status(response->status, shown_address(address)); !status) {
    return std::move(status).error();
  }
  return std::move(response->body);
}

}  // namespace hq::modrinth
