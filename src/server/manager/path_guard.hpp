#pragma once
// Turning a path that comes from outside into a path inside a server folder.

#include "core/result.hpp"

#include <filesystem>
#include <string_view>

namespace hq::server {

inline constexpr std::string_view kPathEscapes = "path escapes the server directory";

// The real location of an absolute, lexically clean path: every link along
// the part that exists is followed (dangling links too), and the components
// that do not exist yet are kept as they are.
core::Result<std::filesystem::path> resolve_real(const std::filesystem::path& path);

// `relative` (a relative path, or an absolute one) cleaned of "." and "..",
// joined to `folder` and resolved; refused with "path escapes the server
// directory" when the result is not `folder` or below it, compared by
// components after following links, and when the text holds a NUL byte.
core::Result<std::filesystem::path> resolve_within(const std::filesystem::path& folder, std::string_view relative);

}  // namespace hq::server
