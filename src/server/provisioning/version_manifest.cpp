/*
 * Reads the game's version manifest and a version's own document through the document client.
 * fetch_version_meta fetches the manifest, finds the version's entry and fetches the document at
 * that entry's url, with both requests under the same stop token. required_java_major and
 * fetch_version_ids are built on these two fetches.
 */
#include "server/provisioning/version_manifest.hpp"

namespace hq::server::download {

std::string manifest_url(const Settings& settings) {
  return settings.endpoints.manifest + "/mc/game/version_manifest_v2.json";
}

core::Task<core::Result<VersionManifest>> fetch_version_manifest(const Settings& settings, std::stop_token stop) {
  const auto client = document_client(settings);
  const std::string url = manifest_url(settings);
  core::http::RequestOptions options;
  options.stop = std::move(stop);
  co_return co_await fetch_document<VersionManifest>(client, url, std::move(options));
}

std::optional<VersionEntry> find_version(const VersionManifest& manifest, std::string_view id) {
  for (const auto& entry : manifest.versions) {
    if (entry.id == id) return entry;
  }
  return std::nullopt;
}

core::Task<core::Result<VersionMeta>> fetch_version_meta(const Settings& settings, std::string version,
                                                        std::stop_token stop) {
  // stop is copied rather than moved, because the request for the version's document below takes
  // it too.
  auto manifest = co_await fetch_version_manifest(settings, stop);
  if (!manifest) co_return std::move(manifest).error();
  auto entry = find_version(*manifest, version);
  // The manifest is fetched again on each call, so each lookup costs two requests.
  if (!entry) co_return core::Error("unknown vanilla version " + version);
  const auto client = document_client(settings);
  core::http::RequestOptions options;
  options.stop = std::move(stop);
  co_return co_await fetch_document<VersionMeta>(client, entry->url, std::move(options));
}

core::Task<core::Result<std::uint32_t>> required_java_major(const Settings& settings, std::string version,
                                                            std::stop_token stop) {
  auto meta = co_await fetch_version_meta(settings, version, std::move(stop));
  if (!meta) co_return std::move(meta).error();
  // A document without javaVersion gives kDefaultJavaMajor, which is 21.
  co_return meta->java_version ? meta->java_version->major_version : kDefaultJavaMajor;
}

core::Task<core::Result<std::vector<std::string>>> fetch_version_ids(const Settings& settings,
                                                                     bool include_snapshots, std::stop_token stop) {
  auto manifest = co_await fetch_version_manifest(settings, std::move(stop));
  if (!manifest) co_return std::move(manifest).error();
  co_return release_version_ids(std::move(manifest->versions), include_snapshots);
}

std::vector<std::string> release_version_ids(std::vector<VersionEntry> entries, bool include_snapshots) {
  std::vector<std::string> ids;
  for (auto& entry : entries) {
    // Only release entries pass, plus snapshot entries when include_snapshots is set. The entries
    // are taken by value so that their ids can be moved out.
    if (entry.type == "release" || (include_snapshots && entry.type == "snapshot")) {
      ids.push_back(std::move(entry.id));
    }
  }
  return ids;
}

}  // namespace hq::server::download
