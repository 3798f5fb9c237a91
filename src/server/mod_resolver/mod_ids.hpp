#pragma once
// The mod ids a jar declares in its own metadata, as the loaders read them:
// Fabric's fabric.mod.json at the top of the jar (its "id", and the ids in
// "provides"), and Forge's META-INF/mods.toml (the "modId" of each [[mods]]
// table, its text between either quotes). Jars nested inside a jar
// (META-INF/jars, jar-in-jar) are not read, and each metadata entry is read
// only up to 1 MiB.

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace hq::server::mod_resolver {

inline constexpr std::size_t kLargestModMetadata = std::size_t{1} << 20;

// The ids the jar open as `jar_fd` declares; none when it is no ZIP archive
// or holds no metadata that can be read (missing, malformed, too large).
std::set<std::string> declared_mod_ids(int jar_fd);

// The ids of one metadata file's text; none when it cannot be read as one.
std::vector<std::string> fabric_mod_ids(std::string_view json);
std::vector<std::string> forge_mod_ids(std::string_view toml);

}  // namespace hq::server::mod_resolver
