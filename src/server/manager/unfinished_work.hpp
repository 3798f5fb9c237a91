#pragma once
// What a kill can leave behind in the servers folder, and its clean-up at the
// next start: the folder of a creation that never reached registry.json
// (marked while the creation runs) and the temporary files of registry saves
// that never got renamed into place.

#include "core/result.hpp"
#include "server/manager/registry_file.hpp"

#include <filesystem>
#include <string_view>
#include <vector>

namespace hq::server::registry {

// The file that marks a server folder whose creation has not been saved yet.
inline constexpr std::string_view kCreationMarker = ".creating";

// Creates `folder` (with its parents) and marks it as an unfinished creation.
core::Status mark_unfinished(const std::filesystem::path& folder);
// Takes the mark away once the new server is in registry.json.
void mark_finished(const std::filesystem::path& folder);

struct CleanedUp {
  std::vector<std::filesystem::path> folders;  // unfinished creations removed
  std::vector<std::filesystem::path> files;    // temporary files removed
};

// Removes the marked folders of servers that `registered` does not hold, the
// marks of those it holds, and every registry.json temporary file left in
// `servers_dir`. Run once at start-up, before anything saves.
CleanedUp clean_unfinished(const std::filesystem::path& servers_dir, const Entries& registered);

}  // namespace hq::server::registry
