#pragma once
// The dashboard's files: finding the front-end folder once at start, and
// serving it with index.html for every path that names no file. Without a
// folder every path answers a short notice.

#include "web/http.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hq::web {

inline constexpr std::string_view kFrontendMarker = "index.html";
inline constexpr std::size_t kFileChunk = 64 * 1024;

// Where to look for the front-end folder.
struct FrontendSearch {
  std::optional<std::string> frontend_dist;      // FRONTEND_DIST
  std::optional<std::filesystem::path> executable;  // the running program
};

// The search as the process sees it (environment and /proc/self/exe).
FrontendSearch frontend_search_from_process();

// The candidates in order: FRONTEND_DIST, ../build, build beside the program,
// build in each of the four folders above it.
std::vector<std::filesystem::path> frontend_candidates(const FrontendSearch& search);

// The first candidate holding an entry named index.html.
std::optional<std::filesystem::path> resolve_frontend_dir(const FrontendSearch& search);
std::optional<std::filesystem::path> resolve_frontend_dir();

// The notice answered without a front-end folder.
extern const std::string_view kNotice;

// Serves the front-end folder. serve() does blocking file-system calls, so
// the caller runs it on the blocking pool.
class StaticFiles {
 public:
  explicit StaticFiles(std::filesystem::path root) : root_(std::move(root)) {}

  Response serve(const Request& request) const;
  const std::filesystem::path& root() const noexcept { return root_; }

 private:
  Response serve_file(const Request& request, const std::filesystem::path& file, bool fallback) const;

  std::filesystem::path root_;
};

// The answer without a front-end folder: the notice for GET and HEAD.
Response api_fallback(const Request& request);

// The content type for a file name's extension.
std::string_view content_type_for(const std::filesystem::path& file);

// HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT"), in seconds since the epoch.
std::string http_date(std::int64_t seconds);
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace hq::web
