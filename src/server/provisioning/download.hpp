#pragma once
// One file fetched from one address: a GET that follows redirects, treats a
// status from 400 to 599 as failure and puts the body at the destination only
// once it arrived whole (a temporary file beside it is renamed into place), so
// a failed download never leaves a partial file behind. The destination's
// folder must exist.
//
// Every download of server software, plug-ins, runtimes and packages goes
// through download_file, which bounds it: it ends as soon as the body passes
// its published size, or without one the ceiling of its kind (512 MiB for
// jars and installers, 1 GiB for archives); it keeps the disk's free-space
// floor; and it ends when its average rate stays below 4 KiB/s over 60 s.

#include "core/http/client.hpp"
#include "core/http/digest.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "server/provisioning/fetch.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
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

// What decides a download's ceiling.
enum class DownloadKind { jar, archive };

// One bounded download and what its service publishes about it.
struct FileDownload {
  std::string url;
  std::filesystem::path destination;
  DownloadKind kind = DownloadKind::jar;
  // As the failure sentences name it; the destination's file name when empty.
  std::string what;
  // A published size larger than the ceiling is refused before the request.
  std::optional<std::uint64_t> published_size;
  std::optional<core::ExpectedDigest> digest;
};

// The download with the settings' client (limits and user agent), their
// minimum rate and the ceiling of its kind. When `ended_by_bound` is set it
// is told whether one of those bounds (size, disk space, rate) ended it.
core::Task<core::Status> download_file(const Settings& settings, FileDownload download,
                                       bool* ended_by_bound = nullptr);

}  // namespace hq::server::download
