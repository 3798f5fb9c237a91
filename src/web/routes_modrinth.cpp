#include "web/routes_modrinth.hpp"

#include "core/codec/write.hpp"
#include "core/outside_shares.hpp"
#include "web/url.hpp"

#include <algorithm>
#include <utility>

namespace hq::web::routes {
namespace {

using Client = std::shared_ptr<const modrinth::ModrinthClient>;

// What a request whose client has gone answers (nobody reads it), as web
// servers log such requests.
constexpr int kClientGone = 499;

// The record as JSON, or 502 with the client's text.
template <class T>
Response answer_from_modrinth(const core::Result<T>& result) {
  if (!result) return Response::text(502, result.error().message);
  return Response::json(codec::write_compact(result.value()));
}

// The project id or slug of the path, which must decode to UTF-8 text: an
// id that does not is refused before Modrinth is asked.
Read<std::string> project_id(const Request& request) {
  const std::string_view id = request.param("id").value_or("");
  if (!valid_utf8(id)) return Refusal{400, "Invalid URL: Invalid UTF-8 in `id`"};
  return std::string(id);
}

core::Task<Response> search(Client client, Request& request) {
  auto query = read_search_query(request.query);
  if (!query) co_return query.response();
  auto params = search_params(*query);
  auto result = co_await client->search(std::move(params));
  co_return answer_from_modrinth(result);
}

core::Task<Response> projects(Client client, Request& request) {
  auto query = read_ids_query(request.query);
  if (!query) co_return query.response();
  auto ids = split_list(query->ids);
  auto result = co_await client->get_projects(std::move(ids));
  co_return answer_from_modrinth(result);
}

core::Task<Response> project(Client client, Request& request) {
  auto id = project_id(request);
  if (!id) co_return id.response();
  auto result = co_await client->get_project(std::move(*id));
  co_return answer_from_modrinth(result);
}

core::Task<Response> members(Client client, Request& request) {
  auto id = project_id(request);
  if (!id) co_return id.response();
  auto result = co_await client->get_project_members(std::move(*id));
  co_return answer_from_modrinth(result);
}

// Of the search query only the loader and game version filter the versions;
// the other keys are read (and may refuse the request) but not used.
core::Task<Response> versions(Client client, Request& request) {
  auto id = project_id(request);
  if (!id) co_return id.response();
  auto query = read_search_query(request.query);
  if (!query) co_return query.response();
  auto loader = query->loader;
  auto game_version = query->game_version;
  auto result = co_await client->get_project_versions(std::move(*id), std::move(loader), std::move(game_version));
  co_return answer_from_modrinth(result);
}

// Each Modrinth request holds a thread of the blocking pool for as long as
// its answer takes, and an answer may drip for minutes: every request takes a
// place of its kind's share of the pool (core/outside_shares.hpp) for its own
// duration, so file work, backups, starts and the other kinds of look-ups
// always find threads. A request waits for its place without a thread, within
// the shares' bounds, and leaves the queue, or ends, once its client has gone.
template <core::Task<Response> (*Route)(Client, Request&)>
core::Task<Response> browse_in_turn(std::shared_ptr<const core::OutsideShares> shares, core::LookupKind kind,
                                    Client shared, Request& request) {
  const Client client = std::make_shared<const modrinth::ModrinthClient>(
      modrinth::for_lookup(shared->options(), *shares, kind, request.disconnected));
  Response response = co_await Route(client, request);
  if (request.disconnected.stop_requested()) co_return Response::empty(kClientGone);
  co_return response;
}

template <core::Task<Response> (*Route)(Client, Request&)>
Handler handler(const Client& client, const std::shared_ptr<const core::OutsideShares>& shares,
                core::LookupKind kind) {
  return [client, shares, kind](Request& request) { return browse_in_turn<Route>(shares, kind, client, request); };
}

}  // namespace

Read<SearchQuery> read_search_query(std::string_view query) {
  using Q = SearchQuery;
  return read_query<Q>(query, {query_key("query", &Q::query), query_key("project_type", &Q::project_type),
                               query_key("game_version", &Q::game_version), query_key("loader", &Q::loader),
                               query_key("categories", &Q::categories), query_key("environment", &Q::environment),
                               query_key("license", &Q::license), query_key("sort", &Q::sort),
                               query_key("limit", &Q::limit), query_key("offset", &Q::offset)});
}

Read<IdsQuery> read_ids_query(std::string_view query) {
  return read_query<IdsQuery>(query, {query_key("ids", &IdsQuery::ids, Presence::required)});
}

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> pieces;
  while (true) {
    const auto comma = text.find(',');
    const auto piece = text.substr(0, comma);
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return pieces;
}

modrinth::SearchParams search_params(const SearchQuery& query) {
  modrinth::SearchParams params;
  params.query = query.query;
  params.project_type = query.project_type;
  params.game_version = query.game_version;
  params.loader = query.loader;
  params.categories = split_list(query.categories);
  params.environment = query.environment;
  params.license = query.license;
  params.sort = query.sort;
  params.limit = query.limit;
  params.offset = query.offset;
  return params;
}

void add_modrinth_routes(Router& api, std::shared_ptr<const modrinth::ModrinthClient> client) {
  add_modrinth_routes(api, std::move(client), core::OutsideShares{});
}

void add_modrinth_routes(Router& api, std::shared_ptr<const modrinth::ModrinthClient> client,
                         core::OutsideShares shares) {
  using core::LookupKind;
  const auto kept = std::make_shared<const core::OutsideShares>(std::move(shares));
  api.get("/modrinth/search", handler<&search>(client, kept, LookupKind::searches));
  api.get("/modrinth/projects", handler<&projects>(client, kept, LookupKind::projects));
  api.get("/modrinth/project/:id", handler<&project>(client, kept, LookupKind::projects));
  api.get("/modrinth/project/:id/members", handler<&members>(client, kept, LookupKind::projects));
  api.get("/modrinth/project/:id/versions", handler<&versions>(client, kept, LookupKind::projects));
}

}  // namespace hq::web::routes
