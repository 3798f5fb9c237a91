/*
 * Puts a server's software at a file path, chosen by loader. download_server_software returns at
 * once when anything exists at the destination, creates the parent folder, then hands off to the
 * step for that loader. download_vanilla reads the version's document through fetch_version_meta
 * and downloads its server jar checked against SHA-1 and size. download_fabric asks the Fabric
 * meta service for a loader version and an installer version and downloads the launcher built from
 * them, which comes with no size or digest to check.
 */
#include "server/provisioning/server_software.hpp"

#include "core/http/os_error.hpp"
#include "server/provisioning/download.hpp"
#include "server/provisioning/forge_install.hpp"
#include "server/provisioning/version_manifest.hpp"

#include <fmt/format.h>

#include <system_error>

namespace hq::server::download {
namespace {

namespace fs = std::filesystem;

core::Status make_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return core::os_error(error);
  return core::success();
}

}  // namespace

core::Task<core::Status> download_server_software(const Settings& settings, JavaRuntimes& runtimes, Loader loader,
                                                  std::string version, std::filesystem::path destination,
                                                  std::uint32_t java_major) {
  // symlink_status does not follow a final link, so even a dangling link counts as present. The
  // error code is dropped; a status that cannot be read is unknown, and exists treats it as
  // absent.
  const bool present = co_await core::spawn_blocking([&] {
    std::error_code error;
    return fs::exists(fs::symlink_status(destination, error));
  });
  if (present) co_return core::success();
  // Only the parent is created, since the destination is the jar's own file path.
  if (auto made = co_await core::spawn_blocking([&] { return make_folder(destination.parent_path()); }); !made) {
    co_return made;
  }
  switch (loader) {
    case Loader::vanilla: co_return co_await download_vanilla(settings, version, destination);
    case Loader::paper: co_return co_await download_paper(settings, version, destination);
    case Loader::fabric: co_return co_await download_fabric(settings, version, destination);
    case Loader::forge:
      co_return co_await install_forge(settings, runtimes, version, destination, java_major);
  }
  // Reached only for a Loader value outside the four cases, since each case returns.
  co_return core::Error("unknown loader");
}

core::Task<core::Status> download_vanilla(const Settings& settings, std::string version,
                                          std::filesystem::path destination) {
  auto meta = co_await fetch_version_meta(settings, version);
  if (!meta) co_return std::move(meta).error();
  auto& server = meta->downloads.server;
  if (!server) co_return core::Error(fmt::format("version {} has no server jar", version));
  // An empty digest is refused like a missing one, so download_file is never handed an empty
  // expected SHA-1.
  if (!server->sha1 || server->sha1->empty()) {
    co_return core::Error(fmt::format(
        "the server download of version {} lists no SHA-1 digest, so its server jar cannot be checked", version));
  }
  FileDownload jar{.url = server->url,
                   .destination = destination,
                   .kind = DownloadKind::jar,
                   .what = "server.jar",
                   .published_size = server->size,
                   .digest = core::ExpectedDigest{core::DigestAlgorithm::sha1, *server->sha1}};
  co_return co_await download_file(settings, std::move(jar));
}

core::Task<core::Status> download_fabric(const Settings& settings, std::string version,
                                         std::filesystem::path destination) {
  const std::string versions = settings.endpoints.fabric + "/v2/versions";
  const std::string game = path_segment(version);
  const auto client = document_client(settings);

  const std::string loaders_url = versions + "/loader/" + game;
  auto loaders = co_await fetch_document<std::vector<FabricLoaderVersion>>(client, loaders_url);
  if (!loaders) co_return std::move(loaders).error();
  if (loaders->empty()) co_return core::Error(fmt::format("no fabric loader available for {}", version));
  // The first entry of each list is taken. The installer list is fetched without the game version,
  // so the installer chosen does not depend on it.
  const std::string loader = loaders->front().loader.version;

  const std::string installers_url = versions + "/installer";
  auto installers = co_await fetch_document<std::vector<FabricInstallerVersion>>(client, installers_url);
  if (!installers) co_return std::move(installers).error();
  if (installers->empty()) co_return core::Error("no fabric installer versions published");
  const std::string installer = installers->front().version;

  // Example: base B, game 1.21, loader 0.16 and installer 1.0 give
  // B/v2/versions/loader/1.21/0.16/1.0/server/jar, each of the three values passed through
  // path_segment.
  const std::string url = fmt::format("{}/loader/{}/{}/{}/server/jar", versions, game, path_segment(loader),
                                      path_segment(installer));
  // Fabric publishes neither a size nor a digest of its server launcher.
  FileDownload jar{.url = url,
                   .destination = destination,
                   .kind = DownloadKind::jar,
                   .what = "server.jar",
                   .published_size = std::nullopt,
                   .digest = std::nullopt};
  co_return co_await download_file(settings, std::move(jar));
}

}  // namespace hq::server::download
