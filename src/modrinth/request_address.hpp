#pragma once
// Pieces of Modrinth request addresses: path segments, query pairs and the
// JSON texts some query values carry.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hq::modrinth {

// An id, slug or version id as one path segment: every byte but ASCII
// letters, digits, "-", ".", "_" and "~" as "%XX", so nothing in it can change
// the path or the query. A segment of only dots ("." or "..") has its dots
// encoded too, so it cannot become a dot segment that climbs the path.
std::string path_segment(std::string_view id);

// One value in application/x-www-form-urlencoded form: letters, digits and
// "*-._" unchanged, a space as "+", every other byte as "%XX".
std::string form_encode(std::string_view text);

// "?k1=v1&k2=v2" with every key and value form-encoded; empty for no pairs.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
std::string query_string(const QueryPairs& pairs);

// A compact JSON array of strings with standard escaping: ["a","b\"c"].
std::string json_string_array(const std::vector<std::string>& items);

}  // namespace hq::modrinth
