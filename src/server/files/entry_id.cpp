/*
 * Converts between a relative path and its percent-escaped id. entry_id escapes every byte outside
 * the unreserved set and keeps "/". entry_path splits the id at each "/", decodes each name with
 * decoded_name, and refuses any name that could leave the server folder.
 */
#include "server/files/entry_id.hpp"

#include "server/manager/path_guard.hpp"

namespace hq::server::files {

namespace {

bool is_unreserved(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One name of an id, decoded; kInvalidId for text that is no id.
core::Result<std::string> decoded_name(std::string_view text) {
  std::string name;
  name.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '%') {
      if (!is_unreserved(static_cast<unsigned char>(c))) return core::Error(std::string(kInvalidId));
      name += c;
      continue;
    }
    // A "%" too near the end gets -1, so "ab%4" is refused rather than read past the text. "%2f"
    // decodes to 47, a "/", which entry_path then refuses.
    const int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return core::Error(std::string(kInvalidId));
    name += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return name;
}

}  // namespace

std::string entry_id(std::string_view relative) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id;
  id.reserve(relative.size());
  for (const char c : relative) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || is_unreserved(byte)) {
      id += c;
    } else {
      id += '%';
      // The high nibble comes first, then the low one: byte 0xC3 becomes "%C3" and a space becomes
      // "%20".
      id += kHex[byte >> 4];
      id += kHex[byte & 0x0F];
    }
  }
  return id;
}

core::Result<std::string> entry_path(std::string_view id) {
  if (id.empty()) return std::string();
  std::string path;
  path.reserve(id.size());
  for (;;) {
    const auto slash = id.find('/');
    auto name = decoded_name(id.substr(0, slash));
    if (!name) return name;
    // An empty name comes from a doubled, leading or trailing "/", such as "a//b". A NUL or a "/"
    // can only enter a decoded name through an escape, so they are caught here and not by the
    // split.
    if (name->empty() || *name == "." || *name == ".." || name->find_first_of(std::string_view("\0/", 2)) !=
                                                              std::string::npos) {
      return core::Error(std::string(kPathEscapes));
    }
    path += *name;
    if (slash == std::string_view::npos) return path;
    path += '/';
    id.remove_prefix(slash + 1);
  }
}

}  // namespace hq::server::files
