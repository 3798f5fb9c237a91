/*
 * Fetches single files with the HTTP client: the two download_to_file overloads pass a call
 * straight to a default or caller-given client, while download_file turns a FileDownload and the
 * provisioning Settings into the client's download options before making the one request.
 */
#include "server/provisioning/download.hpp"

namespace hq::server::download {

core::Task<core::Status> download_to_file(std::string url, std::filesystem::path destination) {
  return core::http::Client().download_to_async(std::move(url), std::move(destination));
}

core::Task<core::Status> download_to_file(const core::http::Client& client, std::string url,
                                          std::filesystem::path destination, core::http::DownloadOptions options) {
  return client.download_to_async(std::move(url), std::move(destination), std::move(options));
}

core::Task<core::Status> download_file(const Settings& settings, FileDownload download, bool* ended_by_bound) {
  core::http::DownloadOptions options;
  options.expected_size = download.published_size;
  // The ceiling follows the kind: archive takes settings.archive_ceiling and every other kind
  // (jar) takes settings.jar_ceiling.
  options.max_size = download.kind == DownloadKind::archive ? settings.archive_ceiling : settings.jar_ceiling;
  options.expected_digest = std::move(download.digest);
  options.minimum_rate = settings.download_minimum_rate;
  options.what = std::move(download.what);
  // Only the pointer is handed on; download_file itself never writes the flag.
  options.ended_by_bound = ended_by_bound;
  // The client is built per call from settings.http, so its user agent and connect and stall
  // limits apply but the document whole-request limit does not.
  const core::http::Client client(settings.http);
  co_return co_await client.download_to_async(std::move(download.url), std::move(download.destination),
                                              std::move(options));
}

}  // namespace hq::server::download
