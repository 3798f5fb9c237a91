#pragma once
// The mod ids a jar declares in its own metadata, as the loaders read them:
// Fabric's fabric.mod.json at the top of the jar (its "id", and the ids in
// "provides"), and Forge's META-INF/mods.toml (the "modId" of each [[mods]]
// table, its text between either quotes). Jars nested inside a jar
// (META-INF/jars, jar-in-jar) are not read, and each metadata entry is read
// only up to 1 MiB.

#include "server/mod_resolver/content_folders.hpp"

#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hq::server::mod_resolver {

inline constexpr std::size_t kLargestModMetadata = std::size_t{1} << 20;

// The ids the jar open as `jar_fd` declares; none when it is no ZIP archive
// or holds no metadata that can be read (missing, malformed, too large).
std::set<std::string> declared_mod_ids(int jar_fd);

// The ids of one metadata file's text; none when it cannot be read as one.
std::vector<std::string> fabric_mod_ids(std::string_view json);
std::vector<std::string> forge_mod_ids(std::string_view toml);

// The mod ids the enabled jars of a content folder declare (its regular
// ".jar" files, read by descriptor), read when a candidate first needs them:
// a jar that declares one of a candidate's ids provides it, and the loader
// refuses a second mod of that id. The folder must outlive it.
class DeclaredModIds {
 public:
  explicit DeclaredModIds(const ContentFolder& folder) : folder_(folder) {}

  // The name's bytes of the jar that declares one of the ids the file open
  // as `candidate_fd` declares; none when it declares none, when no jar
  // does, or once `stop` is requested.
  std::optional<std::string> provider_of(int candidate_fd, const std::stop_token& stop = {});

 private:
  const ContentFolder& folder_;
  std::optional<std::vector<std::pair<std::string, std::set<std::string>>>> jars_;
};

}  // namespace hq::server::mod_resolver
