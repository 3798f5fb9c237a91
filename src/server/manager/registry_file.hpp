#pragma once
// The registry file registry.json on disk: reading it with the legacy-folder
// migration, setting an unreadable one aside, and replacing it whole so that
// a crash or a full disk never leaves a torn file.

#include "core/result.hpp"
#include "server/model/server_instance.hpp"
#include "server/registry/staged_file.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace hq::server::registry {

using Entries = std::unordered_map<ServerId, ServerInstance>;

inline constexpr std::string_view kFileName = "registry.json";

// The folder an older version kept a server in: the name with every space
// made an underscore, or none when that would not lie strictly inside the
// servers folder (empty, ".", "..", a root or a drive).
std::optional<std::filesystem::path> legacy_folder(const std::filesystem::path& servers_dir, std::string_view name);

// Moves each server's legacy folder to its id folder when the id folder does
// not exist yet, sets each entry's folder and resets the run-time fields
// (every server is offline after a load).
void settle_loaded_entries(const std::filesystem::path& servers_dir, Entries& entries);

struct LoadOutcome {
  Entries entries;
  // Set when a registry.json that exists could not be read or parsed; the
  // file was moved here (empty when moving it failed too).
  std::optional<std::filesystem::path> set_aside;
  bool unreadable = false;
  std::string reason;  // why it was unreadable
};

// Reads registry.json of the servers folder. A missing file is an empty
// registry; one that cannot be read or parsed is moved to
// "registry.json.unreadable-<UTC time>" beside it and the registry is empty.
LoadOutcome load(const std::filesystem::path& servers_dir);

}  // namespace hq::server::registry
