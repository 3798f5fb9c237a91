#include "web/routes_ai.hpp"

#include "ai/model_file.hpp"
#include "core/codec/write.hpp"
#include "core/disk_floor.hpp"
#include "core/http/digest.hpp"
#include "core/http/os_error.hpp"
#include "core/reserved_names.hpp"

#include <boost/asio/this_coro.hpp>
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
constexpr std::string_view kInterrupted = "connection interrupted while downloading the model";
constexpr std::string_view kWriteNothing = "failed to write whole buffer";
constexpr std::string_view kDamaged =
    "the downloaded model does not match the checksum announced by Hugging Face; the download was discarded";
constexpr std::string_view kAbandoned = "the model download was abandoned";
constexpr std::string_view kNoRoom = "not enough free disk space to download the model";
constexpr std::string_view kNotGguf =
    "the download is not a model file (a GGUF model begins with \"GGUF\"); the download was discarded";
constexpr std::string_view kGgufMagic = "GGUF";

// What the hub answered in place of the file: "Hugging Face answered 404 Not
// Found instead of the model file".
core::Error hub_refused(long status) {
  std::string text = "Hugging Face answered " + std::to_string(status);
  if (const auto reason = core::http::reason_phrase(status); !reason.empty()) {
    text += ' ';
    text += reason;
  }
  text += " instead of the model file";
  return core::Error(std::move(text));
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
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

// The part file: created in the model's folder when the body starts, under
// a working name of the program's own, and removed unless renamed into place.
// It keeps the disk's floor of free space, up front for the announced size
// and before each write.
class PartFile {
 public:
  explicit PartFile(std::filesystem::path folder)
      : path_(std::move(folder) / core::reserved::make(core::reserved::kind::kDownload, ".part")) {}
  ~PartFile() { discard(); }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  bool is_open() const noexcept { return fd_ >= 0; }

  // Opens the file; refuses when `announced` more bytes would not leave the
  // floor free.
  core::Status open(std::optional<std::uint64_t> announced) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) return failure(errno);
    floor_.emplace(fd_);
    if (announced) {
      const auto room = core::disk::room_of(fd_);
      if (room && core::disk::shortage(*room, *announced, 0) != core::disk::Shortage::none) {
        return core::Error(std::string(kNoRoom));
      }
    }
    return core::success();
  }

  // Refuses `bytes` more when they would bring the disk below its floor.
  core::Status make_room(std::uint64_t bytes) {
    if (floor_->before_write(bytes) != core::disk::Shortage::none) return core::Error(std::string(kNoRoom));
    return core::success();
  }

  core::Status write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t written = ::write(fd_, data.data(), data.size());
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return failure(errno);
      if (written == 0) return core::Error(std::string(kWriteNothing));
      data.remove_prefix(static_cast<std::size_t>(written));
    }
    return core::success();
  }

  // Flushes, closes and renames the file over `target`.
  core::Status commit(const std::filesystem::path& target) {
    if (::fsync(fd_) != 0) return failure(errno);
    if (::close(std::exchange(fd_, -1)) != 0) return failure(errno);
    if (::rename(path_.c_str(), target.c_str()) != 0) return failure(errno);
    committed_ = true;
    return core::success();
  }

 private:
  // A full disk or quota in the program's words, anything else in the system's.
  static core::Error failure(int error) {
    if (core::disk::is_out_of_room(error)) return core::Error(std::string(kNoRoom));
    return core::os_error(error);
  }

  void discard() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!committed_) ::unlink(path_.c_str());
  }

  std::filesystem::path path_;
  int fd_ = -1;
  std::optional<core::disk::FloorKeeper> floor_;
  bool committed_ = false;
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

