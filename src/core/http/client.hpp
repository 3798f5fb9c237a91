#pragma once
// The HTTP client every outside request goes through: plain GETs of documents,
// POSTs of a body, streamed bodies and downloads into files. Built on
// libcurl's easy interface, so each call blocks its thread; each call uses
// its own connection (nothing is shared between calls). Coroutines use the
// *_async forms, which run the call on the blocking pool.
//
// Every request has time limits: a connect time-out and a stall limit (the
// transfer fails when fewer than `stall_min_bytes_per_second` arrive during a
// whole `stall_window`, waiting for the answer included). A total limit is
// optional, because large downloads may legitimately take long; so are a
// limit on the wait for the first byte of the answer and a rate floor, which
// end a service that keeps a transfer alive by dripping its bytes.

#include "core/http/digest.hpp"
#include "core/http/transfer_rate.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hq::core::http {

struct Settings {
  // Sent as the User-Agent header when not empty; no header otherwise.
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // The stall limit: fewer than this many bytes per second over a whole
  // window ends the transfer. libcurl measures the rate over its last few
  // seconds, so a body that stops after a burst fails a few seconds after
  // the window.
  long stall_min_bytes_per_second = 1;
  std::chrono::seconds stall_window{60};
  // Limit on the whole transfer; none by default.
  std::optional<std::chrono::milliseconds> total_timeout;
  // When set, a transfer whose answer has not begun (its status line) within
  // this limit fails with "request for url (A) timed out: no answer within N".
  std::optional<std::chrono::milliseconds> first_byte_timeout;
  // When set, a transfer whose body comes slower than this on average over a
  // whole window fails with "the answer from url (A) was too slow: under R"
  // (transfer_rate.hpp; the average counts from the start, waiting included).
  std::optional<MinimumRate> minimum_rate;
  // Redirects followed in a row; one more is an error.
  long max_redirects = 10;
  // Schemes the first address and every redirect may use.
  std::vector<std::string> allowed_schemes{"http", "https"};
  // Largest body that get() keeps in memory.
  std::size_t max_body_bytes = std::size_t{64} << 20;
  // Whether a proxy named by the environment (http_proxy and the like) is
  // used; requests to devices on the local network go straight to them.
  bool use_environment_proxy = true;
};

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// The final answer after redirects: status, headers, the address that gave it.
struct ResponseHead {
  long status = 0;
  std::string url;
  std::vector<Header> headers;

  // The first header of that name (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
  // The announced body length; none when absent or not a plain number.
  std::optional<std::uint64_t> content_length() const;
};

struct Response : ResponseHead {
  std::string body;
};

// Sees the head of every answer as its headers end, in order: each redirect
// (and interim answer) on the way, then the final answer before its body.
// `url` is the address that gave that answer.
using HeadFn = std::function<void(const ResponseHead& head)>;
// Called as bytes arrive: bytes so far, and the announced total when known.
using ProgressFn = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;
// Receives the body piece by piece; an error stops the transfer and is the
// call's result.
using ChunkFn = std::function<Status(std::string_view chunk)>;

// Options are meant for designated initialisers: {.error_for_status = true}.

struct RequestOptions {
  std::vector<Header> headers{};
  // When set, a final status from 400 to 599 is an error and no body is read.
  bool error_for_status = false;
  HeadFn on_head{};
  // A stop requested here ends the transfer (even one that waits for bytes)
  // with "the transfer from url (A) was stopped".
  std::stop_token stop{};
};

struct DownloadOptions {
  std::vector<Header> headers{};
  ProgressFn progress{};
  // When set, a body of another length is an error, and one that grows past
  // it (or announces more) ends the download as soon as it does.
  std::optional<std::uint64_t> expected_size{};
  // When set, a body with another digest is an error.
  std::optional<ExpectedDigest> expected_digest{};
  HeadFn on_head{};
  // As for requests: a stop ends the download as a failure.
  std::stop_token stop{};
  // When set, the most the body may be (an expected size above it is refused
  // before the request); a body that announces more or grows past it ends
  // the download as soon as it does.
  std::optional<std::uint64_t> max_size{};
  // When set, a download slower than this on average over a whole window
  // ends (transfer_rate.hpp).
  std::optional<MinimumRate> minimum_rate{};
  // What is downloaded, as the failure sentences name it ("the Java 21
  // runtime"); the destination's file name when empty.
  std::string what{};
  // When set, told whether one of the download's own bounds (its size, the
  // free disk space, the rate) ended it, as opposed to the transfer itself
  // (address, connection, status) or a check of the finished body.
  bool* ended_by_bound = nullptr;
};

// The standard reason phrase of a status ("Unauthorized" for 401); empty
// for a status without one.
std::string_view reason_phrase(long status);

// The error for a status from 400 to 599, naming the status and the address,
// for example "HTTP status client error (404 Not Found) for url (http://h/x)".
Error status_error(long status, std::string_view url);
// A success for any other status.
Status check_status(long status, std::string_view url);

class Client {
 public:
  Client();
  explicit Client(Settings settings);

  const Settings& settings() const noexcept { return settings_; }

  // GET with the body kept in memory (at most max_body_bytes). The status is
  // not checked unless the options ask for it.
  Result<Response> get(std::string_view url, const RequestOptions& options = {}) const;

  // POST of `body`, sent with the header "Content-Type: <content_type>"; the
  // answer is kept and judged as for get(). A redirect with 301, 302 or 303
  // is followed with a GET, as browsers do.
  Result<Response> post(std::string_view url, std::string_view body, std::string_view content_type,
                        const RequestOptions& options = {}) const;

  // GET with the body of the final answer handed to `on_chunk` as it arrives.
  Result<ResponseHead> get_streamed(std::string_view url, const ChunkFn& on_chunk,
                                    const RequestOptions& options = {}) const;

  // GET into `destination`: a status from 400 to 599 is an error; the body is
  // written to a temporary file beside the destination, flushed, checked
  // against the expected size and digest, and only then renamed over the
  // destination. On any failure the temporary file is removed and the
  // destination is left as it was. The destination's folder must exist.
  // The writes keep the disk's byte and inode floors (disk_floor.hpp), from
  // the announced size up front and as the bytes arrive; a floor reached, or
  // a disk or quota that is full, ends the download with "not enough free
  // disk space to download <what>".
  Status download_to(std::string_view url, const std::filesystem::path& destination,
                     const DownloadOptions& options = {}) const;

  // The same calls, run on the blocking pool. The client is copied into the
  // task, so it need not outlive the awaiting coroutine.
  Task<Result<Response>> get_async(std::string url, RequestOptions options = {}) const;
  Task<Result<Response>> post_async(std::string url, std::string body, std::string content_type,
                                    RequestOptions options = {}) const;
  Task<Status> download_to_async(std::string url, std::filesystem::path destination,
                                 DownloadOptions options = {}) const;

 private:
  Settings settings_;
};

}  // namespace hq::core::http
