#include "server/provisioning/download.hpp"

namespace hq::server::download {

core::Task<core::Status> download_to_file(std::string url, std::filesystem::path destination) {
  return core::http::Client().download_to_async(std::move(url), std::move(destination));
}

core::Task<core::Status> download_to_file(const core::http::Client& client, std::string url,
                                          std::filesystem::path destination, core::http::DownloadOptions options) {
  return client.download_to_async(std::move(url), std::move(destination), std::move(options));
}

}  // namespace hq::server::download
