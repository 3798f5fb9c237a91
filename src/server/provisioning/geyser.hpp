#pragma once
// The GeyserMC plug-ins that let Bedrock players join a Java server: Geyser
// (and, on Paper, Floodgate) in its newest published build, fetched into the
// server's content folder and checked against the build's SHA-256; a build
// that lists none for the platform is refused.

#include "core/codec/describe.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "server/model/server_config.hpp"
#include "server/provisioning/fetch.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hq::server::download {

struct GeyserProjectVersions {
  std::vector<std::string> versions;  // oldest first
};
struct GeyserDownload {
  std::string name;
  std::optional<std::string> sha256;
};
// A build document (the latest build's address redirects to it).
struct GeyserLatestBuild {
  std::uint32_t build = 0;
  std::map<std::string, GeyserDownload> downloads;  // by platform
};

inline auto describe(codec::tag_t<GeyserProjectVersions>) {
  return codec::record<GeyserProjectVersions>("GeyserProjectVersions",
                                              codec::field("versions", &GeyserProjectVersions::versions));
}
inline auto describe(codec::tag_t<GeyserDownload>) {
  return codec::record<GeyserDownload>("GeyserDownload", codec::field("name", &GeyserDownload::name),
                                       codec::field("sha256", &GeyserDownload::sha256));
}
inline auto describe(codec::tag_t<GeyserLatestBuild>) {
  return codec::record<GeyserLatestBuild>("GeyserLatestBuild", codec::field("build", &GeyserLatestBuild::build),
                                          codec::field("downloads", &GeyserLatestBuild::downloads, codec::or_default));
}

// "the GeyserMC download service answered in a form Hollowquill does not
// know (<reason>)", the reason being the JSON reader's without its position
// ("missing field `versions`").
std::string geyser_unknown_form(std::string_view reason);

// The project addresses on the GeyserMC download service.
std::string geyser_project_url(const Settings& settings);
std::string floodgate_project_url(const Settings& settings);

// One platform's artifact of a project's newest build.
struct GeyserArtifact {
  std::string url;
  std::string sha256;
};

// The last listed version's latest build ("no versions published" for an
// empty list; a build without a SHA-256 digest for the platform is refused;
// an answer that is not the document expected, an error page included since
// the status is not looked at, fails with geyser_unknown_form). Downloads
// nothing.
core::Task<core::Result<GeyserArtifact>> geyser_download(const Settings& settings, std::string project_url,
                                                         std::string platform);

// Geyser.jar (and Floodgate.jar on Paper) into plugins (Paper) or mods
// (Fabric) of the server folder; an existing file is replaced. Other loaders
// fail with "GeyserMC crossplay is only supported on Paper or Fabric servers".
core::Task<core::Status> install_geyser_plugins(const Settings& settings, std::filesystem::path server_folder,
                                                Loader loader);

}  // namespace hq::server::download
