/*
 * Implements the HTTP client on libcurl's easy interface: each call builds one Transfer, which
 * sets up a fresh easy handle from the Settings and routes libcurl's header, write and progress
 * callbacks back into the object through its `this` pointer. Header lines rebuild a ResponseHead
 * for each answer, and the first body byte fixes the final status and address. Each body piece
 * then goes to a Sink that keeps it in memory (read_whole), forwards it (get_streamed) or writes
 * it into a PartFile (download_to). A callback that fails stores its Error in stop_reason_ and
 * aborts the transfer, and perform() returns that Error ahead of libcurl's own code. Downloads
 * commit the part file by fsync and rename only after the size and digest checks pass; the *_async
 * forms run the same calls on the blocking pool.
 */
#include "core/http/client.hpp"

#include "core/disk_floor.hpp"
#include "core/http/os_error.hpp"
#include "core/reserved_names.hpp"

#include <curl/curl.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <random>

namespace hq::core::http {

namespace {

// Runs curl_global_init at most once per process, however many threads race here; Client's
// constructor and each Transfer both call it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Compares byte by byte with ASCII case folding through unsigned char, so "content-length" matches
// "Content-Length"; texts of different lengths never match.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Only spaces and tabs are dropped at the front, but trailing CR and LF go too, because libcurl
// hands over each header line with its line ending still attached.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// The address as errors show it: without any user name or password.
std::string shown_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority = scheme_end + 3;
  const auto authority_end = url.find_first_of("/?#", authority);
  const auto at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}


// Only 400 to 599 count; redirects, 1xx answers and 0 (no answer yet) never do.
bool is_error_status(long status) { return status >= 400 && status <= 599; }

// "512 MiB", "1 GiB", "1000 bytes": in the largest unit that divides it.
std::string size_text(std::uint64_t bytes) {
  // Tries GiB, then MiB, then KiB, and takes the first that divides exactly: 536870912 gives "512
  // MiB", 1536 is no multiple of 1024 and stays "1536 bytes", and 0 skips every unit.
  constexpr std::uint64_t kKiB = 1024;
  if (bytes != 0 && bytes % (kKiB * kKiB * kKiB) == 0) return std::to_string(bytes / (kKiB * kKiB * kKiB)) + " GiB";
  if (bytes != 0 && bytes % (kKiB * kKiB) == 0) return std::to_string(bytes / (kKiB * kKiB)) + " MiB";
  if (bytes != 0 && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// A length or size of at most 19 digits (any such value fits 64 bits).
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  // Nineteen nines is below 2^64, so the loop cannot overflow. Empty text, a sign, a space or any
  // other non-digit gives nothing.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// The code of a status line such as "HTTP/1.1 302 Found".
long status_of_line(std::string_view line) {
  // For "HTTP/1.1 302 Found" the first space is at index 8 and the three characters after it parse
  // to 302. A line with no space, or with non-digits there, yields 0, which is_error_status does
  // not treat as an error.
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  const auto code = parse_decimal(line.substr(space + 1, 3));
  return code ? static_cast<long>(*code) : 0;
}

Error stopped_error(std::string_view url) {
  return Error{"the transfer from url (" + shown_url(url) + ") was stopped"};
}

// One easy handle with the client's settings and the callbacks' state.
class Transfer {
 public:
  // When curl_easy_init fails, the body stops early and leaves the handle null; perform() then
  // reports that no request could be started.
  Transfer(const Settings& settings, std::string_view url, const std::vector<Header>& headers,
           HeadFn on_head = {}, std::stop_token stop = {})
      : url_(url), easy_(curl_easy_init()), on_head_(std::move(on_head)), stop_(std::move(stop)) {
    global_init();
    if (easy_ == nullptr) return;
    error_buffer_.fill('\0');
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_.data());
    // NOSIGNAL keeps libcurl from using signals for its time-outs, since these calls run on
    // several threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, settings.max_redirects);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    // These two options form the stall limit: fewer than the set bytes per second over the whole
    // window makes libcurl fail with a time-out code.
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, settings.stall_min_bytes_per_second);
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stall_window.count()));
    if (settings.total_timeout) {
      curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout->count()));
    }
    // These bounds are enforced by within_bounds() from the progress callback, not by libcurl
    // options.
    first_byte_timeout_ = settings.first_byte_timeout;
    if (settings.minimum_rate) {
      minimum_rate_ = settings.minimum_rate;
      rate_watch_.emplace(*settings.minimum_rate, RateWatch::Clock::now());
    }
    // Joined into a list such as "http,https" and applied to the first address and to every
    // redirect, so a redirect cannot switch to a scheme the settings leave out.
    std::string schemes;
    for (const auto& scheme : settings.allowed_schemes) {
      if (!schemes.empty()) schemes += ',';
      schemes += scheme;
    }
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, schemes.c_str());
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, schemes.c_str());
    if (!settings.user_agent.empty()) curl_easy_setopt(easy_, CURLOPT_USERAGENT, settings.user_agent.c_str());
    // An empty proxy string turns off proxies, including those named by the environment.
    if (!settings.use_environment_proxy) curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    for (const auto& header : headers) {
      const std::string line = header.name + ": " + header.value;
      header_list_ = curl_slist_append(header_list_, line.c_str());
    }
    if (header_list_ != nullptr) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
    // The callbacks receive `this` as their data pointer; copying is deleted, so the handle only
    // ever points back to the object that owns it.
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    // The progress callback is installed only when a stop token, a first-byte limit or a rate
    // floor needs it; watch() can install it later.
    if (stop_.stop_possible() || first_byte_timeout_ || rate_watch_) watch_progress();
  }

  ~Transfer() {
    curl_slist_free_all(header_list_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Decides what happens to each body piece; an Error stops the transfer.
  using Sink = std::function<Status(std::string_view chunk, const ResponseHead& head)>;

  // Runs `check` as the transfer goes on, waiting included; an error ends
  // the transfer and is its result.
  void watch(std::function<Status()> check) {
    // Must come before perform(); it stores the check and turns on the progress callback that runs
    // it.
    check_ = std::move(check);
    watch_progress();
  }

  // The address of the answer so far (after redirects).
  std::string current_url() const {
    char* effective = nullptr;
    if (easy_ != nullptr) curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective);
    return effective != nullptr ? std::string(effective) : url_;
  }

  // Makes the request a POST of `body`, which must outlive perform().
  void send_body(std::string_view body) {
    if (easy_ == nullptr) return;
    // The size is given explicitly, so a body holding NUL bytes is sent whole instead of being
    // measured as a C string. An empty view gets a literal "" so the pointer is never null.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  }

  // Runs the request. The sink sees the body of the final answer only.
  Result<ResponseHead> perform(bool error_for_status, Sink sink) {
    if (easy_ == nullptr) return Error{"could not start an HTTP request"};
    // A stop that was already requested ends the call before any connection is made.
    if (stop_.stop_requested()) return stopped_error(url_);
    error_for_status_ = error_for_status;
    sink_ = std::move(sink);
    // Blocks until the transfer ends; all the callbacks run on this thread in the meantime.
    const CURLcode code = curl_easy_perform(easy_);
    // Read again after the transfer, so status and address are those of the last answer even when
    // no body byte arrived.
    fill_final_head();
    // When a callback aborted the transfer, libcurl's code only says so; the stored reason is the
    // meaningful error and wins.
    if (stop_reason_) return std::move(*stop_reason_);
    if (code != CURLE_OK) return transfer_error(code);
    // Covers answers with an empty body, which never reach the status check in on_write.
    if (error_for_status_ && is_error_status(head_.status)) return status_error(head_.status, head_.url);
    return head_;
  }

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const std::string_view line(data, size * count);
    // Every status line, redirects and interim 1xx answers included, starts a fresh header list,
    // so head_.headers ends up holding only the last answer's headers.
    if (line.starts_with("HTTP/")) {
      // A new answer (after a redirect or an interim answer): start over.
      self->head_.headers.clear();
      self->head_.status = status_of_line(line);
      self->answered_ = true;
      self->in_head_ = true;
    } else if (trim(line).empty()) {
      // The blank line closes a head; the exchange clears in_head_, so on_head_ fires once per
      // answer, with the address that gave it.
      if (std::exchange(self->in_head_, false) && self->on_head_) {
        char* current = nullptr;
        curl_easy_getinfo(self->easy_, CURLINFO_EFFECTIVE_URL, &current);
        self->head_.url = current != nullptr ? std::string(current) : self->url_;
        self->on_head_(self->head_);
      }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      self->head_.headers.push_back(
          Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
    // Returning anything but the full length would make libcurl abort the transfer.
    return size * count;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const std::size_t length = size * count;
    // The first body piece belongs to the final answer, so its status and address become known
    // here. With error_for_status, an error status stops the transfer before the sink sees a byte.
    if (!self->body_started_) {
      self->body_started_ = true;
      self->fill_final_head();
      if (self->error_for_status_ && is_error_status(self->head_.status)) {
        self->stop_reason_ = status_error(self->head_.status, self->head_.url);
        // Returning 0 makes libcurl fail with a write error; perform() reports stop_reason_
        // instead.
        return 0;
      }
    }
    if (self->stop_.stop_requested()) {
      self->stop_reason_ = stopped_error(self->head_.url);
      return 0;
    }
    // Counted before the sink runs, so the rate floor sees every body byte received, whether or
    // not the sink keeps it.
    self->body_received_ += length;
    // Without a sink the body is read and discarded.
    if (!self->sink_) return length;
    if (auto status = self->sink_(std::string_view(data, length), self->head_); !status) {
      self->stop_reason_ = std::move(status).error();
      return 0;
    }
    return length;
  }

  // The progress callback runs about once a second even while nothing
  // arrives, so a stop or a check also ends a transfer that is waiting.
  void watch_progress() {
    if (easy_ == nullptr) return;
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
  }

  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Transfer*>(self_ptr);
    // Returning 1 aborts. The order is: an error already stored, the stop token, the settings'
    // bounds, then the caller's check. The head is refreshed first so each error names the address
    // reached so far.
    if (self->stop_reason_) return 1;
    if (self->stop_.stop_requested()) {
      self->fill_final_head();
      self->stop_reason_ = stopped_error(self->head_.url);
      return 1;
    }
    if (auto bounded = self->within_bounds(); !bounded) {
      self->fill_final_head();
      self->stop_reason_ = std::move(bounded).error();
      return 1;
    }
    if (!self->check_) return 0;
    if (auto checked = self->check_(); !checked) {
      self->fill_final_head();
      self->stop_reason_ = std::move(checked).error();
      return 1;
    }
    return 0;
  }

  // The settings' own bounds: the first byte of the answer in time, then
  // the body at least at the floor's rate.
  Status within_bounds() {
    const auto now = RateWatch::Clock::now();
    // answered_ turns true at any status line, even a redirect's. With a 10-second limit and no
    // status line within 10 seconds of construction, the next progress call fails.
    if (first_byte_timeout_ && !answered_ && now - started_ >= *first_byte_timeout_) {
      return Error{"request for url (" + shown_url(current_url()) + ") timed out: no answer within " +
                   duration_text(*first_byte_timeout_)};
    }
    // Measures body bytes of the answer against the time since the Transfer was built.
    if (rate_watch_ && rate_watch_->too_slow(body_received_, now)) {
      return Error{"the answer from url (" + shown_url(current_url()) + ") was too slow: under " +
                   describe(*minimum_rate_)};
    }
    return success();
  }

  void fill_final_head() {
    long status = 0;
    // RESPONSE_CODE is the code of the last answer received; EFFECTIVE_URL is the address after
    // redirects, with the starting address as fallback.
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    head_.status = status;
    char* effective = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective);
    head_.url = effective != nullptr ? std::string(effective) : url_;
  }

  Error transfer_error(CURLcode code) const {
    // The error buffer's text is more specific than curl_easy_strerror, so it is used whenever
    // libcurl wrote one.
    std::string detail = error_buffer_.data();
    if (detail.empty()) detail = curl_easy_strerror(code);
    const std::string where = shown_url(head_.url);
    switch (code) {
      case CURLE_TOO_MANY_REDIRECTS:
        return Error{"error following redirect for url (" + where + "): too many redirects"};
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
        return Error{"cannot request url (" + where + "): " + detail};
      case CURLE_OPERATION_TIMEDOUT:
        return Error{"request for url (" + where + ") timed out: " + detail};
      default:
        break;
    }
    // Other codes are split by how far the transfer got: once any status line or body byte
    // arrived, the failure is put on reading the answer; otherwise it is put on sending the
    // request.
    if (body_started_ || answered_) {
      return Error{"error reading the response body from url (" + where + "): " + detail};
    }
    return Error{"error sending request for url (" + where + "): " + detail};
  }

  std::string url_;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  // libcurl writes failure text here, so it must live as long as the handle, as this member does.
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
  ResponseHead head_;
  HeadFn on_head_;
  std::stop_token stop_;
  Sink sink_;
  std::function<Status()> check_;
  // Start point of the first-byte limit, taken when the Transfer is built rather than when
  // perform() runs.
  RateWatch::Clock::time_point started_ = RateWatch::Clock::now();
  std::optional<std::chrono::milliseconds> first_byte_timeout_;
  std::optional<MinimumRate> minimum_rate_;
  std::optional<RateWatch> rate_watch_;
  std::uint64_t body_received_ = 0;
  bool error_for_status_ = false;
  // answered_: some status line arrived; in_head_: between a status line and its blank line;
  // body_started_: on_write has run.
  bool answered_ = false;
  bool in_head_ = false;
  bool body_started_ = false;
  // Set by the first callback that aborts; later progress calls see it and keep aborting.
  std::optional<Error> stop_reason_;
};

