#include "server/mod_resolver/install.hpp"

#include "core/stop_after.hpp"
#include "modrinth/transport.hpp"
#include "modrinth/verified_file.hpp"
#include "platform/name_rule.hpp"
#include "platform/utf8.hpp"
#include "server/mod_resolver/content_changes.hpp"
#include "server/mod_resolver/content_folders.hpp"
#include "server/mod_resolver/mod_ids.hpp"
#include "server/mod_resolver/verified_download.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <utility>

namespace hq::server::mod_resolver {

core::Error unsafe_file_name(std::string_view name) {
  return core::Error("Modrinth names the file \"" + std::string(name) +
                     "\", which is not a plain file name, so it is not written");
}

core::Error other_file_in_place(std::string_view name, std::string_view folder) {
  return core::Error("a different file named " + std::string(name) + " is already in " + std::string(folder) +
                     ", so it was not installed");
}

core::Error folder_in_place(std::string_view name, std::string_view folder) {
  return core::Error("a folder named " + std::string(name) + " is in " + std::string(folder) +
                     ", so the file was not installed");
}

namespace {

namespace fs = std::filesystem;

// Whether the version's file already stands in the folder. For the requested
// version only its own bytes count as installed, and anything else under that
// name refuses the install; a version listing no digest is refused as its
// download would be. For a dependency whatever has that name counts, and
// stays as it is.
core::Result<bool> already_installed(const ContentFolder& folder, const std::string& name,
                                     const modrinth::VersionFile& file, bool requested) {
  if (!requested) return folder.has_entry(name);
  const InPlace found = in_place(folder, name, file);
  if (found == InPlace::nothing) return false;
  if (found == InPlace::folder) return folder_in_place(name, folder.name());
  if (!modrinth::has_digest(file)) return modrinth::verify_download(file, {}).error();
  if (found == InPlace::same_file) return true;
  return other_file_in_place(name, folder.name());
}

// The folders of mods and plugins, whose ".jar" files Modrinth identifies by
// their digests; packs are recognised by their names alone.
bool holds_jars(std::string_view folder) { return folder == "mods" || folder == "plugins"; }

// The projects whose files the folder holds, identified by the digests of its
// ".jar" files in one look-up, each with the name of its first file there;
// none when the folder is missing, the look-up fails or `stop` comes first
// (the reading of the files and the look-up both watch it).
core::Task<std::map<std::string, std::string>> projects_in_place(const modrinth::ModrinthClient& unbounded,
                                                                 const fs::path& server_dir,
                                                                 const std::string& folder_name,
                                                                 std::stop_token stop) {
  modrinth::ClientOptions bounded_options = unbounded.options();
  bounded_options.stop = stop;
  const modrinth::ModrinthClient client(std::move(bounded_options));
  std::map<std::string, std::string> projects;
  auto hash = [&server_dir, &folder_name, &stop]() -> std::optional<std::vector<JarDigest>> {
    auto folder = ContentFolder::open(server_dir, folder_name, false);
    if (!folder) return std::nullopt;
    return jar_digests(*folder, stop);
  };
  const auto jars = co_await core::spawn_blocking(hash);
  if (!jars || jars->empty()) co_return projects;
  std::vector<std::string> digests;
  for (const auto& jar : *jars) digests.push_back(jar.sha1);
  const auto versions = co_await client.get_versions_by_hashes(std::move(digests));
  if (!versions) co_return projects;
  for (const auto& jar : *jars) {
    const auto found = versions->find(jar.sha1);
    if (found != versions->end()) projects.emplace(found->second.project_id, jar.name);
  }
  co_return projects;
}

// One entry of the work list: a version to fetch, or a required project that
// the folder already holds. A dependency carries the file that requires it
// and the project it names, if any.
struct Step {
  std::string version_id;
  std::optional<std::string> project_in_place;
  std::string required_by{};
  std::optional<std::string> project{};
};

// A required dependency that was not installed: the file that requires it,
// its project and why.
struct Skipped {
  std::string required_by;
  std::string project;
  std::string reason;
};

// The projects' titles, by id; none known when the look-up fails.
core::Task<std::map<std::string, std::string>> titles_of(const modrinth::ModrinthClient& client,
                                                         std::vector<std::string> ids) {
  std::map<std::string, std::string> titles;
  const auto projects = co_await client.get_projects(std::move(ids));
  if (!projects) co_return titles;
  for (const auto& project : *projects) {
    if (!project.title.empty()) titles.emplace(project.id, project.title);
  }
  co_return titles;
}

// A project as a sentence names it: its title, else its id.
std::string project_shown(const std::map<std::string, std::string>& titles, const std::string& id) {
  const auto found = titles.find(id);
  return platform::shown_name(found != titles.end() ? found->second : id);
}

// The sentence of what was skipped (see InstallOutcome); none for nothing.
core::Task<std::optional<std::string>> skipped_sentence(const modrinth::ModrinthClient& client,
                                                        const std::vector<Skipped>& skipped, bool tried_at_start) {
  if (skipped.empty()) co_return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& one : skipped) ids.push_back(one.project);
  const auto titles = co_await titles_of(client, std::move(ids));
  std::string text;
  for (const auto& one : skipped) {
    if (!text.empty()) text += "; ";
    text += platform::shown_name(one.required_by) + " was installed, but its required dependency " +
            project_shown(titles, one.project) + " was not: " + one.reason;
  }
  if (tried_at_start) text += "; the next start of the server tries again";
  co_return text;
}

// The failure of a dependency given by its version that cannot be fetched,
// after `required_by` was written: the client's sentence, naming it.
core::Task<core::Error> unfetched_dependency(const modrinth::ModrinthClient& client, const Step& step,
                                             const core::Error& failure) {
  std::string named = step.version_id;
  if (step.project) {
    std::vector<std::string> ids{*step.project};
    const auto titles = co_await titles_of(client, std::move(ids));
    named = project_shown(titles, *step.project);
  }
  co_return core::Error(platform::shown_name(step.required_by) + " was installed, but its required dependency " +
                        named + " could not be fetched: " + failure.message);
}

}  // namespace

