/*
 * Builds the query pairs of a project search. search_facets turns each filter that is set into one
 * facet group, with all categories sharing a single group. search_pairs adds the query, limit,
 * offset and index pairs, and adds the groups as compact JSON only when there is at least one
 * group.
 */
#include "modrinth/search.hpp"

#include "core/codec/write.hpp"

namespace hq::modrinth {

std::vector<std::vector<std::string>> search_facets(const SearchParams& params) {
  std::vector<std::vector<std::string>> groups;
  if (params.project_type) groups.push_back({"project_type:" + *params.project_type});
  if (params.game_version) groups.push_back({"versions:" + *params.game_version});
  if (params.loader) groups.push_back({"categories:" + *params.loader});
  if (!params.categories.empty()) {
    auto& group = groups.emplace_back();
    for (const auto& category : params.categories) group.push_back("categories:" + category);
  }
  // For example, "server_side" gives ["server_side:required","server_side:optional"], so a project
  // matches with either value.
  if (params.environment) groups.push_back({*params.environment + ":required", *params.environment + ":optional"});
  if (params.license) groups.push_back({"license:" + *params.license});
  return groups;
}

QueryPairs search_pairs(const SearchParams& params) {
  QueryPairs pairs{
      {"query", params.query},
      {"limit", std::to_string(params.limit)},
      {"offset", std::to_string(params.offset)},
      {"index", params.sort.value_or("relevance")},
  };
  // The groups are JSON text here, and query_string form-encodes them later like any other value.
  if (auto groups = search_facets(params); !groups.empty()) pairs.emplace_back("facets", codec::write_compact(groups));
  return pairs;
}

}  // namespace hq::modrinth
