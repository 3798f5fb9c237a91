#pragma once
// One file fetched from one address: a GET that follows redirects, treats a
// status from 400 to 599 as failure and puts the body at the destination only
// once it arrived whole (a temporary file beside it is renamed into place), so
// a failed download never leaves a partial file behind. The destination's
// folder must exist.

#include "core/http/client.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

#include <filesystem>
#include <string>

namespace hq::server::download {

// Uses a fresh client with the default settings (no User-Agent, connect and
// stall time-outs, at most 10 redirects in a row).
core::Task<core::Status> download_to_file(std::string url, std::filesystem::path destination);

// The same with a caller's client (settings, user agent) and options
// (progress, expected size or digest).
core::Task<core::Status> download_to_file(const core::http::Client& client, std::string url,
                                          std::filesystem::path destination,
                                          core::http::DownloadOptions options = {});

}  // namespace hq::server::download
