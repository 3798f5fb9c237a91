#include "web/routes_ai.hpp"

#include "ai/model_file.hpp"
#include "core/codec/write.hpp"
#include "core/http/digest.hpp"
#include "core/http/os_error.hpp"

#include <boost/asio/this_coro.hpp>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <system_error>
#include <utility>

namespace hq::web::routes {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kAlreadyRunning = "a download is already in progress";
constexpr std::string_view kNoDataDir = "could not resolve app data directory";
constexpr std::string_view kHubRefused = "could not reach Hugging Face";
constexpr std::string_view kInterrupted = "connection interrupted while downloading the model";
constexpr std::string_view kWriteNothing = "failed to write whole buffer";
constexpr std::string_view kDamaged =
    "the downloaded model does not match the checksum announced by Hugging Face; the download was discarded";
constexpr std::string_view kAbandoned = "the model download was abandoned";

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<std::uint64_t> parse_size(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// The SHA-256 in an entity tag such as "\"9a3f...\"" or "W/\"9a3f...\""; other
// tags (a Git blob id of a small file) say nothing about the content.
std::optional<std::string> sha256_of_etag(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
  if (tag.size() != 64) return std::nullopt;
  for (const char c : tag) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  return std::string(tag);
}

// The ".part" file: created when the body starts, removed unless renamed
// into place.
class PartFile {
 public:
  explicit PartFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~PartFile() { discard(); }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  bool is_open() const noexcept { return fd_ >= 0; }

  core::Status open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return core::os_error(errno);
    return core::success();
  }

  core::Status write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t written = ::write(fd_, data.data(), data.size());
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return core::os_error(errno);
      if (written == 0) return core::Error(std::string(kWriteNothing));
      data.remove_prefix(static_cast<std::size_t>(written));
    }
    return core::success();
  }

  // Flushes, closes and renames the file over `target`.
  core::Status commit(const std::filesystem::path& target) {
    if (::fsync(fd_) != 0) return core::os_error(errno);
    if (::close(std::exchange(fd_, -1)) != 0) return core::os_error(errno);
    if (::rename(path_.c_str(), target.c_str()) != 0) return core::os_error(errno);
    committed_ = true;
    return core::success();
  }

 private:
  void discard() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!committed_) ::unlink(path_.c_str());
  }

  std::filesystem::path path_;
  int fd_ = -1;
  bool committed_ = false;
};

// One GET of the model file with libcurl, following redirects. Unlike the
// shared client it keeps what the hub's redirect answer announces (the
// file's size and SHA-256), which the final answer from the content network
// does not repeat, and it hands the final answer's head over before the body.
class HubTransfer {
 public:
  struct Announced {
    std::optional<std::uint64_t> linked_size;   // from a redirect answer
    std::optional<std::string> linked_sha256;   // from a redirect answer
    std::optional<std::uint64_t> content_length;  // of the final answer
  };
  // Called once before the first body byte (or at the end for an empty
  // body) with the final status; an error stops the transfer.
  using HeadFn = std::function<core::Status(long status, const Announced& announced)>;
  using ChunkFn = std::function<core::Status(std::string_view chunk)>;

  HubTransfer(std::string url, const core::http::Settings& settings, const std::atomic<bool>& cancelled)
      : url_(std::move(url)), cancelled_(cancelled), easy_(curl_easy_init()) {
    if (easy_ == nullptr) return;
    error_buffer_[0] = '\0';
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, settings.max_redirects);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, settings.stall_min_bytes_per_second);
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stall_window.count()));
    if (!settings.user_agent.empty()) curl_easy_setopt(easy_, CURLOPT_USERAGENT, settings.user_agent.c_str());
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &HubTransfer::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &HubTransfer::on_write);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &HubTransfer::on_progress);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
  }
  ~HubTransfer() {
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
  }
  HubTransfer(const HubTransfer&) = delete;
  HubTransfer& operator=(const HubTransfer&) = delete;

  core::Status perform(HeadFn on_head, ChunkFn on_chunk) {
    if (easy_ == nullptr) return core::Error("could not start an HTTP request");
    on_head_ = std::move(on_head);
    on_chunk_ = std::move(on_chunk);
    const CURLcode code = curl_easy_perform(easy_);
    if (stop_) return std::move(*stop_);
    if (code != CURLE_OK) {
      if (!answered_) {
        std::string detail = error_buffer_;
        if (detail.empty()) detail = curl_easy_strerror(code);
        return core::Error("error sending request for url (" + url_ + "): " + detail);
      }
      return core::Error(std::string(kInterrupted));
    }
    if (!head_seen_) return deliver_head();
    return core::success();
  }

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<HubTransfer*>(self_ptr);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      self->answered_ = true;
      self->announced_.content_length.reset();
      return line.size();
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return line.size();
    const auto name = trim(line.substr(0, colon));
    const auto value = trim(line.substr(colon + 1));
    if (iequal(name, "content-length")) {
      self->announced_.content_length = parse_size(value);
    } else if (iequal(name, "x-linked-size")) {
      self->announced_.linked_size = parse_size(value);
    } else if (iequal(name, "x-linked-etag")) {
      self->announced_.linked_sha256 = sha256_of_etag(value);
    }
    return line.size();
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<HubTransfer*>(self_ptr);
    const std::size_t length = size * count;
    if (!self->head_seen_) {
      if (auto head = self->deliver_head(); !head) return self->stop(std::move(head).error());
    }
    if (self->cancelled_.load()) return self->stop(core::Error(std::string(kAbandoned)));
    if (auto written = self->on_chunk_(std::string_view(data, length)); !written) {
      return self->stop(std::move(written).error());
    }
    return length;
  }

  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<HubTransfer*>(self_ptr);
    if (!self->cancelled_.load()) return 0;
    self->stop(core::Error(std::string(kAbandoned)));
    return 1;
  }

  core::Status deliver_head() {
    head_seen_ = true;
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    return on_head_(status, announced_);
  }

  std::size_t stop(core::Error error) {
    if (!stop_) stop_ = std::move(error);
    return 0;
  }

  std::string url_;
  const std::atomic<bool>& cancelled_;
  CURL* easy_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  Announced announced_;
  HeadFn on_head_;
  ChunkFn on_chunk_;
  bool answered_ = false;
  bool head_seen_ = false;
  std::optional<core::Error> stop_;
};

