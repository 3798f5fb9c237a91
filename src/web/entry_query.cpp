/*
 * Resolves which entry a request names. The query or JSON body may give a path or an id, and
 * path_of turns either into the path bytes.
 */
#include "web/entry_query.hpp"

#include "server/files/entry_id.hpp"

#include <utility>

namespace hq::web {

namespace {

struct EntryForms {
  std::optional<std::string> path;
  std::optional<std::string> id;
};

Read<std::string> path_of(std::optional<std::string> path, const std::optional<std::string>& id) {
  // Giving both forms is refused 400 before the id is decoded.
  if (path && id) return Refusal{400, std::string(kBothForms)};
  // With neither form, the path is empty.
  if (!id) return std::move(path).value_or(std::string());
  // entry_path's error message becomes the 400 text.
  auto decoded = server::files::entry_path(*id);
  if (!decoded) return Refusal{400, decoded.error().message};
  return std::move(*decoded);
}

}  // namespace

Read<std::string> read_entry_query(const Request& request, std::string_view path_key, std::string_view id_key) {
  auto forms = read_query<EntryForms>(
      request.query, {decoded_as(query_key(path_key, &EntryForms::path), QueryDecoding::bytes),
                      decoded_as(query_key(id_key, &EntryForms::id), QueryDecoding::none)});
  if (!forms) return forms.refusal();
  return path_of(std::move(forms->path), forms->id);
}

Read<std::string> body_entry_path(const std::optional<std::string>& path, const std::optional<std::string>& id) {
  // Checked before path_of, which would otherwise return the empty path.
  if (!path && !id) return detail::json_refusal("missing field `path`");
  return path_of(path, id);
}

}  // namespace hq::web
