/*
 * Builds and sends every Modrinth request: the record look-ups, the look-up by digest and the
 * downloads. Each call first takes a place from the options' share through take_place. It then
 * runs the blocking HTTP work through spawn_blocking and holds the permit until the call ends, and
 * finally decodes or streams the answer. Two HTTP clients are kept: api_ for JSON answers capped
 * at max_answer_bytes, and files_ for downloads capped at max_download_bytes. files_ accepts plain
 * http only when the base address is on loopback. for_lookup and for_transfer fit options with the
 * shares' places, waits and answer bounds before a client is built from them.
 */
#include "modrinth/client.hpp"

#include "core/codec/read.hpp"
#include "core/endpoints.hpp"
#include "modrinth/request_address.hpp"
#include "modrinth/transport.hpp"
#include "modrinth/verified_file.hpp"

#include <boost/url/parse.hpp>

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#ifndef HQ_APP_VERSION
#error "HQ_APP_VERSION must name the application version"
#endif

namespace hq::modrinth {
namespace {

namespace http = core::http;
namespace urls = boost::urls;

bool is_loopback_host(const urls::url_view& url) {
  // Boost.URL 1.81 reads "http://127.0.0.1.example.com/x" as the host
  // 127.0.0.1 and the path ".example.com/x"; such an address names another host.
  const auto path = url.encoded_path();
  if (!path.empty() && !path.starts_with('/')) return false;
  switch (url.host_type()) {
    case urls::host_type::ipv4: return url.host_ipv4_address().is_loopback();
    case urls::host_type::ipv6: return url.host_ipv6_address().is_loopback();
    // The name is compared as it stands, without lower-casing, so only "localhost" matches.
    case urls::host_type::name: return url.host() == "localhost";
    default: return false;
  }
}

bool is_loopback_address(std::string_view address) {
  auto parsed = urls::parse_absolute_uri(address);
  // An address without an authority is never treated as loopback.
  return parsed && parsed->has_authority() && is_loopback_host(*parsed);
}

// Downloads go to https addresses only; plain http only to loopback hosts and
// only when that is allowed (a loopback base address, as in tests).
core::Status check_download_address(std::string_view address, bool allow_loopback_http) {
  auto parsed = urls::parse_absolute_uri(address);
  // An address that does not parse fails through builder_error with no address passed.
  if (!parsed) return builder_error();
  if (!parsed->has_authority() || parsed->host().empty()) return builder_error(address);
  // An https address needs no host check; any named host is fetched.
  if (parsed->scheme_id() == urls::scheme::https) return core::success();
  if (parsed->scheme_id() == urls::scheme::http && allow_loopback_http && is_loopback_host(*parsed)) {
    return core::success();
  }
  return builder_error(address);
}

http::Settings transport_settings(const ClientOptions& options, std::size_t body_cap,
                                  std::vector<std::string> schemes) {
  http::Settings settings;
  settings.user_agent = options.user_agent;
  settings.connect_timeout = options.connect_timeout;
  // The stall limit pairs this floor of one byte per second with stall_window.
  settings.stall_min_bytes_per_second = 1;
  settings.stall_window = options.stall_window;
  settings.first_byte_timeout = options.first_byte_timeout;
  settings.minimum_rate = options.minimum_rate;
  settings.max_body_bytes = body_cap;
  settings.allowed_schemes = std::move(schemes);
  return settings;
}

std::vector<std::string> download_schemes(bool loopback_base) {
  // Only the downloads client drops plain http for a base that is not loopback; the API client is
  // always built with both schemes.
  if (loopback_base) return {"https", "http"};
  return {"https"};
}

template <class T>
core::Result<T> decode(std::string_view body) {
  auto value = codec::read<T>(body);
  // The codec's own failure detail is dropped in favour of decoding_error().
  if (!value) return decoding_error();
  return std::move(value).value();
}

// Writes all of `data`; a full disk or quota answers the floor's sentence.
core::Status write_all(int fd, std::string_view data, const core::disk::FloorSentences& floors) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    // A write interrupted by a signal is retried. After a partial write the view advances and the
    // rest is written.
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return core::disk::failure(errno, floors);
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return core::success();
}

// The shares' bounds of the answer of each call.
void bound_answers(ClientOptions& options, const core::OutsideBounds& bounds) {
  // Both kinds of call share these answer bounds, which overwrite whatever the base options held.
  options.first_byte_timeout = bounds.first_byte;
  options.minimum_rate = http::MinimumRate{bounds.floor_bytes_per_second, bounds.floor_window};
}

}  // namespace

