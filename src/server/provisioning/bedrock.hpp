#pragma once
// The Bedrock Dedicated Server for Linux: its package's current address from
// Mojang's download-links service, and the package unpacked into a server
// folder with bedrock_server made executable.

#include "core/codec/describe.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "server/provisioning/fetch.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hq::server::download {

// Sent on the links request and on the package download: the service that
// serves the package stalls downloads from clients without a browser-like
// agent.
inline constexpr std::string_view kBedrockUserAgent = "Mozilla/5.0 (compatible; Hollowquill)";
// The link type of this platform's server package.
inline constexpr std::string_view kBedrockServerLinkType = "serverBedrockLinux";
// The server program inside the package.
inline constexpr std::string_view kBedrockServerProgram = "bedrock_server";

struct BedrockLink {
  std::string download_type;
  std::string download_url;
};
struct BedrockLinksResult {
  std::vector<BedrockLink> links;
};
struct BedrockLinksResponse {
  BedrockLinksResult result;
};

inline auto describe(codec::tag_t<BedrockLink>) {
  return codec::record<BedrockLink>("BedrockLink", codec::field("downloadType", &BedrockLink::download_type),
                                    codec::field("downloadUrl", &BedrockLink::download_url));
}
inline auto describe(codec::tag_t<BedrockLinksResult>) {
  return codec::record<BedrockLinksResult>("BedrockLinksResult", codec::field("links", &BedrockLinksResult::links));
}
inline auto describe(codec::tag_t<BedrockLinksResponse>) {
  return codec::record<BedrockLinksResponse>("BedrockLinksResponse",
                                             codec::field("result", &BedrockLinksResponse::result));
}

// The first link whose type equals `wanted` exactly (case counts).
std::optional<BedrockLink> find_bedrock_link(std::vector<BedrockLink> links, std::string_view wanted);

// The package's address. Failures: the HTTP client's text; "could not reach
// Mojang's Bedrock download service" for a status from 400 to 599; the
// decoding error; "no Bedrock server build published for this platform right
// now".
core::Task<core::Result<std::string>> bedrock_server_url(const Settings& settings);

// Downloads the package to bedrock-server.zip in the server folder (created
// when missing), unpacks it there (existing files are replaced), removes the
// archive and makes bedrock_server executable. After a failed unpacking the
// archive stays; a package that would unpack past the settings' ceiling, or
// below the disk's floors, is refused and what it had unpacked is removed; a
// package without bedrock_server fails with "the Bedrock server package holds
// no bedrock_server".
core::Task<core::Status> install_bedrock_server(const Settings& settings, std::filesystem::path server_folder);

}  // namespace hq::server::download
