#pragma once
// The id of an entry of a server folder: its path from the server folder's
// top in plain ASCII, whatever bytes its names hold. Each byte outside
// "A-Z a-z 0-9 - . _ ~" is written "%XX" (upper-case hex digits) and "/"
// stands between the names, so an id is a query value and a JSON string as
// it is, and two entries never share one. The listings give every entry its
// id; a request that names an entry by it acts on exactly those bytes.

#include "core/result.hpp"

#include <string>
#include <string_view>

namespace hq::server::files {

inline constexpr std::string_view kInvalidId =
    "invalid id: an id holds only letters, digits, \"-\", \".\", \"_\", \"~\", \"/\" and %XX escapes";

// The id of `relative`: names with "/" between them, as bytes.
std::string entry_id(std::string_view relative);

// The bytes the id names, with "/" between the names; the empty id names the
// server folder (the empty path). A name that is empty, "." or "..", or that
// holds a NUL or an escaped "/", is refused with "path escapes the server
// directory"; text that is no id (another character, a "%" without two hex
// digits after it) with kInvalidId. Hex digits of either case are read.
core::Result<std::string> entry_path(std::string_view id);

}  // namespace hq::server::files