// The sentence of a download the disk has no room for.
Error no_room(std::string_view what) { return Error{"not enough free disk space to download " + std::string(what)}; }

// The temporary file a download is written to, removed unless committed. A
// disk or quota that is full fails with no_room(what), not the system's text.
class PartFile {
 public:
  PartFile(std::filesystem::path destination, std::string what)
      : destination_(std::move(destination)), what_(std::move(what)) {}
  // An uncommitted temporary is unlinked here, so any early return from download_to removes it;
  // commit() clears temporary_ to keep the renamed file.
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  Status open() {
    if (fd_ >= 0) return success();
    // Up to 16 names are tried beside the destination, so the final rename stays within one
    // folder. O_EXCL never opens an existing file, and only EEXIST leads to another try; after 16
    // clashes the result is an EEXIST error.
    for (int attempt = 0; attempt < 16; ++attempt) {
      auto candidate = destination_.parent_path() / reserved::make(reserved::kind::kDownload, ".part");
      const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        fd_ = fd;
        temporary_ = std::move(candidate);
        return success();
      }
      // Errors here go through os_error rather than failure(), so out_of_room stays false for
      // them.
      if (errno != EEXIST) return os_error(errno);
    }
    return os_error(EEXIST);
  }

  Status write(std::string_view data) {
    while (!data.empty()) {
      // A short write leaves the rest for the next round and EINTR retries; a return of 0 fails,
      // since it would otherwise loop forever.
      const ssize_t written = ::write(fd_, data.data(), data.size());
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return failure(errno);
      if (written == 0) return Error{"failed to write whole buffer"};
      data.remove_prefix(static_cast<std::size_t>(written));
    }
    return success();
  }

  // Flushes and closes the file and renames it over the destination.
  Status commit() {
    // When no body piece arrived, the file is not open yet; open() creates it here so an empty
    // download still yields an empty destination file.
    if (auto opened = open(); !opened) return opened;
    // fsync comes before the rename, so the data reaches the disk before the destination name
    // points at it.
    if (::fsync(fd_) != 0) return failure(errno);
    // fd_ becomes -1 before close, so the destructor never closes it again; temporary_ is kept
    // until the rename succeeds, so a failure still removes the file.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return failure(errno);
    if (::rename(temporary_.c_str(), destination_.c_str()) != 0) return os_error(errno);
    temporary_.clear();
    return success();
  }

  const std::filesystem::path& temporary() const { return temporary_; }
  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Whether a write or the commit failed because the disk or quota is full.
  bool out_of_room() const { return out_of_room_; }

 private:
  Error failure(int error_number) {
    // Records whether this errno means a full disk or quota, so download_to can count the failure
    // as one of its bounds.
    out_of_room_ = disk::is_out_of_room(error_number);
    if (out_of_room_) return no_room(what_);
    return os_error(error_number);
  }

  std::filesystem::path destination_;
  std::string what_;
  bool out_of_room_ = false;
  std::filesystem::path temporary_;
  int fd_ = -1;
};

