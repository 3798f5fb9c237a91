#pragma once
// How Modrinth requests travel: the GETs and the one JSON POST (look-up by
// digests) through the project's HTTP client, and the one-line failure texts
// the dashboard shows:
//   "error sending request for url (A)"        no connection or broken before an answer
//   "HTTP status client error (404 Not Found) for url (A)"   and "... server error ..."
//   "request or response body error"           the body could not be read
//   "error decoding response body"             the body is not the expected record
//   "builder error" / "builder error for url (A)"   an address that cannot be requested
//   "request for url (A) timed out"            no progress within the time limits
//   "the answer from url (A) was too slow: under R"   slower than the rate floor
//   "Modrinth is slow to answer: the request for url (A) waited N behind
//    earlier ones of its kind and was not sent"      no place within its limit
// A is the request address (without any user name or password).
//
// The download of a file that goes into a server folder is told by the
// file's name instead, and never by its address (F is the file name):
//   "the download of F from Modrinth answered with HTTP status 500 (Internal Server Error)"
//   "the download of F from Modrinth was too slow: under R"
//   "the download of F from Modrinth timed out: no answer within N" (or "... timed out")
//   "the download of F from Modrinth got no answer: the connection failed"
//   "the download of F from Modrinth broke off before the whole file arrived"
//   "the download of F from Modrinth is larger than N bytes"
//   "the download of F from Modrinth was redirected too many times"
//   "the download of F from Modrinth was stopped"
//   "the download of F from Modrinth waited N behind earlier ones of its kind and was not sent"
//   "the download of F from Modrinth was not made: its address is not an https address"
//   "the download of F from Modrinth failed"   any other failure of the client

#include "core/http/client.hpp"
#include "core/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace hq::modrinth {

core::Error sending_error(std::string_view address);
core::Error body_error();
core::Error decoding_error();
core::Error builder_error();
core::Error builder_error(std::string_view address);
// A request stopped before or while it was under way.
core::Error stopped_error(std::string_view address);
// A request that found no place of its share within `waited`.
core::Error place_wait_error(std::string_view address, std::chrono::milliseconds waited);

// The address as failure texts show it.
std::string shown_address(std::string_view address);

// Every call below ends at once, failing, when a stop is requested on `stop`.

// A GET whose body is kept whole; a status from 400 to 599 is a failure.
core::Result<std::string> fetch(const core::http::Client& client, const std::string& address,
                                const std::stop_token& stop = {});

// The download of the file `filename` from `address`, its body handed to
// `on_chunk` piece by piece as it arrives, never held whole: at most `cap`
// bytes, so an announced length above it fails before any byte reaches
// `on_chunk` and a longer body fails as soon as it passes the cap. A status
// from 400 to 599 is a failure and no byte of its body reaches `on_chunk`.
// `on_length`, when given, is told the length the answer announces before
// its first byte reaches `on_chunk`. The transfer's own failures read as the
// download sentences above; an error of `on_chunk` or `on_length` ends the
// transfer and is the result as it is.
core::Status stream_download(const core::http::Client& client, const std::string& address, std::string_view filename,
                             std::uint64_t cap, const core::http::ChunkFn& on_chunk,
                             const std::function<core::Status(std::uint64_t)>& on_length = {},
                             const std::stop_token& stop = {});

// A failure of the client (or of the wait for its place) met by the download
// of `filename`, as the download sentences above word it.
core::Error download_error(std::string_view filename, const core::Error& failure);
// A failure of a look-up (a version list, a project), worded as the download
// sentences are and without the address: "Modrinth answered with HTTP status
// 500 (Internal Server Error)", "the request to Modrinth timed out", ...
std::string lookup_failure_reason(const core::Error& failure);
// The download of `filename` at an address the client does not fetch.
core::Error unusable_download_address(std::string_view filename);

// A POST of a JSON body (content type "application/json") with the client's
// settings; the answer is judged and read as for fetch().
core::Result<std::string> post_json(const core::http::Settings& settings, const std::string& address,
                                    const std::string& body, const std::stop_token& stop = {});

}  // namespace hq::modrinth
