#pragma once
// The marks of changes that rewrite server.properties, kept in the servers
// folder while such a change is unfinished.

#include "core/result.hpp"
#include "server/model/server_instance.hpp"

#include <filesystem>
#include <optional>
#include <vector>

namespace hq::server::registry {

// A settings or LAN-mode change that rewrites server.properties marks itself
// before registry.json is saved and takes its mark away once the file holds
// the record's keys and registry.json holds the record: a mark a kill left
// says the file may still hold the keys from before. Marks are empty files
// in the servers folder (where nothing from a server folder reaches), named
// by the server's id and a random token; only this folder's marks are read.
enum class MarkKind { settings, lan };

struct Mark {
  ServerId id;
  MarkKind kind = MarkKind::settings;
  std::filesystem::path path;
};

// Makes a new mark (O_EXCL) and syncs the servers folder; the system's text
// on failure.
core::Result<std::filesystem::path> make_mark(const std::filesystem::path& servers_dir, const ServerId& id,
                                              MarkKind kind);
// The mark a name stands for; none for any other name.
std::optional<Mark> mark_of(const std::filesystem::path& path);
// Every mark in the servers folder, or those of one server.
std::vector<Mark> marks_in(const std::filesystem::path& servers_dir);
std::vector<Mark> marks_of(const std::filesystem::path& servers_dir, const ServerId& id);
// Takes marks away (a mark already gone is no failure).
void remove_marks(const std::vector<std::filesystem::path>& marks);

}  // namespace hq::server::registry
