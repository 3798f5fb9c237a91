#pragma once
// The five read-only Modrinth browsing routes of the API router (nested under
// /api): a search, one project, several projects by id, a project's team and
// a project's versions. Each reads its path and query, asks the Modrinth
// client once and answers the record as JSON, or 502 with the client's
// one-line text when Modrinth fails. They touch no server, file or state.

#include "core/outside_shares.hpp"
#include "modrinth/client.hpp"
#include "web/readers.hpp"
#include "web/router.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hq::web::routes {

// The query string of the search route and of the versions route.
struct SearchQuery {
  std::string query{};
  std::optional<std::string> project_type{};
  std::optional<std::string> game_version{};
  std::optional<std::string> loader{};
  std::string categories{};  // comma-separated
  std::optional<std::string> environment{};
  std::optional<std::string> license{};
  std::optional<std::string> sort{};
  std::uint32_t limit = 20;
  std::uint32_t offset = 0;
};

// The query string of the projects route.
struct IdsQuery {
  std::string ids{};  // comma-separated, required
};

Read<SearchQuery> read_search_query(std::string_view query);
Read<IdsQuery> read_ids_query(std::string_view query);

// The pieces of a comma-separated list, in order; empty pieces dropped,
// nothing trimmed.
std::vector<std::string> split_list(std::string_view text);

modrinth::SearchParams search_params(const SearchQuery& query);

// GET /modrinth/search, /modrinth/projects, /modrinth/project/:id,
// /modrinth/project/:id/members and /modrinth/project/:id/versions. Each
// request to Modrinth takes a place of its kind's share of `shares` (the
// program's; shares of their own when not given): searches, or project
// pages for the other four. It ends within the shares' bounds, and when its
// client leaves.
void add_modrinth_routes(Router& api, std::shared_ptr<const modrinth::ModrinthClient> client);
void add_modrinth_routes(Router& api, std::shared_ptr<const modrinth::ModrinthClient> client,
                         core::OutsideShares shares);

}  // namespace hq::web::routes
