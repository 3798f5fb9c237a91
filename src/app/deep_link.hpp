#pragma once
// Links of the program's own scheme, "hollowquill://server/<id>": which
// dashboard page a link opens. Only the form of the id is checked; whether a
// server has that id is the page's business.

#include <optional>
#include <string>
#include <string_view>

namespace hq::app {

inline constexpr std::string_view kLinkScheme = "hollowquill";

struct DeepLink {
  enum class Kind {
    ignored,     // another scheme, or no id anywhere in the link
    invalid_id,  // an id text that is not a UUID (a Bedrock invitation among them)
    server,      // a server's page
  };
  Kind kind = Kind::ignored;
  std::string id_text;  // the id as the link wrote it (invalid_id, server)
  std::string path;     // server: "/servers/" and the id in its lower-case hyphenated form
};

// Reads one link: the id is the first non-empty path segment, else the host.
DeepLink read_deep_link(std::string_view link);

}  // namespace hq::app
