#pragma once
// The input of a project search and the query pairs it becomes.

#include "modrinth/request_address.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hq::modrinth {

struct SearchParams {
  std::string query{};                         // may be empty
  std::optional<std::string> project_type{};   // "mod", "plugin", "datapack", ...
  std::optional<std::string> game_version{};
  std::optional<std::string> loader{};         // searched as a category
  std::vector<std::string> categories{};       // any of them may match
  std::optional<std::string> environment{};    // "server_side" or "client_side"
  std::optional<std::string> license{};
  std::optional<std::string> sort{};           // Modrinth's index; "relevance" when none
  std::uint32_t limit = 20;
  std::uint32_t offset = 0;
};

// The facet groups (ANDed by Modrinth; the texts of a group ORed), in the
// order project type, game version, loader, categories, environment, licence.
// A filter that is given counts even when its text is empty.
std::vector<std::vector<std::string>> search_facets(const SearchParams& params);

// `query`, `limit`, `offset`, `index`, then `facets` as compact JSON when
// there is at least one group.
QueryPairs search_pairs(const SearchParams& params);

}  // namespace hq::modrinth
