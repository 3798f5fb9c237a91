/*
 * Looks up the address of the Linux Bedrock server package from the download-links service and
 * installs the package into a server folder. install_bedrock_server runs its steps in order. It
 * resolves the address, creates the folder on a blocking thread, and downloads the ZIP into that
 * folder with the browser-like agent. It then unzips the package on a blocking thread, deletes the
 * archive and adds execute bits to bedrock_server. A failing step ends the install, and its error
 * is returned unchanged.
 */
#include "server/provisioning/bedrock.hpp"

#include "core/http/os_error.hpp"
#include "server/provisioning/archive_extract.hpp"
#include "server/provisioning/download.hpp"

#include <system_error>

namespace hq::server::download {
namespace {

namespace fs = std::filesystem;

// Takes the settings by value and returns the changed copy, so the caller's HTTP settings are left
// as they were.
core::http::Settings with_user_agent(core::http::Settings http) {
  http.user_agent = std::string(kBedrockUserAgent);
  return http;
}

// An existing folder is not an error for create_directories.
core::Status make_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return core::os_error(error);
  return core::success();
}

// extract_zip runs without apply_unix_modes, so every file gets default permissions and only
// bedrock_server gains execute bits below.
core::Status unpack(const fs::path& archive, const fs::path& folder, std::uint64_t expanded_limit) {
  ExtractOptions options;
  options.expanded_limit = expanded_limit;
  options.shown_as = "the Bedrock server package";
  if (auto extracted = extract_zip(archive, folder, options); !extracted) return extracted;
  std::error_code error;
  // Runs only after a successful extraction, so a failed one leaves the archive in place; a
  // failure to remove it is ignored.
  fs::remove(archive, error);  // a leftover archive does no harm
  const fs::path program = folder / kBedrockServerProgram;
  // symlink_status does not follow links, so a link named bedrock_server, or nothing at all under
  // that name, fails the check.
  if (!fs::is_regular_file(fs::symlink_status(program, error))) {
    return core::Error("the Bedrock server package holds no bedrock_server");
  }
  // perm_options::add keeps the existing bits and sets the three execute bits; this call
  // overwrites the error_code left by symlink_status.
  fs::permissions(program, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add, error);
  if (error) return core::os_error(error);
  return core::success();
}

}  // namespace

// Takes the links by value so that the match can be moved out; the first exact match wins.
std::optional<BedrockLink> find_bedrock_link(std::vector<BedrockLink> links, std::string_view wanted) {
  for (auto& link : links) {
    if (link.download_type == wanted) return std::move(link);
  }
  return std::nullopt;
}

core::Task<core::Result<std::string>> bedrock_server_url(const Settings& settings) {
  const std::string url = settings.endpoints.bedrock_links + "/api/v1.0/download/links";
  core::http::Settings http = with_user_agent(settings.http);
  // The links document is bounded by the document timeout rather than by the HTTP settings' own
  // total timeout.
  http.total_timeout = settings.document_timeout;
  const core::http::Client client(std::move(http));
  auto answer = co_await client.get_async(url);
  if (!answer) co_return std::move(answer).error();
  // Only statuses from 400 to 599 count as failures here; the body of any other status is decoded.
  if (answer->status >= 400 && answer->status <= 599) {
    co_return core::Error("could not reach Mojang's Bedrock download service");
  }
  auto document = codec::read<BedrockLinksResponse>(answer->body);
  if (!document) co_return unreadable_document(url, document.error());
  auto link = find_bedrock_link(std::move(document->result.links), kBedrockServerLinkType);
  if (!link) co_return core::Error("no Bedrock server build published for this platform right now");
  co_return std::move(link->download_url);
}

core::Task<core::Status> install_bedrock_server(const Settings& settings, std::filesystem::path server_folder) {
  auto url = co_await bedrock_server_url(settings);
  if (!url) co_return std::move(url).error();
  if (auto made = co_await core::spawn_blocking([&] { return make_folder(server_folder); }); !made) co_return made;
  const fs::path archive = server_folder / "bedrock-server.zip";
  Settings with_agent = settings;
  with_agent.http = with_user_agent(settings.http);
  // The links service publishes neither a size nor a digest of the package.
  FileDownload package{.url = *url,
                       .destination = archive,
                       .kind = DownloadKind::archive,
                       .what = "the Bedrock server package",
                       .published_size = std::nullopt,
                       .digest = std::nullopt};
  if (auto downloaded = co_await download_file(with_agent, std::move(package)); !downloaded) co_return downloaded;
  // Copied into a local before the lambda, which captures by reference and runs while this frame
  // waits for it.
  const std::uint64_t limit = settings.archive_expanded_limit;
  co_return co_await core::spawn_blocking([&] { return unpack(archive, server_folder, limit); });
}

}  // namespace hq::server::download