ModelDownloader::ModelDownloader(ModelDownloadOptions options) : options_(std::move(options)) {}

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

  // The transfer runs on the blocking pool, so an abort of this task
  // requests a stop that the transfer watches.
  auto cancel = std::make_shared<std::stop_source>();
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (auto slot = cancellation.slot(); slot.is_connected()) {
    slot.assign([cancel](asio::cancellation_type) { cancel->request_stop(); });
  }
  const std::stop_callback on_stop(stop, [cancel] { cancel->request_stop(); });
  struct CancelOnExit {
    std::shared_ptr<std::stop_source> source;
    ~CancelOnExit() { source->request_stop(); }
  } cancel_on_exit{cancel};

  // The job owns the download's end: the flag drops only once the transfer
  // and its file are finished with, even when this task is gone by then.
  auto work = [self = shared_from_this(), cancelled = cancel->get_token()] {
    auto outcome = self->run(cancelled);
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

core::Status ModelDownloader::run(std::stop_token cancelled) {
  const auto target = ai::model_path();
  if (!target) return core::Error(std::string(kNoDataDir));
  std::error_code error;
  std::filesystem::create_directories(target->parent_path(), error);
  if (error) return core::os_error(error);
  // What downloads before this one left when they were cut off.
  ai::remove_unfinished_downloads();

  PartFile part(target->parent_path());

  // The hub's redirect answer announces the file's size and SHA-256; the
  // final answer from the content network does not repeat them.
  bool answered = false;
  std::optional<std::uint64_t> linked_size;
  std::optional<std::string> linked_sha256;
  core::http::ResponseHead last_head;
  auto on_head = [&](const core::http::ResponseHead& head) {
    answered = true;
    if (const auto size = head.header("x-linked-size")) linked_size = parse_size(*size);
    if (const auto tag = head.header("x-linked-etag")) linked_sha256 = sha256_of_etag(*tag);
    last_head = head;
  };

  std::optional<std::uint64_t> expected_size;
  core::Hasher hasher(core::DigestAlgorithm::sha256);
  std::uint64_t received = 0;
  std::string magic;  // the body's first bytes, up to the length of the GGUF magic
  // Called with the final answer's head before its first body byte (or at
  // the end for an empty body).
  auto begin = [&](const core::http::ResponseHead& head) -> core::Status {
    // Only a success is the file; an error page or a redirect without a
    // target would otherwise be kept as the model.
    if (head.status < 200 || head.status > 299) return hub_refused(head.status);
    const auto content_length = head.content_length();
    total_bytes_.store(content_length.value_or(0));
    expected_size = linked_size ? linked_size : content_length;
    return part.open(expected_size);
  };
  // Each piece is checked before it is written, in this order: the size it
  // brings the body to, the disk's floor and, once the first bytes are there,
  // that they begin a model file.
  auto accept = [&](std::string_view chunk) -> core::Status {
    if (!part.is_open()) {
      if (auto started = begin(last_head); !started) return started;
    }
    const std::uint64_t after = received + chunk.size();
    if (expected_size && after > *expected_size) {
      return core::Error("the model download was larger than announced: more than " + std::to_string(*expected_size) +
                         " bytes arrived; the download was discarded");
    }
    if (!expected_size && after > options_.unannounced_limit) {
      return core::Error("the model download announced no size and passed " +
                         std::to_string(options_.unannounced_limit) + " bytes; the download was discarded");
    }
    if (auto room = part.make_room(chunk.size()); !room) return room;
    if (magic.size() < kGgufMagic.size()) {
      magic.append(chunk.substr(0, kGgufMagic.size() - magic.size()));
      if (magic.size() == kGgufMagic.size() && magic != kGgufMagic) return core::Error(std::string(kNotGguf));
    }
    return part.write(chunk);
  };
  std::optional<core::Error> own_failure;
  auto on_chunk = [&](std::string_view chunk) -> core::Status {
    auto written = accept(chunk);
    if (!written) {
      own_failure = written.error();
      return written;
    }
    hasher.update(chunk);
    received += chunk.size();
    downloaded_bytes_.fetch_add(chunk.size());
    return core::success();
  };

  auto settings = options_.http;
  settings.total_timeout.reset();
  const core::http::Client client(std::move(settings));
  const auto url = options_.hub_url + std::string(kModelHubPath);
  auto head = client.get_streamed(url, on_chunk, {.on_head = on_head, .stop = cancelled});
  if (!head) {
    if (own_failure) return std::move(*own_failure);
    if (cancelled.stop_requested()) return core::Error(std::string(kAbandoned));
    // Before any answer the client's own sentence says what failed.
    if (!answered) return std::move(head).error();
    return core::Error(std::string(kInterrupted));
  }
  if (!part.is_open()) {
    if (auto started = begin(*head); !started) return started;
  }

  if (expected_size && received != *expected_size) {
    return core::Error("the model download ended early: received " + std::to_string(received) + " of " +
                       std::to_string(*expected_size) + " bytes; the download was discarded");
  }
  if (magic != kGgufMagic) return core::Error(std::string(kNotGguf));
  if (linked_sha256 && !iequal(hasher.finish(), *linked_sha256)) return core::Error(std::string(kDamaged));
  return part.commit(*target);
}

void add_ai_routes(Router& api, std::shared_ptr<ModelDownloader> downloader) {
  api.get("/ai/status", [downloader](Request&) { return status_route(downloader); });
  api.post("/ai/download",
           [downloader](Request& request) { return download_route(downloader, request.disconnected); });
}

}  // namespace hq::web::routes
