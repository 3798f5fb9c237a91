/*
 * Fetches a Paper server jar. download_paper asks the builds endpoint for the version's builds,
 * using a copy of the settings that carries the Hollowquill User-Agent. best_paper_build picks a
 * build, and download_file fetches that build's server download, checked against its SHA-256 and
 * published size. An error status becomes a sentence through no_builds, which adds the service's
 * message when the body has one.
 */
#include "server/provisioning/paper.hpp"

#include "core/codec/read.hpp"
#include "server/provisioning/download.hpp"

#include <fmt/format.h>

#include <utility>

namespace hq::server::download {
namespace {

constexpr std::string_view kNoBuildsForVersion = "paper has no builds for that version";

// Higher is better; stable and recommended builds count alike.
int channel_rank(std::string_view channel) {
  if (channel == "STABLE" || channel == "RECOMMENDED") return 3;
  if (channel == "BETA") return 2;
  if (channel == "ALPHA") return 1;
  return 0;
}

bool has_server_download(const PaperBuild& build) { return build.downloads && build.downloads->server; }

// The sentence for an error answer, with the service's own message when its
// body carries one.
core::Error no_builds(std::string_view body) {
  // An unreadable body or an empty message falls back to the bare sentence rather than failing a
  // second time.
  auto answer = codec::read<PaperErrorAnswer>(body);
  if (answer && answer->message && !answer->message->empty()) {
    return core::Error(fmt::format("{}: {}", kNoBuildsForVersion, *answer->message));
  }
  return core::Error(std::string(kNoBuildsForVersion));
}

Settings with_user_agent(Settings settings) {
  // Settings is taken by value, so the caller's settings keep their own user agent, while the
  // builds request and download_file both use this copy.
  settings.http.user_agent = paper_user_agent(settings.endpoints.product_web_address);
  return settings;
}

}  // namespace

std::string paper_user_agent(std::string_view product_web_address) {
  return fmt::format("Hollowquill/{} ({})", HQ_APP_VERSION, product_web_address);
}

std::optional<PaperBuild> best_paper_build(const std::vector<PaperBuild>& builds) {
  const PaperBuild* best = nullptr;
  for (const PaperBuild& build : builds) {
    if (!has_server_download(build)) continue;
    if (best == nullptr) {
      best = &build;
      continue;
    }
    const int rank = channel_rank(build.channel);
    const int best_rank = channel_rank(best->channel);
    // Example: BETA id 10, then STABLE id 9, then STABLE id 8 gives id 9, because rank 3 beats 2,
    // and id 8 ties on rank but has the lower id.
    if (rank > best_rank || (rank == best_rank && build.id > best->id)) best = &build;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

core::Task<core::Status> download_paper(const Settings& base_settings, std::string version,
                                        std::filesystem::path destination) {
  const Settings settings = with_user_agent(base_settings);
  const std::string builds_url =
      settings.endpoints.paper + "/v3/projects/paper/versions/" + path_segment(version) + "/builds";
  const auto client = document_client(settings);
  auto answer = co_await client.get_async(builds_url);
  if (!answer) co_return std::move(answer).error();
  // Only 4xx and 5xx answers count as errors here; any other status goes on to be read as a builds
  // list.
  if (answer->status >= 400 && answer->status <= 599) co_return no_builds(answer->body);
  auto builds = codec::read<std::vector<PaperBuild>>(answer->body);
  if (!builds) co_return unreadable_document(builds_url, builds.error());
  const auto build = best_paper_build(*builds);
  if (!build) co_return core::Error("no paper builds found");

  // best_paper_build returns only builds whose downloads and server download are present, so both
  // dereferences here have values.
  const PaperDownload& jar = *build->downloads->server;
  if (!jar.checksums || !jar.checksums->sha256 || jar.checksums->sha256->empty()) {
    co_return core::Error(fmt::format(
        "Paper build {} of version {} lists no SHA-256 digest, so its server jar cannot be checked", build->id,
        version));
  }
  FileDownload download{.url = jar.url,
                        .destination = destination,
                        .kind = DownloadKind::jar,
                        .what = "server.jar",
                        .published_size = jar.size,
                        .digest = core::ExpectedDigest{core::DigestAlgorithm::sha256, *jar.checksums->sha256}};
  co_return co_await download_file(settings, std::move(download));
}

}  // namespace hq::server::download