core::Task<Response> status_route(std::shared_ptr<ModelDownloader> downloader) {
  const auto status = co_await downloader->status();
  co_return Response::json(codec::write_compact(status));
}

core::Task<Response> download_route(std::shared_ptr<ModelDownloader> downloader, std::stop_token disconnected) {
  const auto outcome = co_await downloader->download(std::move(disconnected));
  if (!outcome) co_return Response::text(502, outcome.error().message);
  co_return Response::empty(200);
}

}  // namespace

ModelDownloader::ModelDownloader(ModelDownloadOptions options) : options_(std::move(options)) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

core::Task<AiStatusResponse> ModelDownloader::status() const {
  AiStatusResponse status;
  status.downloaded_bytes = downloaded_bytes_.load();
  status.total_bytes = total_bytes_.load();
  status.downloaded = co_await ai::model_downloaded();
  status.downloading = in_progress_.load();
  co_return status;
}

core::Task<core::Status> ModelDownloader::download(std::stop_token stop) {
  if (in_progress_.exchange(true)) co_return core::Error(std::string(kAlreadyRunning));
  downloaded_bytes_.store(0);
  total_bytes_.store(0);

  // The transfer runs on the blocking pool and cannot be interrupted from
  // outside, so an abort of this task raises a flag that the transfer checks.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (auto slot = cancellation.slot(); slot.is_connected()) {
    slot.assign([cancelled](asio::cancellation_type) { cancelled->store(true); });
  }
  const std::stop_callback on_stop(stop, [cancelled] { cancelled->store(true); });
  struct CancelOnExit {
    std::shared_ptr<std::atomic<bool>> flag;
    ~CancelOnExit() { flag->store(true); }
  } cancel_on_exit{cancelled};

  // The job owns the download's end: the flag drops only once the transfer
  // and its file are finished with, even when this task is gone by then.
  auto work = [self = shared_from_this(), cancelled] {
    auto outcome = self->run(*cancelled);
    if (!outcome) {
      self->downloaded_bytes_.store(0);
      self->total_bytes_.store(0);
    }
    self->in_progress_.store(false);
    return outcome;
  };
  auto outcome = co_await core::spawn_blocking(work);
  if (auto slot = cancellation.slot(); slot.is_connected()) slot.clear();
  co_return outcome;
}

core::Status ModelDownloader::run(const std::atomic<bool>& cancelled) {
  const auto target = ai::model_path();
  if (!target) return core::Error(std::string(kNoDataDir));
  std::error_code error;
  std::filesystem::create_directories(target->parent_path(), error);
  if (error) return core::os_error(error);

  auto part_path = *target;
  part_path += ".part";
  PartFile part(part_path);

  std::optional<std::uint64_t> expected_size;
  std::optional<std::string> expected_sha256;
  core::Hasher hasher(core::DigestAlgorithm::sha256);
  std::uint64_t received = 0;

  auto on_head = [&](long status, const HubTransfer::Announced& announced) -> core::Status {
    // Only a success is the file; an error page or a redirect without a
    // target would otherwise be kept as the model.
    if (status < 200 || status > 299) return core::Error(std::string(kHubRefused));
    total_bytes_.store(announced.content_length.value_or(0));
    expected_size = announced.linked_size ? announced.linked_size : announced.content_length;
    expected_sha256 = announced.linked_sha256;
    return part.open();
  };
  auto on_chunk = [&](std::string_view chunk) -> core::Status {
    if (auto written = part.write(chunk); !written) return written;
    hasher.update(chunk);
    received += chunk.size();
    downloaded_bytes_.fetch_add(chunk.size());
    return core::success();
  };

  HubTransfer transfer(options_.hub_url + std::string(kModelHubPath), options_.http, cancelled);
  if (auto done = transfer.perform(on_head, on_chunk); !done) return done;

  if (expected_size && received != *expected_size) {
    return core::Error("the model download ended early: received " + std::to_string(received) + " of " +
                       std::to_string(*expected_size) + " bytes; the download was discarded");
  }
  if (expected_sha256 && !iequal(hasher.finish(), *expected_sha256)) return core::Error(std::string(kDamaged));
  return part.commit(*target);
}

void add_ai_routes(Router& api, std::shared_ptr<ModelDownloader> downloader) {
  api.get("/ai/status", [downloader](Request&) { return status_route(downloader); });
  api.post("/ai/download",
           [downloader](Request& request) { return download_route(downloader, request.disconnected); });
}

}  // namespace hq::web::routes
