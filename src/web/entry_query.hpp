#pragma once
// How a Files-tab or content request names the entry it acts on: by `path`,
// text as a person types it, or by `id`, the listing's name for the entry's
// bytes (server/files/entry_id.hpp), never by both. Either way the request
// goes on with the entry's path as bytes.

#include "web/http.hpp"
#include "web/readers.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace hq::web {

inline constexpr std::string_view kBothForms = "give either path or id, not both";

// The path the query's `path_key` or `id_key` names: the path decoded to
// its bytes (none replaced), the id as it stands and then read as an id; the
// empty path, the server folder, when neither is given. Refused with 400: a
// repeated key, both keys, and an id that is no id or names no entry (with
// the id's sentence).
Read<std::string> read_entry_query(const Request& request, std::string_view path_key, std::string_view id_key);

// The path a JSON body's `path` or `id` names. Refused: both (400), neither
// (422, as a body that lacks `path`), and an id that is no id or names no
// entry (400, with the id's sentence).
Read<std::string> body_entry_path(const std::optional<std::string>& path, const std::optional<std::string>& id);

}  // namespace hq::web
