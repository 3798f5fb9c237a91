/*
 * Installs the crossplay plug-ins from the download service. install_geyser_plugins picks a
 * platform name and content folder by loader and creates the folder. It then calls fetch_plugin
 * for Geyser and, only for the spigot platform, for Floodgate. fetch_plugin gets the address and
 * digest of the newest version's latest build from geyser_download and hands them to
 * download_file. Every document is read through fetch_geyser_document, which turns a decoding
 * failure into geyser_unknown_form's message.
 */
#include "server/provisioning/geyser.hpp"

#include "core/codec/read.hpp"
#include "core/http/os_error.hpp"
#include "server/provisioning/download.hpp"

#include <fmt/format.h>

#include <system_error>

namespace hq::server::download {
namespace {

namespace fs = std::filesystem;

// A GeyserMC document. An answer that is not one (an error page, a changed
// format) is told in the program's words, with the reader's reason but not
// where in the text it stopped.
template <class T>
core::Task<core::Result<T>> fetch_geyser_document(const core::http::Client& client, std::string url) {
  // fetch_text gets the default options, so the body is read whatever the status; an error page
  // then fails in the decoder instead.
  auto body = co_await fetch_text(client, std::move(url));
  if (!body) co_return std::move(body).error();
  auto document = codec::read_detailed<T>(*body);
  // Only the decoder's reason is kept; its position in the text is dropped.
  if (!document) co_return core::Error(geyser_unknown_form(document.error().reason));
  co_return std::move(document).value();
}

core::Task<core::Status> fetch_plugin(const Settings& settings, std::string project_url, std::string platform,
                                      fs::path destination) {
  // Any failure in reading the version or build documents ends the install before the jar is
  // requested.
  auto artifact = co_await geyser_download(settings, project_url, platform);
  if (!artifact) co_return std::move(artifact).error();
  // The service publishes no size: the jar ceiling bounds it.
  FileDownload jar{.url = artifact->url,
                   .destination = destination,
                   .kind = DownloadKind::jar,
                   .what = destination.filename().string(),
                   .published_size = std::nullopt,
                   .digest = core::ExpectedDigest{core::DigestAlgorithm::sha256, artifact->sha256}};
  co_return co_await download_file(settings, std::move(jar));
}

// "geyser" for the Geyser project's address.
std::string project_name(std::string_view project_url) {
  // The text after the last "/" is taken, or the whole text when there is none:
  // ".../v2/projects/floodgate" gives "floodgate".
  const auto slash = project_url.rfind('/');
  return std::string(slash == std::string_view::npos ? project_url : project_url.substr(slash + 1));
}

}  // namespace

std::string geyser_unknown_form(std::string_view reason) {
  return fmt::format("the GeyserMC download service answered in a form Hollowquill does not know ({})", reason);
}

std::string geyser_project_url(const Settings& settings) { return settings.endpoints.geyser + "/v2/projects/geyser"; }
std::string floodgate_project_url(const Settings& settings) {
  return settings.endpoints.geyser + "/v2/projects/floodgate";
}

core::Task<core::Result<GeyserArtifact>> geyser_download(const Settings& settings, std::string project_url,
                                                         std::string platform) {
  const auto client = document_client(settings);
  auto project = co_await fetch_geyser_document<GeyserProjectVersions>(client, project_url);
  if (!project) co_return std::move(project).error();
  // An empty list is refused here, before back() is called on it.
  if (project->versions.empty()) co_return core::Error("no versions published");
  // The last listed version is taken, encoded as one path segment, and used as the base of the
  // build and download addresses.
  const std::string version = project_url + "/versions/" + path_segment(project->versions.back());

  const std::string latest_url = version + "/builds/latest";
  auto build = co_await fetch_geyser_document<GeyserLatestBuild>(client, latest_url);
  if (!build) co_return std::move(build).error();
  const auto found = build->downloads.find(platform);
  // A platform missing from the build, an absent digest and an empty digest all get the same
  // error, so no download runs without a digest to check it.
  if (found == build->downloads.end() || !found->second.sha256 || found->second.sha256->empty()) {
    co_return core::Error(fmt::format(
        "GeyserMC lists no SHA-256 digest for the {} download of {} {} build {}, so it cannot be checked", platform,
        project_name(project_url), project->versions.back(), build->build));
  }
  // The address joins the version address, the build number and the encoded platform, as in
  // ".../versions/2.4/builds/600/downloads/spigot".
  co_return GeyserArtifact{fmt::format("{}/builds/{}/downloads/{}", version, build->build, path_segment(platform)),
                           *found->second.sha256};
}

core::Task<core::Status> install_geyser_plugins(const Settings& settings, std::filesystem::path server_folder,
                                                Loader loader) {
  std::string platform;
  fs::path content;
  // Paper takes spigot-platform jars in plugins and Fabric takes mods; vanilla and Forge are
  // refused before anything is created on disk.
  switch (loader) {
    case Loader::paper:
      platform = "spigot";
      content = server_folder / "plugins";
      break;
    case Loader::fabric:
      platform = "fabric";
      content = server_folder / "mods";
      break;
    case Loader::vanilla:
    case Loader::forge: co_return core::Error("GeyserMC crossplay is only supported on Paper or Fabric servers");
  }
  // create_directories runs through spawn_blocking and does not fail when the folders already
  // exist.
  auto made = co_await core::spawn_blocking([&]() -> core::Status {
    std::error_code error;
    fs::create_directories(content, error);
    if (error) return core::os_error(error);
    return core::success();
  });
  if (!made) co_return made;

  const std::string geyser_url = geyser_project_url(settings);
  const fs::path geyser_jar = content / "Geyser.jar";
  // Geyser is fetched first; when it fails, Floodgate is not attempted.
  if (auto geyser = co_await fetch_plugin(settings, geyser_url, platform, geyser_jar); !geyser) co_return geyser;
  // Floodgate is added only for the spigot platform, and its download result becomes the result of
  // the call.
  if (platform == "spigot") {
    const std::string floodgate_url = floodgate_project_url(settings);
    const fs::path floodgate_jar = content / "Floodgate.jar";
    co_return co_await fetch_plugin(settings, floodgate_url, platform, floodgate_jar);
  }
  co_return core::success();
}

}  // namespace hq::server::download