core::Task<core::Result<InstallOutcome>> install_version(const modrinth::ModrinthClient& client, ServerInstance server,
                                                         backup::WorkJournal& journal, std::string project_type,
                                                         std::string version_id,
                                                         std::chrono::milliseconds identify_limit) {
  if (project_type == "modpack") co_return core::Error(std::string(kModpackRefused));

  const std::string folder_name = install_folder(project_type);
  std::optional<ContentFolder> folder;
  std::optional<DeclaredModIds> declared;  // by the folder's jars
  const auto loader = modrinth_loader(server.config.loader);
  // The projects already in the folder count as handled: a dependency on one
  // of them is not downloaded again, and its file there is listed.
  std::map<std::string, std::string> in_folder;
  // That takes as long as the start's dependency pass may at most; past it
  // the install goes on as when the look-up fails.
  if (holds_jars(folder_name)) {
    const core::StopAfter bound(co_await core::asio::this_coro::executor, identify_limit);
    in_folder = co_await projects_in_place(client, server.dir, folder_name, bound.token());
    if (bound.expired()) in_folder.clear();
  }
  std::vector<Step> work;
  work.push_back(Step{std::move(version_id), std::nullopt});
  std::set<std::string> taken_versions;
  std::set<std::string> handled_projects;
  std::vector<std::string> installed;
  std::vector<Skipped> skipped;
  std::set<std::string> skipped_projects;
  bool first = true;

  while (!work.empty()) {
    Step step = std::move(work.back());
    work.pop_back();
    if (step.project_in_place) {
      const std::string& project = *step.project_in_place;
      if (handled_projects.insert(project).second) installed.push_back(in_folder.at(project));
      continue;
    }
    const std::string id = step.version_id;
    if (!taken_versions.insert(id).second) continue;
    const bool requested = std::exchange(first, false);

    auto fetched = co_await client.get_version(id);
    if (!fetched) {
      if (requested) co_return std::move(fetched).error();
      co_return co_await unfetched_dependency(client, step, fetched.error());
    }
    const modrinth::ProjectVersion version = std::move(fetched).value();
    // Another version of the requested project goes in beside the one there.
    if (requested) in_folder.erase(version.project_id);
    if (!handled_projects.insert(version.project_id).second) continue;
    if (const auto found = in_folder.find(version.project_id); found != in_folder.end()) {
      installed.push_back(found->second);
      continue;
    }

    const modrinth::VersionFile* file = chosen_file(version);
    if (!file) co_return core::Error("version " + id + " has no downloadable files");
    if (!folder) {
      auto opened = co_await open_server_content(server, folder_name, true);
      if (!opened) co_return core::disk::failure(std::move(opened).error(), download_floor_sentences(file->filename));
      folder.emplace(std::move(opened).value());
      declared.emplace(*folder);
    }
    if (auto refused = refused_by_name_rule(file->filename)) co_return std::move(*refused);
    if (!is_bare_file_name(file->filename)) co_return unsafe_file_name(file->filename);
    const std::string& name = file->filename;

    auto present = [&folder, &name, file, requested] { return already_installed(*folder, name, *file, requested); };
    auto found = co_await core::spawn_blocking(present);
    if (!found) co_return std::move(found).error();
    if (*found) {
      installed.push_back(name);
      continue;
    }
    auto downloaded = co_await download_verified(client, *folder, *file, journal);
    if (!downloaded) co_return std::move(downloaded).error();
    if (!requested && folder_name == "mods") {
      // A mod of the folder that declares the dependency's mod id provides
      // it (built by hand, or not known to Modrinth): it is listed, and the
      // loader's refusal of a second mod of that id is not written in.
      auto provided = [&downloaded, &declared]() -> std::optional<std::string> {
        auto candidate = downloaded->reopen();
        if (!candidate) return std::nullopt;
        return declared->provider_of(candidate->get());
      };
      if (const auto provider = co_await core::spawn_blocking(provided)) {
        std::string shown = platform::utf8_lossy(*provider);
        if (std::find(installed.begin(), installed.end(), shown) == installed.end()) {
          installed.push_back(std::move(shown));
        }
        continue;
      }
    }
    // Something that took the name meanwhile counts as present does.
    auto place = [&downloaded, &name, &present, &folder]() -> core::Status {
      auto written = downloaded->place_new(name);
      if (!written) return std::move(written).error();
      if (*written) return core::success();
      auto taken = present();
      if (!taken) return std::move(taken).error();
      if (!*taken) return other_file_in_place(name, folder->name());
      return core::success();
    };
    if (auto placed = co_await change_in_turn(server, *folder, place); !placed) co_return std::move(placed).error();
    installed.push_back(name);

    for (const auto& dependency : version.dependencies) {
      if (dependency.dependency_type != "required") continue;
      if (dependency.version_id) {
        work.push_back(Step{*dependency.version_id, std::nullopt, name, dependency.project_id});
      } else if (dependency.project_id && !handled_projects.contains(*dependency.project_id)) {
        const std::string& project = *dependency.project_id;
        if (in_folder.contains(project)) {
          work.push_back(Step{{}, project});
          continue;
        }
        if (skipped_projects.contains(project)) continue;
        auto versions = co_await client.get_project_versions(project, loader, server.config.version);
        if (versions && !versions->empty()) {
          work.push_back(Step{versions->front().id, std::nullopt, name, project});
          continue;
        }
        // The install goes on without it, and says so.
        skipped_projects.insert(project);
        skipped.push_back({name, project,
                           versions ? no_version_reason(loader, server.config.version)
                                    : modrinth::lookup_failure_reason(versions.error())});
      }
    }
  }
  // A Fabric or Forge server's start looks for its mods' missing dependencies again.
  const bool tried_at_start =
      folder_name == "mods" && (server.config.loader == Loader::fabric || server.config.loader == Loader::forge);
  auto message = co_await skipped_sentence(client, skipped, tried_at_start);
  co_return InstallOutcome{std::move(installed), std::move(message)};
}

}  // namespace hq::server::mod_resolver
