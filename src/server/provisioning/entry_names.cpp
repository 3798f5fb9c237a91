/*
 * Turns archive entry names into path components by text alone. split cuts on either separator,
 * and then the ZIP and tar readers each reject or normalise the parts by their own rule.
 * link_stays_inside checks a link's text against the depth of the link's own folder, and
 * join_components turns components back into a name joined by slashes.
 */
#include "server/provisioning/entry_names.hpp"

#include <cctype>

namespace hq::server::download {

namespace {

// Splits on both separators, dropping empty and "." components.
Components split(std::string_view name) {
  Components parts;
  std::size_t start = 0;
  // The loop runs while start <= size so that the text after the last separator is still taken;
  // "a//b/" gives "a" and "b", and the empty pieces are dropped.
  while (start <= name.size()) {
    const auto end = name.find_first_of("/\\", start);
    const auto part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

bool has_drive_prefix(std::string_view name) {
  // The byte is cast to unsigned char so that a byte above 127 never reaches isalpha as a negative
  // value.
  return name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) != 0 && name[1] == ':';
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::optional<Components> zip_entry_components(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.empty() || is_separator(name.front()) || has_drive_prefix(name)) return std::nullopt;
  Components normal;
  for (auto& part : split(name)) {
    // A ".." pops the last kept component, so "a/b/../../c" gives "c", while "a/../../c" empties
    // the list and then fails at the second "..".
    if (part == "..") {
      if (normal.empty()) return std::nullopt;
      normal.pop_back();
    } else {
      normal.push_back(std::move(part));
    }
  }
  return normal;
}

bool zip_entry_is_folder(std::string_view name) { return !name.empty() && is_separator(name.back()); }

std::optional<Components> tar_entry_components(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  // Unlike the ZIP rule, a drive prefix and leading separators are stripped rather than refused,
  // so "C:/srv/x" becomes "srv", "x".
  if (has_drive_prefix(name)) name.remove_prefix(2);
  Components parts = split(name);
  if (parts.empty()) return std::nullopt;
  for (const auto& part : parts) {
    if (part == "..") return std::nullopt;
  }
  return parts;
}

bool link_stays_inside(const Components& link, std::string_view target) {
  if (target.empty() || target.find('\0') != std::string_view::npos) return false;
  if (is_separator(target.front()) || has_drive_prefix(target)) return false;
  // Each leading ".." climbs one folder up from the link's folder, which lies link.size() - 1
  // deep; a link at "a/b/l" may climb twice but not three times.
  std::size_t climbs = 0;
  bool descended = false;
  for (const auto& part : split(target)) {
    if (part == "..") {
      // Once a normal component has appeared, any later ".." fails, so "../a/../b" is refused even
      // though it climbs only once in net.
      if (descended) return false;
      ++climbs;
    } else {
      descended = true;
    }
  }
  // The link's own folder is link.size() - 1 components deep.
  return climbs + 1 <= link.size();
}

std::string join_components(const Components& components) {
  std::string text;
  for (const auto& part : components) {
    // A slash goes before every component but the first; an empty list gives an empty text.
    if (!text.empty()) text += '/';
    text += part;
  }
  return text;
}

}  // namespace hq::server::download
