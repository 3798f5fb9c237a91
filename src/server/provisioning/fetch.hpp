#pragma once
// What every provisioning request shares: the services' base addresses, the
// time limits, and the reading of the services' JSON documents.

#include "core/codec/read.hpp"
#include "core/endpoints.hpp"
#include "core/http/client.hpp"
#include "core/outside_shares.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "server/provisioning/archive_extract.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace hq::server::download {

// The most a download may be when its service publishes no size: server
// jars, installers and plug-ins; Java runtime and Bedrock archives.
inline constexpr std::uint64_t kJarCeiling = std::uint64_t{512} << 20;
inline constexpr std::uint64_t kArchiveCeiling = std::uint64_t{1} << 30;
// The slowest a download may go on average (documents have their
// whole-request limit instead).
inline constexpr core::http::MinimumRate kDownloadMinimumRate{4096, std::chrono::seconds(60)};

struct Settings {
  // Base addresses of the outside services.
  core::Endpoints endpoints = core::endpoints();
  // Connect and stall limits of every request, downloads included.
  core::http::Settings http{};
  // Limit on a whole document request (manifest, build lists, links).
  std::chrono::milliseconds document_timeout{std::chrono::minutes(2)};
  // Limit on the "-version" probe of a managed Java runtime.
  std::chrono::milliseconds java_probe_timeout{std::chrono::seconds(30)};
  // Ceiling of what a runtime archive or the Bedrock package may unpack to.
  std::uint64_t archive_expanded_limit = kArchiveExpandedLimit;
  // Limit on one run of the Forge installer.
  std::chrono::milliseconds forge_installer_timeout{std::chrono::minutes(15)};
  // Bounds of every download (download.hpp).
  core::http::MinimumRate download_minimum_rate = kDownloadMinimumRate;
  std::uint64_t jar_ceiling = kJarCeiling;
  std::uint64_t archive_ceiling = kArchiveCeiling;
};

// The settings of a look-up made for a dashboard request, which takes a place
// of its kind's share (core/outside_shares.hpp): no whole-request limit while
// its client waits, but each answer's first byte within `bounds.first_byte`
// and then at least the bounds' rate floor.
Settings for_dashboard_lookup(Settings settings, const core::OutsideBounds& bounds);

// A client for document requests: the settings' limits plus the whole-request
// limit. Downloads use Client(settings.http) (no whole-request limit, since
// large files may take long; the stall limit still applies).
core::http::Client document_client(const Settings& settings);

// GET of a document; the body whatever the status, unless the options ask
// for a status check.
core::Task<core::Result<std::string>> fetch_text(const core::http::Client& client, std::string url,
                                                 core::http::RequestOptions options = {});

// The error for a body that is not the expected document.
core::Error unreadable_document(std::string_view url, const core::Error& reason);

// GET of a document read as T by the record codec.
template <class T>
core::Task<core::Result<T>> fetch_document(const core::http::Client& client, std::string url,
                                           core::http::RequestOptions options = {}) {
  auto body = co_await fetch_text(client, url, std::move(options));
  if (!body) co_return std::move(body).error();
  auto document = codec::read<T>(*body);
  if (!document) co_return unreadable_document(url, document.error());
  co_return std::move(document).value();
}

// A text made safe as one segment of a URL path: everything but letters,
// digits and "-._~" percent-encoded, and a segment made only of dots encoded
// whole, so it cannot climb in the path.
std::string path_segment(std::string_view text);

}  // namespace hq::server::download
