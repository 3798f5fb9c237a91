#pragma once
// The only component that talks to the Modrinth REST API (version 2): search,
// projects, team members, versions, the look-up of versions by file digest,
// and file downloads. Every request carries the user agent
// "hollowquill/<version> (<product web address>)", a connect time-out and a
// stall limit; nothing is retried or logged, and every failure comes back as
// one line of text the dashboard can show (see transport.hpp).
//
// The client keeps no state between calls; copies are cheap and independent,
// and one client serves concurrent calls.

#include "core/disk_floor.hpp"
#include "core/http/client.hpp"
#include "core/outside_shares.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "modrinth/records.hpp"
#include "modrinth/search.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace hq::modrinth {

// "hollowquill/<version> (<web address>)".
std::string user_agent(std::string_view product_web_address);

struct ClientOptions {
  // The API's base address, "/v2" included, without a final slash.
  std::string base_url;
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // A request or download that receives nothing for this long fails.
  std::chrono::seconds stall_window{30};
  std::size_t max_answer_bytes = std::size_t{32} << 20;
  std::size_t max_download_bytes = std::size_t{512} << 20;
  // A stop requested here ends every request of the client at once, those
  // waiting for bytes included (they fail); a bound on a whole piece of work.
  std::stop_token stop{};
  // When set, every request and download takes a place of this share of the
  // blocking pool (core/outside_shares.hpp) for its own duration, waiting
  // for it without a thread until `stop` is requested (it then fails as a
  // stopped transfer does) or, when `place_wait` is set, until that has
  // passed (it then fails, unsent, with "Modrinth is slow to answer: ...").
  std::shared_ptr<core::Semaphore> places{};
  std::optional<std::chrono::milliseconds> place_wait{};
  // When set, every request and download that gets no first byte of its
  // answer within `first_byte_timeout` fails as timed out, and one whose
  // body then comes slower than `minimum_rate` fails as too slow (beside
  // the stall limit, which a dripping service passes).
  std::optional<std::chrono::milliseconds> first_byte_timeout{};
  std::optional<core::http::MinimumRate> minimum_rate{};

  // The base address and web address from the process settings
  // (HOLLOWQUILL_MODRINTH_URL).
  static ClientOptions from_settings();
};

// `base` for the look-ups of a dashboard request of `kind`: each call takes a
// place of that kind's share, waits for it and for its answer within the
// shares' bounds, and ends when `stop` is requested (the request's client
// leaving).
ClientOptions for_lookup(ClientOptions base, const core::OutsideShares& shares, core::LookupKind kind,
                         std::stop_token stop);
// `base` for the look-ups and downloads of installs and updates: each call
// takes a place of the transfers' share, waiting its turn without a limit,
// and ends within the shares' bounds whatever its client does.
ClientOptions for_transfer(ClientOptions base, const core::OutsideShares& shares);

class ModrinthClient {
 public:
  // With the process settings.
  ModrinthClient();
  explicit ModrinthClient(ClientOptions options);

  const ClientOptions& options() const noexcept { return options_; }

  // GET /search with `query`, `limit`, `offset`, `index` and, when any
  // filter is given, `facets`.
  core::Task<core::Result<SearchResponse>> search(SearchParams params) const;
  // GET /project/<id or slug>.
  core::Task<core::Result<ProjectDetail>> get_project(std::string id) const;
  // GET /projects?ids=[...]; no request for an empty list. Modrinth's order.
  core::Task<core::Result<std::vector<ProjectDetail>>> get_projects(std::vector<std::string> ids) const;
  // GET /project/<id>/members.
  core::Task<core::Result<std::vector<TeamMember>>> get_project_members(std::string id) const;
  // GET /project/<id>/version with `loaders` and `game_versions` when given.
  core::Task<core::Result<std::vector<ProjectVersion>>> get_project_versions(
      std::string id, std::optional<std::string> loader, std::optional<std::string> game_version) const;
  // GET /version/<id>.
  core::Task<core::Result<ProjectVersion>> get_version(std::string id) const;
  // POST /version_files for SHA-1 digests; no request for an empty list.
  // Digests Modrinth does not know have no entry.
  core::Task<core::Result<VersionsByHash>> get_versions_by_hashes(std::vector<std::string> sha1_digests) const;

  // The body at an absolute address, at most max_download_bytes. Only https
  // addresses are fetched (plain http too when the base address itself is on
  // the loopback interface, as in tests); any other address fails with
  // "builder error ...".
  core::Task<core::Result<std::string>> download(std::string url) const;

  // Streams the file's body into the open descriptor `fd` as it arrives
  // (from the descriptor's current position; never held whole in memory),
  // at most max_download_bytes, and checks it against the digests the
  // record lists. A file without a digest, or at an address download()
  // refuses, is refused before any request. The disk's byte floor
  // (core/disk_floor.hpp) holds on the file system of `fd`: an announced
  // length that would cross it is refused before any byte is written, and
  // so is every piece that would; a full disk or quota answers `floors` too.
  // The failures name the file and never its address ("the download of F
  // from Modrinth answered with HTTP status 500 (Internal Server Error)",
  // transport.hpp lists them); the digest check's and the floors' read as
  // they do. On failure part of the body may have been written: the caller
  // discards the file. `fd` must stay open until the task ends.
  core::Task<core::Status> download_into(VersionFile file, int fd, core::disk::FloorSentences floors) const;

 private:
  template <class T>
  core::Task<core::Result<T>> get_record(std::string address) const;
  // A place for the call to `address` when the client takes places (an empty
  // permit otherwise), or the call's failure.
  core::Task<core::Result<core::Permit>> take_place(std::string address) const;

  ClientOptions options_;
  bool loopback_base_ = false;  // plain http downloads allowed to loopback hosts
  core::http::Client api_;
  core::http::Client files_;
};

}  // namespace hq::modrinth
