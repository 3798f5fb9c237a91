#pragma once
// A Paper server's jar from the PaperMC download service (v3, "fill"):
// GET {paper}/v3/projects/paper/versions/{version}/builds lists the version's
// builds newest first; the newest build of the best channel (stable or
// recommended, then beta, then alpha) is downloaded from the address its
// "server:default" download names and checked against that download's
// SHA-256 and size. Every request names Hollowquill and its version in its
// User-Agent, as the service asks of its clients.

#include "core/codec/describe.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "server/provisioning/fetch.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hq::server::download {

struct PaperChecksums {
  std::optional<std::string> sha256;
};
struct PaperDownload {
  std::string name;
  std::optional<PaperChecksums> checksums;
  std::optional<std::uint64_t> size;
  std::string url;
};
struct PaperDownloads {
  std::optional<PaperDownload> server;  // "server:default"
};
// One entry of a version's builds list.
struct PaperBuild {
  std::uint32_t id = 0;
  std::string channel;  // "ALPHA", "BETA", "STABLE" or "RECOMMENDED"
  std::optional<PaperDownloads> downloads;
};
// The body of an error answer: {"ok":false,"error":"...","message":"..."}.
struct PaperErrorAnswer {
  std::optional<std::string> message;
};

inline auto describe(codec::tag_t<PaperChecksums>) {
  return codec::record<PaperChecksums>("PaperChecksums", codec::field("sha256", &PaperChecksums::sha256));
}
inline auto describe(codec::tag_t<PaperDownload>) {
  using R = PaperDownload;
  return codec::record<R>("PaperDownload", codec::field("name", &R::name), codec::field("checksums", &R::checksums),
                          codec::field("size", &R::size), codec::field("url", &R::url));
}
inline auto describe(codec::tag_t<PaperDownloads>) {
  return codec::record<PaperDownloads>("PaperDownloads", codec::field("server:default", &PaperDownloads::server));
}
inline auto describe(codec::tag_t<PaperBuild>) {
  using R = PaperBuild;
  return codec::record<R>("PaperBuild", codec::field("id", &R::id), codec::field("channel", &R::channel),
                          codec::field("downloads", &R::downloads));
}
inline auto describe(codec::tag_t<PaperErrorAnswer>) {
  return codec::record<PaperErrorAnswer>("PaperErrorAnswer", codec::field("message", &PaperErrorAnswer::message));
}

// "Hollowquill/<version> (<product web address>)".
std::string paper_user_agent(std::string_view product_web_address);

// The build a new server takes: among the builds with a server download, the
// one with the highest id in the best channel present. None when no build
// has a server download. Channels other than the four known ones rank last.
std::optional<PaperBuild> best_paper_build(const std::vector<PaperBuild>& builds);

// Failures: the HTTP client's; "paper has no builds for that version" for an
// error answer (followed by the service's message when it gives one); an
// unreadable builds list; "no paper builds found"; a chosen build that lists
// no SHA-256 digest; the download's (digest and size checks included).
core::Task<core::Status> download_paper(const Settings& settings, std::string version,
                                        std::filesystem::path destination);

}  // namespace hq::server::download