// Hex digests compare without regard to case, so "ABCD" matches "abcd".
bool same_hex(std::string_view a, std::string_view b) { return iequals(a, b); }

// Runs the transfer with the body kept in memory, at most `cap` bytes.
Result<Response> read_whole(Transfer& transfer, bool error_for_status, std::size_t cap) {
  Response response;
  auto too_large = [cap](const ResponseHead& at) {
    return Error{"the answer from url (" + shown_url(at.url) + ") is larger than " + std::to_string(cap) + " bytes"};
  };
  auto head = transfer.perform(error_for_status, [&](std::string_view chunk, const ResponseHead& at) -> Status {
    // Only the first piece checks the announced Content-Length, so an oversized answer fails
    // before anything is kept. The running check catches the rest: with a cap of 100 and 90 bytes
    // kept, a 20-byte piece fails.
    if (response.body.empty()) {
      if (const auto announced = at.content_length(); announced && *announced > cap) return too_large(at);
    }
    if (response.body.size() + chunk.size() > cap) return too_large(at);
    response.body.append(chunk);
    return success();
  });
  if (!head) return std::move(head).error();
  // Copies the head into the Response's base part; the sink has already filled the body.
  static_cast<ResponseHead&>(response) = std::move(*head);
  return response;
}

Task<Result<Response>> run_get(Client client, std::string url, RequestOptions options) {
  // The parameters are held by value in the coroutine frame, so the lambda's references stay valid
  // while the blocking call runs; the optional result is unwrapped here.
  co_return *(co_await spawn_blocking([&] { return std::optional(client.get(url, options)); }));
}

