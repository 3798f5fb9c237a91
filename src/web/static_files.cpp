/*
 * Finds and serves the dashboard's front end. The folder search builds an ordered list of
 * candidates from FRONTEND_DIST and the program's location, and takes the first that holds
 * index.html. StaticFiles maps a request path to a file under its root and answers index.html for
 * paths that name no file. It adds Last-Modified, conditional requests and single byte ranges, and
 * returns an open file for streaming. EmbeddedFiles does the same lookup over a sorted table in
 * the program, decompressing each entry once under a lock and caching it.
 */
#include "web/static_files.hpp"

#include "web/url.hpp"

#include <brotli/decode.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace hq::web {

namespace fs = std::filesystem;

const std::string_view kNotice =
    "Hollowquill API is running. Build the dashboard's front end (npm run build in the front-end folder) "
    "so that it is served from here, or use the front end's development server (npm run dev) while developing.";

// ---- finding the folder -----------------------------------------------------

FrontendSearch frontend_search_from_process() {
  FrontendSearch search;
  // A value that is not valid UTF-8 is dropped, as if the variable were unset.
  if (const char* value = std::getenv("FRONTEND_DIST"); value != nullptr && valid_utf8(value)) {
    search.frontend_dist = std::string(value);
  }
  std::error_code ec;
  // On Linux this link names the running program; on failure executable stays none and only
  // FRONTEND_DIST and ../build are tried.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) search.executable = exe;
  return search;
}

std::vector<fs::path> frontend_candidates(const FrontendSearch& search) {
  std::vector<fs::path> candidates;
  if (search.frontend_dist) candidates.emplace_back(*search.frontend_dist);
  candidates.emplace_back("../build");
  if (search.executable) {
    fs::path folder = search.executable->parent_path();
    candidates.push_back(folder / "build");
    // For /opt/hq/bin/hq this adds /opt/hq/bin/build, /opt/hq/build, /opt/build and /build, then
    // stops because the parent of / is / itself.
    for (int up = 0; up < 4; ++up) {
      const fs::path parent = folder.parent_path();
      if (parent.empty() || parent == folder) break;
      folder = parent;
      candidates.push_back(folder / "build");
    }
  }
  return candidates;
}

std::optional<fs::path> resolve_frontend_dir(const FrontendSearch& search) {
  for (const auto& candidate : frontend_candidates(search)) {
    std::error_code ec;
    // symlink_status does not follow links, so an index.html of any type counts, even a dangling
    // link; a status error reads as not present.
    if (fs::exists(fs::symlink_status(candidate / kFrontendMarker, ec))) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> resolve_frontend_dir() { return resolve_frontend_dir(frontend_search_from_process()); }

std::optional<fs::path> resolve_frontend_override(const FrontendSearch& search) {
  // Only the FRONTEND_DIST folder is tried; the other candidates never replace the embedded
  // dashboard.
  if (!search.frontend_dist) return std::nullopt;
  const fs::path candidate(*search.frontend_dist);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(candidate / kFrontendMarker, ec))) return candidate;
  return std::nullopt;
}

// ---- dates and types --------------------------------------------------------

std::string http_date(std::int64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // gmtime_r splits the time in UTC; strftime returns 0 when the text does not fit, and 64 bytes
  // leave room for this format.
  gmtime_r(&time, &parts);
  std::array<char, 64> text{};
  const std::size_t length = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return std::string(text.data(), length);
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  const std::string copy(text);
  std::tm parts{};
  const char* end = strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  // The whole text must match, so trailing characters reject it. timegm reads the fields as UTC,
  // so "Sun, 06 Nov 1994 08:49:37 GMT" gives 784111777.
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(timegm(&parts));
}

std::string_view content_type_for(const fs::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
      {".html", "text/html"},        {".htm", "text/html"},
      {".css", "text/css"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".json", "application/json"},
      {".map", "application/json"},  {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain"},        {".xml", "text/xml"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},
      {".avif", "image/avif"},       {".ico", "image/x-icon"},
      {".woff", "font/woff"},        {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},          {".otf", "font/otf"},
      {".wasm", "application/wasm"}, {".pdf", "application/pdf"},
  }};
  std::string extension = file.extension().string();
  // The extension is lowercased so .PNG matches .png. extension() takes only the last dot, so
  // a.tar.gz gives .gz and octet-stream, and a name such as .html has no extension at all.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [ext, type] : kTypes) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

// ---- serving ----------------------------------------------------------------

