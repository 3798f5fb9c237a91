/*
 * Turns a link of the program's scheme into a server page path. Stray characters are
 * percent-encoded, the URL is parsed and its scheme compared without case. The id is the first
 * non-empty path segment, or else the host. An id that is not a UUID gives invalid_id with its
 * text kept; any other unusable link gives the default DeepLink.
 */
#include "app/deep_link.hpp"

#include "core/codec/uuid.hpp"

#include <boost/url/parse.hpp>

namespace hq::app {

namespace {

bool same_ascii_lowercase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Only ASCII A–Z are folded, so `lower` has to be given already in lower case.
    const char folded = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (folded != lower[i]) return false;
  }
  return true;
}

// Browsers and desktops hand on links with characters that a strict URL may
// not hold (braces around an id, spaces); they are read percent-encoded.
std::string encode_stray_characters(std::string_view link) {
  static constexpr std::string_view kAllowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=%";
  static constexpr std::string_view kDigits = "0123456789ABCDEF";
  std::string out;
  for (const char c : link) {
    // '%' is allowed, so links already percent-encoded pass unchanged. A brace becomes "%7B" and a
    // space "%20".
    if (kAllowed.find(c) != std::string_view::npos) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      // The high four bits are written first, then the low four.
      out += kDigits[byte >> 4U];
      out += kDigits[byte & 15U];
    }
  }
  return out;
}

}  // namespace

DeepLink read_deep_link(std::string_view link) {
  DeepLink result;
  const std::string encoded = encode_stray_characters(link);
  const auto url = boost::urls::parse_uri(encoded);
  if (!url) return result;
  // A URL's scheme is case-insensitive; parsers hand it on in lower case.
  if (!same_ascii_lowercase(url->scheme(), kLinkScheme)) return result;

  std::string id_text;
  const std::string_view path = url->encoded_path();
  if (path.starts_with('/')) {
    for (const auto segment : url->segments()) {
      if (!segment.empty()) {
        id_text = segment;
        break;
      }
    }
  }
  if (id_text.empty() && url->has_authority() && !url->host().empty()) id_text = url->host();
  if (id_text.empty()) return result;

  result.id_text = id_text;
  const auto id = codec::Uuid::parse(id_text);
  if (!id) {
    result.kind = DeepLink::Kind::invalid_id;
    return result;
  }
  result.kind = DeepLink::Kind::server;
  // The path uses the parsed id's to_string form, not the text as it came in.
  result.path = "/servers/" + id->to_string();
  return result;
}

}  // namespace hq::app
