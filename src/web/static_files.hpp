#pragma once
// The dashboard's files: finding the front-end folder once at start, and
// serving it with index.html for every path that names no file. Without a
// folder every path answers a short notice.

#include "core/result.hpp"
#include "web/http.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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
// With the dashboard kept in the program only FRONTEND_DIST can replace it.
std::optional<std::filesystem::path> resolve_frontend_override(const FrontendSearch& search);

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

// One dashboard file kept in the program, compressed with Brotli.
struct EmbeddedFile {
  std::string_view path;        // from the root, "/index.html"
  std::string_view compressed;  // the Brotli stream
  std::size_t size = 0;         // the uncompressed length
  std::string_view csp_hash;    // a script's "'sha256-<Base64>'" source; empty for other files
};

// The dashboard's files kept in the program, served like the folder: the
// file a path names, else index.html. Each file is decompressed on its first
// request and kept.
class EmbeddedFiles {
 public:
  // `files` sorted by path, each path once.
  explicit EmbeddedFiles(std::span<const EmbeddedFile> files);

  bool empty() const noexcept { return files_.empty(); }
  std::span<const EmbeddedFile> files() const noexcept { return files_; }
  const EmbeddedFile* find(std::string_view path) const;
  // The file's bytes; an error when its stream does not decompress to its size.
  core::Result<std::shared_ptr<const std::string>> contents(const EmbeddedFile& file) const;

  Response serve(const Request& request) const;

 private:
  Response serve_file(const EmbeddedFile& file) const;

  std::span<const EmbeddedFile> files_;
  mutable std::mutex mutex_;
  mutable std::vector<std::shared_ptr<const std::string>> cache_;  // by index in files_
};

// The answer without a front-end folder: the notice for GET and HEAD.
Response api_fallback(const Request& request);

// The content type for a file name's extension.
std::string_view content_type_for(const std::filesystem::path& file);

// HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT"), in seconds since the epoch.
std::string http_date(std::int64_t seconds);
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace hq::web