namespace {

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

enum class RangeKind { none, satisfiable, unsatisfiable };

std::optional<std::uint64_t> parse_number(std::string_view text) {
  // At most 19 digits keeps the value below 10^19, which fits in 64 bits, so the loop cannot
  // overflow.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// One "bytes=" range; anything else (several ranges, other units, a
// malformed value) is ignored and the whole file is sent.
RangeKind parse_range(std::string_view header, std::uint64_t size, ByteRange& range) {
  if (!header.starts_with("bytes=")) return RangeKind::none;
  std::string_view spec = header.substr(6);
  while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
  while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
  if (spec.find(',') != std::string_view::npos) return RangeKind::none;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeKind::none;
  const std::string_view from = spec.substr(0, dash);
  const std::string_view to = spec.substr(dash + 1);
  // This is the suffix form, the last N bytes. For a 1000-byte file, -200 gives 800-999 and -5000
  // gives 0-999; -0, or any suffix on an empty file, is unsatisfiable.
  if (from.empty()) {
    const auto suffix = parse_number(to);
    if (!suffix) return RangeKind::none;
    if (*suffix == 0 || size == 0) return RangeKind::unsatisfiable;
    range.first = *suffix >= size ? 0 : size - *suffix;
    range.last = size - 1;
    return RangeKind::satisfiable;
  }
  const auto first = parse_number(from);
  if (!first) return RangeKind::none;
  // This is the open or closed form. For 1000 bytes, 500- gives 500-999, 500-2000 is clamped to
  // 500-999, 900-800 is ignored, and 1000- is unsatisfiable, as is any start on an empty file.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!to.empty()) {
    const auto end = parse_number(to);
    if (!end || *end < *first) return RangeKind::none;
    last = std::min(*end, last);
  }
  if (*first >= size) return RangeKind::unsatisfiable;
  range.first = *first;
  range.last = last;
  return RangeKind::satisfiable;
}

// These errors mean the path names nothing, and they lead to the index fallback or 404; any other
// error gives 500.
bool missing(int error) { return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == ELOOP; }

Response refuse_method() {
  Response refused(405);
  refused.headers.set("allow", "GET,HEAD");
  return refused;
}

Response redirect_to_folder(const Request& request) {
  Response moved(307);
  // 307 keeps the method, and the query is carried over, so /docs?x=1 goes to /docs/?x=1.
  moved.headers.set("location", request.path + "/" + (request.query.empty() ? "" : "?" + request.query));
  return moved;
}

// The request's path below the root without "." segments and empty ones;
// none for a path that leaves the root or does not decode to text.
std::optional<fs::path> requested_path(const Request& request) {
  std::string_view raw = request.path;
  while (raw.starts_with('/')) raw.remove_prefix(1);
  // Decoding happens before splitting, so %2F separates segments and %2e%2e is caught as .. below.
  const std::string decoded = percent_decode(raw);
  if (!valid_utf8(decoded) || decoded.find('\0') != std::string::npos) return std::nullopt;

  fs::path relative;
  std::string_view rest = decoded;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "..") return std::nullopt;
    // /a/./b//c becomes a/b/c; a .. anywhere rejects the whole path.
    if (!segment.empty() && segment != ".") relative /= fs::path(std::string(segment));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return relative;
}

}  // namespace

Response StaticFiles::serve(const Request& request) const {
  if (request.method != Method::get && request.method != Method::head) return refuse_method();
  const fs::path index = root_ / kFrontendMarker;
  const auto relative = requested_path(request);
  // A rejected path still gets the dashboard's index, with fallback set so that no further
  // fallback is tried.
  if (!relative) return serve_file(request, index, true);

  fs::path target = root_ / *relative;
  struct stat info {};
  // stat follows links. A folder without a trailing slash is redirected, and one with it serves
  // its index.html. A failing stat leaves the path to open() below.
  if (::stat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    if (!request.path.ends_with('/')) return redirect_to_folder(request);
    target /= kFrontendMarker;
  }
  return serve_file(request, target, false);
}

