#pragma once
// The on-device model routes of the API router (nested under /api):
// GET /ai/status reports whether the model file is present and how far a
// running download has got; POST /ai/download fetches the file from the model
// hub and answers when the download has ended (200, or 502 with a sentence).
//
// At most one download runs at a time. The file is streamed into a part file
// of the program's own working name beside the model and renamed over it only
// when it is whole: it begins with the GGUF magic, its length equals the
// announced size and, when the hub announces one, its SHA-256 equals the
// hub's digest. The transfer stops as soon as the body passes the announced
// size (or, with none announced, ModelDownloadOptions::unannounced_limit),
// would bring the disk below its floor of free space, or begins with anything
// but the magic. Any other ending removes the part file and leaves an earlier
// model untouched (it may be memory-mapped while a crash is explained, so it
// is never written in place).

#include "core/codec/describe.hpp"
#include "core/endpoints.hpp"
#include "core/http/client.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "web/router.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace hq::web::routes {

// The model file's path on the model hub.
inline constexpr std::string_view kModelHubPath =
    "/Qwen/Qwen2.5-0.5B-Instruct-GGUF/resolve/main/qwen2.5-0.5b-instruct-q4_k_m.gguf";

struct AiStatusResponse {
  bool downloaded = false;
  bool downloading = false;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
};

inline auto describe(codec::tag_t<AiStatusResponse>) {
  using R = AiStatusResponse;
  return codec::record<R>("AiStatusResponse", codec::field("downloaded", &R::downloaded),
                          codec::field("downloading", &R::downloading),
                          codec::field("downloaded_bytes", &R::downloaded_bytes),
                          codec::field("total_bytes", &R::total_bytes));
}

struct ModelDownloadOptions {
  // Base address of the model hub, no final slash.
  std::string hub_url = core::endpoints().model_hub;
  // Connect and stall limits; the whole download has no time limit.
  core::http::Settings http{};
  // The most a body that announces no size may bring.
  std::uint64_t unannounced_limit = std::uint64_t{2} << 30;
};

// The download state shared by both routes: make one per process. The model's
// place comes from ai::model_path().
class ModelDownloader : public std::enable_shared_from_this<ModelDownloader> {
 public:
  explicit ModelDownloader(ModelDownloadOptions options = {});

  // A snapshot of the counters, the flag and whether the model is present.
  core::Task<AiStatusResponse> status() const;

  // Runs one download to its end: nothing, or the sentence of the failure.
  // A stop requested on `stop` (the route passes the request's
  // `disconnected`) or abandoning the awaiting task stops the transfer as a
  // failure; the flag and the counters are reset once the transfer has
  // actually stopped.
  core::Task<core::Status> download(std::stop_token stop);

 private:
  core::Status run(std::stop_token cancelled);

  ModelDownloadOptions options_;
  std::atomic<bool> in_progress_{false};
  std::atomic<std::uint64_t> downloaded_bytes_{0};
  std::atomic<std::uint64_t> total_bytes_{0};
};

// GET /ai/status and POST /ai/download.
void add_ai_routes(Router& api, std::shared_ptr<ModelDownloader> downloader);

}  // namespace hq::web::routes