ClientOptions for_lookup(ClientOptions base, const core::OutsideShares& shares, core::LookupKind kind,
                         std::stop_token stop) {
  base.places = shares.lookups.of(kind);
  // Look-ups wait for a place for at most place_wait, and they stop with the dashboard request's
  // token.
  base.place_wait = shares.bounds.place_wait;
  base.stop = std::move(stop);
  bound_answers(base, shares.bounds);
  return base;
}

ClientOptions for_transfer(ClientOptions base, const core::OutsideShares& shares) {
  base.places = shares.transfers;
  // Transfers wait for a place without a limit and keep the stop token of the base options.
  base.place_wait.reset();
  bound_answers(base, shares.bounds);
  return base;
}

std::string user_agent(std::string_view product_web_address) {
  // HQ_APP_VERSION is joined in as a string literal at compile time.
  return "hollowquill/" HQ_APP_VERSION " (" + std::string(product_web_address) + ")";
}

ClientOptions ClientOptions::from_settings() {
  const auto& endpoints = core::endpoints();
  ClientOptions options;
  options.base_url = endpoints.modrinth;
  options.user_agent = modrinth::user_agent(endpoints.product_web_address);
  return options;
}

ModrinthClient::ModrinthClient() : ModrinthClient(ClientOptions::from_settings()) {}

// Members are set in declaration order. options_ comes first, so the later initialisers read
// options_ rather than the moved-from argument. loopback_base_ is set before files_, whose schemes
// depend on it.
ModrinthClient::ModrinthClient(ClientOptions options)
    : options_(std::move(options)),
      loopback_base_(is_loopback_address(options_.base_url)),
      api_(transport_settings(options_, options_.max_answer_bytes, {"https", "http"})),
      files_(transport_settings(options_, options_.max_download_bytes, download_schemes(loopback_base_))) {}

core::Task<core::Result<core::Permit>> ModrinthClient::take_place(std::string address) const {
  auto place = co_await core::take_place(options_.places, options_.stop, options_.place_wait);
  // A successful wait hands the permit to the caller, which holds the place for as long as it
  // keeps the result.
  if (place) co_return std::move(*place.permit);
  // A wait that ran too long is reported with the configured place_wait; any other failure is
  // reported as a stop.
  if (place.waited_too_long) co_return place_wait_error(address, *options_.place_wait);
  co_return stopped_error(address);
}

template <class T>
core::Task<core::Result<T>> ModrinthClient::get_record(std::string address) const {
  auto place = co_await take_place(address);
  if (!place) co_return std::move(place).error();
  // The work captures the client, the address and the stop token by value, so the blocking thread
  // uses no reference into this coroutine's frame. `place` stays alive across the await and keeps
  // the place for the whole request.
  auto work = [client = api_, address = std::move(address), stop = options_.stop] {
    return fetch(client, address, stop);
  };
  auto body = co_await core::spawn_blocking(work);
  if (!body) co_return std::move(body).error();
  co_return decode<T>(*body);
}

core::Task<core::Result<SearchResponse>> ModrinthClient::search(SearchParams params) const {
  return get_record<SearchResponse>(options_.base_url + "/search" + query_string(search_pairs(params)));
}

core::Task<core::Result<ProjectDetail>> ModrinthClient::get_project(std::string id) const {
  return get_record<ProjectDetail>(options_.base_url + "/project/" + path_segment(id));
}

core::Task<core::Result<std::vector<ProjectDetail>>> ModrinthClient::get_projects(std::vector<std::string> ids) const {
  // An empty list returns at once, without taking a place or sending anything.
  if (ids.empty()) co_return std::vector<ProjectDetail>{};
  // The ids go as one JSON array text, as in ids=["a","b"].
  const QueryPairs pairs{{"ids", json_string_array(ids)}};
  std::string address = options_.base_url + "/projects" + query_string(pairs);
  co_return co_await get_record<std::vector<ProjectDetail>>(std::move(address));
}