Response StaticFiles::serve_file(const Request& request, const fs::path& file, bool fallback) const {
  const fs::path index = root_ / kFrontendMarker;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file falls back to the index once. That call has fallback set, so a missing index
    // ends in 404 instead of recursing.
    if (missing(errno) && !fallback) return serve_file(request, index, true);
    return Response::empty(missing(errno) ? 404 : 500);
  }
  auto body = std::make_shared<FileBody>(fd, 0, 0);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Response::empty(500);
  // Folders, devices and other non-regular files are treated like missing ones.
  if (!S_ISREG(info.st_mode)) {
    if (!fallback) return serve_file(request, index, true);
    return Response::empty(404);
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const std::int64_t modified = info.st_mtim.tv_sec;

  Response response(200);
  response.headers.set("last-modified", http_date(modified));

  // If-Unmodified-Since is checked first, and a file changed after the date gives 412. An
  // unparseable date is ignored.
  if (const auto header = request.headers.find("if-unmodified-since")) {
    if (const auto since = parse_http_date(*header); since && modified > *since) {
      Response failed(412);
      failed.headers = response.headers;
      return failed;
    }
  }
  // A file not changed since the given date gives 304 with Last-Modified and without the file.
  if (const auto header = request.headers.find("if-modified-since")) {
    if (const auto since = parse_http_date(*header); since && modified <= *since) {
      Response unchanged(304);
      unchanged.headers = response.headers;
      return unchanged;
    }
  }

  // The type comes from the file actually opened, so the index fallback is served as text/html.
  response.headers.set("content-type", std::string(content_type_for(file)));
  response.headers.set("accept-ranges", "bytes");
  body->length = size;
  if (const auto header = request.headers.find("range")) {
    ByteRange range;
    switch (parse_range(*header, size, range)) {
      case RangeKind::none: break;
      case RangeKind::unsatisfiable: {
        Response refused(416);
        refused.headers.set("content-range", "bytes */" + std::to_string(size));
        return refused;
      }
      case RangeKind::satisfiable:
        // For 1000 bytes and bytes=200-499 this gives 206, content-range bytes 200-499/1000,
        // offset 200 and length 300.
        response.status = 206;
        response.headers.set("content-range", "bytes " + std::to_string(range.first) + "-" +
                                                  std::to_string(range.last) + "/" + std::to_string(size));
        body->offset = range.first;
        body->length = range.last - range.first + 1;
        break;
    }
  }
  response.file = std::move(body);
  return response;
}

Response api_fallback(const Request& request) {
  if (request.method != Method::get && request.method != Method::head) return refuse_method();
  return Response::text(200, std::string(kNotice));
}

// ---- the files kept in the program ------------------------------------------

EmbeddedFiles::EmbeddedFiles(std::span<const EmbeddedFile> files) : files_(files), cache_(files.size()) {}

const EmbeddedFile* EmbeddedFiles::find(std::string_view path) const {
  // This is a binary search, so files_ must be sorted by path; the exact-match check rejects the
  // next larger path that lower_bound can return.
  const auto found = std::lower_bound(files_.begin(), files_.end(), path,
                                      [](const EmbeddedFile& file, std::string_view key) { return file.path < key; });
  if (found == files_.end() || found->path != path) return nullptr;
  return &*found;
}

core::Result<std::shared_ptr<const std::string>> EmbeddedFiles::contents(const EmbeddedFile& file) const {
  // The slot comes from the entry's position in files_, so file must be an element of this span,
  // such as one returned by find().
  const auto slot = static_cast<std::size_t>(&file - files_.data());
  // The lock is held through decompression, so concurrent first requests decode a file once while
  // the others wait, including requests for other files.
  std::lock_guard lock(mutex_);
  if (cache_[slot]) return cache_[slot];
  // The buffer is exactly the recorded size. An output longer than the buffer does not end in
  // success, and a shorter one fails the length check.
  auto bytes = std::make_shared<std::string>(file.size, '\0');
  std::size_t length = file.size;
  const auto result = BrotliDecoderDecompress(file.compressed.size(),
                                              reinterpret_cast<const std::uint8_t*>(file.compressed.data()), &length,
                                              reinterpret_cast<std::uint8_t*>(bytes->data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || length != file.size) {
    // A failed decode is not cached, so each later request tries again.
    return core::Error("the dashboard file " + std::string(file.path) + " kept in the program is damaged");
  }
  cache_[slot] = bytes;
  return cache_[slot];
}

Response EmbeddedFiles::serve(const Request& request) const {
  if (request.method != Method::get && request.method != Method::head) return refuse_method();
  const EmbeddedFile* index = find("/index.html");
  const auto fallback = [&] { return index ? serve_file(*index) : Response::empty(404); };
  const auto relative = requested_path(request);
  // Paths that leave the root or do not decode get the index, or 404 when there is no index.
  if (!relative) return fallback();

  // The cleaned path becomes a table key: /assets/app.js stays as it is, and the root becomes /,
  // which skips the direct lookup.
  const std::string key = "/" + relative->generic_string();
  if (const EmbeddedFile* file = key == "/" ? nullptr : find(key)) return serve_file(*file);
  // This is the folder's index. /docs looks up /docs/index.html and, when found, redirects to
  // /docs/; the root looks up /index.html.
  const std::string folder_index = (key == "/" ? std::string() : key) + "/" + std::string(kFrontendMarker);
  if (const EmbeddedFile* file = find(folder_index)) {
    if (!request.path.ends_with('/')) return redirect_to_folder(request);
    return serve_file(*file);
  }
  return fallback();
}

Response EmbeddedFiles::serve_file(const EmbeddedFile& file) const {
  auto bytes = contents(file);
  if (!bytes) return Response::empty(500);
  Response response(200);
  // Only content-type is set; conditional and range headers are not consulted for embedded files.
  response.headers.set("content-type", std::string(content_type_for(fs::path(std::string(file.path)))));
  response.body = **bytes;
  return response;
}

}  // namespace hq::web