Task<Result<Response>> run_post(Client client, std::string url, std::string body, std::string content_type,
                                RequestOptions options) {
  co_return *(co_await spawn_blocking(
      [&] { return std::optional(client.post(url, body, content_type, options)); }));
}

}  // namespace

std::string_view reason_phrase(long status) {
  // Only these statuses have a phrase; any other gives an empty view, and status_error then leaves
  // the phrase out.
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return {};
  }
}

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  // Scans in arrival order, so a repeated header yields its first value.
  for (const auto& header : headers) {
    if (iequals(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ResponseHead::content_length() const {
  const auto value = header("Content-Length");
  // An absent header gives nothing, and so does a value such as "1e3" or "-1" that is not a plain
  // decimal.
  return value ? parse_decimal(*value) : std::nullopt;
}

Error status_error(long status, std::string_view url) {
  std::string text = "HTTP status ";
  text += status < 500 ? "client error (" : "server error (";
  text += std::to_string(status);
  // The phrase is added only when reason_phrase knows the status, so 418 gives "HTTP status client
  // error (418) for url (...)".
  if (const auto reason = reason_phrase(status); !reason.empty()) {
    text += ' ';
    text += reason;
  }
  text += ") for url (" + shown_url(url) + ")";
  return Error{std::move(text)};
}

Status check_status(long status, std::string_view url) {
  if (is_error_status(status)) return status_error(status, url);
  return success();
}

Client::Client() : Client(Settings{}) {}
// Sets up libcurl before any Transfer is made from this client.
Client::Client(Settings settings) : settings_(std::move(settings)) { global_init(); }

Result<Response> Client::get(std::string_view url, const RequestOptions& options) const {
  Transfer transfer(settings_, url, options.headers, options.on_head, options.stop);
  return read_whole(transfer, options.error_for_status, settings_.max_body_bytes);
}

Result<Response> Client::post(std::string_view url, std::string_view body, std::string_view content_type,
                              const RequestOptions& options) const {
  std::vector<Header> headers;
  headers.reserve(options.headers.size() + 1);
  // Content-Type goes first, ahead of the caller's headers.
  headers.push_back(Header{"Content-Type", std::string(content_type)});
  headers.insert(headers.end(), options.headers.begin(), options.headers.end());
  Transfer transfer(settings_, url, headers, options.on_head, options.stop);
  transfer.send_body(body);
  return read_whole(transfer, options.error_for_status, settings_.max_body_bytes);
}

Result<ResponseHead> Client::get_streamed(std::string_view url, const ChunkFn& on_chunk,
                                          const RequestOptions& options) const {
  Transfer transfer(settings_, url, options.headers, options.on_head, options.stop);
  // The head argument is ignored; an error from on_chunk aborts the transfer and becomes the
  // result.
  return transfer.perform(options.error_for_status,
                          [&](std::string_view chunk, const ResponseHead&) { return on_chunk(chunk); });
}

Status Client::download_to(std::string_view url, const std::filesystem::path& destination,
                           const DownloadOptions& options) const {
  const std::string what = options.what.empty() ? destination.filename().string() : options.what;
  // Set by every failure that comes from the download's own bounds; result() reports it only when
  // the call fails.
  bool bound_hit = false;
  // Ends the download on one of its own bounds.
  auto bound = [&](Error error) -> Status {
    bound_hit = true;
    return error;
  };
  auto result = [&](Status status) {
    if (options.ended_by_bound != nullptr) *options.ended_by_bound = !status && bound_hit;
    return status;
  };
  // The most the body may be: its published size, else the cap.
  const std::optional<std::uint64_t> limit = options.expected_size ? options.expected_size : options.max_size;
  auto too_large = [&](std::string_view at) {
    const std::string where = "the download of " + what + " from url (" + shown_url(at) + ") is larger than ";
    if (options.expected_size) return Error{where + "the " + std::to_string(*limit) + " bytes published for it"};
    return Error{where + size_text(*limit) + ", the most allowed for it"};
  };
  // Refused before any connection is made, since a published size over the maximum could never
  // pass.
  if (options.expected_size && options.max_size && *options.expected_size > *options.max_size) {
    return result(bound(Error{what + " is published with " + std::to_string(*options.expected_size) +
                              " bytes, more than the " + size_text(*options.max_size) + " allowed for it"}));
  }

  PartFile part(destination, what);
  std::optional<disk::FloorKeeper> floor;
  std::optional<Hasher> hasher;
  if (options.expected_digest) hasher.emplace(options.expected_digest->algorithm);
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;

  Transfer transfer(settings_, url, options.headers, options.on_head, options.stop);
  if (options.minimum_rate) {
    // The rate watch counts bytes written to the part file against the time since this point and
    // reports a slow download as a bound.
    transfer.watch([&, watch = RateWatch(*options.minimum_rate, RateWatch::Clock::now())]() mutable -> Status {
      if (!watch.too_slow(received, RateWatch::Clock::now())) return success();
      return bound(Error{"the download of " + what + " from url (" + shown_url(transfer.current_url()) +
                         ") was too slow: under " + describe(*options.minimum_rate)});
    });
  }
  // Status checking is always on here, so an error status ends the transfer before the part file
  // exists.
  auto head = transfer.perform(true, [&](std::string_view chunk, const ResponseHead& at) -> Status {
    // The first piece checks the announced length against the limit and the free space, and only
    // then creates the part file and its floor keeper.
    if (!part.is_open()) {
      total = at.content_length();
      if (limit && total && *total > *limit) return bound(too_large(at.url));
      // Room for the part file and the whole announced body, before any of
      // it is written.
      const std::uint64_t announced = total ? *total : options.expected_size.value_or(0);
      if (auto room = disk::room_of(destination.parent_path());
          room && disk::shortage(*room, announced, 1) != disk::Shortage::none) {
        return bound(no_room(what));
      }
      if (auto opened = part.open(); !opened) return opened;
      floor.emplace(part.fd());
    }
    // received never exceeds the limit, so the subtraction cannot wrap; with a limit of 100 and 90
    // bytes received, a 20-byte piece is refused.
    if (limit && chunk.size() > *limit - received) return bound(too_large(at.url));
    if (floor->before_write(chunk.size()) != disk::Shortage::none) return bound(no_room(what));
    if (auto written = part.write(chunk); !written) {
      // A failed write counts as a bound only when the disk or quota was full.
      bound_hit = part.out_of_room();
      return written;
    }
    if (hasher) hasher->update(chunk);
    received += chunk.size();
    if (options.progress) options.progress(received, total);
    return success();
  });
  if (!head) return result(std::move(head).error());

  const std::string where = shown_url(head->url);
  // A body that ends short of the published size, say 90 of 100 bytes, fails here; a longer one
  // was already stopped by the limit.
  if (options.expected_size && received != *options.expected_size) {
    return result(Error{"the download from url (" + where + ") has " + std::to_string(received) +
                        " bytes, expected " + std::to_string(*options.expected_size)});
  }
  if (hasher) {
    const std::string actual = hasher->finish();
    if (!same_hex(actual, options.expected_digest->hex)) {
      return result(Error{"the download from url (" + where + ") has the " +
                          std::string(digest_name(options.expected_digest->algorithm)) + " digest " + actual +
                          ", expected " + options.expected_digest->hex});
    }
  }
  // Reached only after the size and digest checks pass; a failing fsync or close counts as a bound
  // when the disk was full.
  auto committed = part.commit();
  bound_hit = part.out_of_room();
  return result(std::move(committed));
}

Task<Result<Response>> Client::get_async(std::string url, RequestOptions options) const {
  // *this is copied into run_get's by-value parameter, so the task keeps its own Client.
  return run_get(*this, std::move(url), std::move(options));
}

Task<Result<Response>> Client::post_async(std::string url, std::string body, std::string content_type,
                                          RequestOptions options) const {
  return run_post(*this, std::move(url), std::move(body), std::move(content_type), std::move(options));
}

namespace {
Task<Status> run_download(Client client, std::string url, std::filesystem::path destination,
                          DownloadOptions options) {
  // As in run_get: the frame owns the arguments that the lambda's references point to.
  co_return *(co_await spawn_blocking(
      [&] { return std::optional(client.download_to(url, destination, options)); }));
}
}  // namespace

Task<Status> Client::download_to_async(std::string url, std::filesystem::path destination,
                                       DownloadOptions options) const {
  return run_download(*this, std::move(url), std::move(destination), std::move(options));
}

}  // namespace hq::core::http
