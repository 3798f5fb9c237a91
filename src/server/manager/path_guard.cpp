/*
 * Cleans paths lexically, then follows symbolic links one component at a time so that a target can
 * be checked against a base folder after both are resolved. clean and components prepare a path.
 * resolve_real walks the components that exist, splicing in each link's target, and keeps the
 * missing tail as it is. resolve_within resolves the folder and the candidate the same way, then
 * compares them with within.
 */
#include "server/manager/path_guard.hpp"

#include <algorithm>
#include <deque>
#include <system_error>

namespace hq::server {
namespace fs = std::filesystem;

namespace {

// Caps the links one resolution follows, so a link loop ends with kPathEscapes instead of
// spinning.
constexpr int kMaxLinkHops = 40;

// Drops "." and lets ".." remove the last component so far (never above the root).
fs::path clean(const fs::path& path) {
  fs::path out = path.root_path();
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the root there is nothing to remove, so "/a/../../b" cleans to "/b".
      if (out.has_relative_path()) out = out.parent_path();
      continue;
    }
    out /= part;
  }
  return out;
}

std::deque<fs::path> components(const fs::path& path) {
  std::deque<fs::path> parts;
  for (const auto& part : path.relative_path()) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// Compares whole components, not text: base "/srv/a" does not hold "/srv/ab", because "a" differs
// from "ab".
bool within(const fs::path& base, const fs::path& target) {
  auto b = base.begin();
  auto t = target.begin();
  for (; b != base.end(); ++b, ++t) {
    if (b->empty()) continue;  // a final separator
    if (t == target.end() || *b != *t) return false;
  }
  return true;
}

}  // namespace

core::Result<fs::path> resolve_real(const fs::path& path) {
  fs::path current = path.root_path();
  std::deque<fs::path> rest = components(clean(path));
  int hops = 0;
  while (!rest.empty()) {
    const fs::path next = current / rest.front();
    std::error_code ec;
    const auto status = fs::symlink_status(next, ec);
    // A failed lookup counts as missing. From the first missing component on, the rest is appended
    // unresolved, since nothing below it can be a link.
    if (ec || !fs::exists(status)) {
      for (const auto& part : rest) current /= part;
      return current;
    }
    rest.pop_front();
    if (!fs::is_symlink(status)) {
      current = next;
      continue;
    }
    if (++hops > kMaxLinkHops) return core::Error(std::string(kPathEscapes));
    const fs::path link = fs::read_symlink(next, ec);
    if (ec) return core::Error(std::string(kPathEscapes));
    // `current` holds no links, so ".." in the link's target is resolved lexically against it.
    const fs::path followed = clean(link.is_absolute() ? link : current / link);
    auto parts = components(followed);
    // The link's components go in front of what remains, so links inside its target are followed
    // too. current restarts at the root because followed is already absolute.
    rest.insert(rest.begin(), parts.begin(), parts.end());
    current = followed.root_path();
  }
  return current;
}

core::Result<fs::path> resolve_within(const fs::path& folder, std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return core::Error(std::string(kPathEscapes));
  std::error_code ec;
  const fs::path absolute_folder = fs::absolute(folder, ec);
  if (ec) return core::Error(std::string(kPathEscapes));
  auto base = resolve_real(absolute_folder);
  if (!base) return base;
  const fs::path given(relative);
  // An absolute given replaces the folder, but within still refuses it unless it resolves below
  // the base.
  const fs::path candidate = clean(given.has_root_path() ? given : *base / given);
  auto target = resolve_real(candidate);
  if (!target) return target;
  if (!within(*base, *target)) return core::Error(std::string(kPathEscapes));
  return target;
}

}  // namespace hq::server