core::Task<core::Result<std::vector<TeamMember>>> ModrinthClient::get_project_members(std::string id) const {
  return get_record<std::vector<TeamMember>>(options_.base_url + "/project/" + path_segment(id) + "/members");
}

core::Task<core::Result<std::vector<ProjectVersion>>> ModrinthClient::get_project_versions(
    std::string id, std::optional<std::string> loader, std::optional<std::string> game_version) const {
  QueryPairs pairs;
  // Each filter is a one-element JSON array, so loader fabric gives loaders=["fabric"]. A filter
  // that is not given adds no pair.
  if (loader) pairs.emplace_back("loaders", json_string_array({*loader}));
  if (game_version) pairs.emplace_back("game_versions", json_string_array({*game_version}));
  return get_record<std::vector<ProjectVersion>>(options_.base_url + "/project/" + path_segment(id) + "/version" +
                                                 query_string(pairs));
}

core::Task<core::Result<ProjectVersion>> ModrinthClient::get_version(std::string id) const {
  return get_record<ProjectVersion>(options_.base_url + "/version/" + path_segment(id));
}

core::Task<core::Result<VersionsByHash>> ModrinthClient::get_versions_by_hashes(
    std::vector<std::string> sha1_digests) const {
  if (sha1_digests.empty()) co_return VersionsByHash{};
  // Members in alphabetical order: "algorithm", then "hashes".
  const std::string body = R"({"algorithm":"sha1","hashes":)" + json_string_array(sha1_digests) + "}";
  const std::string address = options_.base_url + "/version_files";
  auto place = co_await take_place(address);
  if (!place) co_return std::move(place).error();
  // post_json takes the client's settings rather than the client itself; the address and the body
  // are copied into the work.
  auto work = [settings = api_.settings(), address, body, stop = options_.stop] {
    return post_json(settings, address, body, stop);
  };
  auto answer = co_await core::spawn_blocking(work);
  if (!answer) co_return std::move(answer).error();
  co_return decode<VersionsByHash>(*answer);
}

core::Task<core::Result<std::string>> ModrinthClient::download(std::string url) const {
  // The address is checked before a place is taken, so a refused address never holds a place.
  if (auto usable = check_download_address(url, loopback_base_); !usable) co_return std::move(usable).error();
  auto place = co_await take_place(url);
  if (!place) co_return std::move(place).error();
  auto work = [client = files_, url = std::move(url), stop = options_.stop] { return fetch(client, url, stop); };
  co_return co_await core::spawn_blocking(work);
}

core::Task<core::Status> ModrinthClient::download_into(VersionFile file, int fd,
                                                      core::disk::FloorSentences floors) const {
  // A file without a digest is answered by verify_download over an empty body, before the address
  // check and before any request.
  if (!has_digest(file)) co_return verify_download(file, {});
  if (!check_download_address(file.url, loopback_base_)) co_return unusable_download_address(file.filename);
  auto place = co_await take_place(file.url);
  // A failure to get a place is rewrapped so that it names the file.
  if (!place) co_return download_error(file.filename, place.error());
  auto work = [client = files_, file = std::move(file), fd, cap = options_.max_download_bytes,
               floors = std::move(floors), stop = options_.stop]() -> core::Status {
    DigestCheck check(file);
    core::disk::FloorKeeper keeper(fd);
    auto announced = [&](std::uint64_t length) -> core::Status {
      auto room = core::disk::room_of(fd);
      // When the free room cannot be read, the announced length is let through; the keeper still
      // checks each chunk.
      if (!room) return core::success();
      return core::disk::refusal(core::disk::shortage(*room, length, 0), floors);
    };
    auto write = [&](std::string_view chunk) -> core::Status {
      // Each chunk goes through the floor check, then the full write, then the digest update, so
      // the digest covers only bytes that reached the descriptor.
      if (auto room = core::disk::refusal(keeper.before_write(chunk.size()), floors); !room) return room;
      if (auto written = write_all(fd, chunk, floors); !written) return written;
      check.update(chunk);
      return core::success();
    };
    auto streamed = stream_download(client, file.url, file.filename, cap, write, announced, stop);
    if (!streamed) return streamed;
    // The digests are compared only after the whole body has streamed without failure.
    return check.finish();
  };
  co_return co_await core::spawn_blocking(work);
}

}  // namespace hq::modrinth
