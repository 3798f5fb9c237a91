/*
 * Fills in the required Modrinth dependencies a Fabric or Forge server lacks before it starts. The
 * jars of the mods folder are hashed and identified in one Modrinth look-up, and the required
 * project ids that no identified jar belongs to are collected. For each such project, its first
 * listed version is downloaded and verified, then placed under the folder's turn, unless a jar
 * already declares its mod ids. ProvidedProjects is shared between passes behind its mutex and
 * lets later passes skip a project while the jar that provides it stays. Every failure is logged
 * and skipped; the pass returns only the names it placed.
 */
#include "server/mod_resolver/dependency_pass.hpp"

#include "core/log.hpp"
#include "modrinth/transport.hpp"
#include "platform/utf8.hpp"
#include "server/mod_resolver/content_changes.hpp"
#include "server/mod_resolver/content_folders.hpp"
#include "server/mod_resolver/mod_ids.hpp"
#include "server/mod_resolver/verified_download.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

namespace hq::server::mod_resolver {

// Returns a copy of the entry, so the caller keeps nothing pointing into the map once the lock is
// released.
std::optional<ProvidedProjects::Jar> ProvidedProjects::provider(const ServerId& server,
                                                                const std::string& project) const {
  const std::lock_guard lock(mutex_);
  const auto found = providers_.find({server.to_string(), project});
  if (found == providers_.end()) return std::nullopt;
  return found->second;
}

void ProvidedProjects::remember(const ServerId& server, const std::string& project, Jar jar) {
  const std::lock_guard lock(mutex_);
  // A later call for the same server and project replaces the jar remembered before.
  providers_.insert_or_assign({server.to_string(), project}, std::move(jar));
}

namespace {

// A remembered provider counts only while a jar of this pass's hashing has both its name and its
// SHA-1; a renamed or rebuilt jar makes the project missing again, so it is looked up and checked
// anew.
bool still_held(const std::vector<JarDigest>& jars, const ProvidedProjects::Jar& provider) {
  for (const auto& jar : jars) {
    if (jar.native == provider.name && jar.sha1 == provider.sha1) return true;
  }
  return false;
}

// A required mod the pass found missing and could not write, and why: the
// server starts without it.
void log_not_fetched(const ServerInstance& server, const std::string& project, const std::string& reason) {
  log::get(log::kServerManager)
      .warn("a required mod could not be fetched before the start; the server starts without it, and the next start "
            "tries again",
            {{"server", server.id.to_string()}, {"project", project}, {"reason", reason}});
}

void log_provided(const ServerInstance& server, const std::string& project, const std::string& file) {
  log::get(log::kServerManager)
      .info("a required mod is provided by a jar in the mods folder; it is not downloaded again",
            {{"server", server.id.to_string()}, {"project", project}, {"file", file}});
}

}  // namespace

core::Task<std::vector<std::string>> install_missing_dependencies(const modrinth::ModrinthClient& unbounded,
                                                                  ServerInstance server, backup::WorkJournal& journal,
                                                                  std::stop_token stop, ProvidedProjects* learnt) {
  std::vector<std::string> written;
  const Loader loader = server.config.loader;
  if (loader != Loader::fabric && loader != Loader::forge) co_return written;

  // Every request of the pass watches the stop.
  modrinth::ClientOptions bounded_options = unbounded.options();
  bounded_options.stop = stop;
  // The caller's client is left untouched; only this copy of its options carries the stop.
  const modrinth::ModrinthClient client(std::move(bounded_options));

  auto open = [&server] { return ContentFolder::open(server.dir, "mods", false); };
  auto opened = co_await core::spawn_blocking(open);
  if (!opened) co_return written;
  const ContentFolder folder = std::move(opened).value();
  auto hash = [&folder, &stop] { return jar_digests(folder, stop); };
  const auto jars = co_await core::spawn_blocking(hash);
  // A failed or stopped hashing, or a folder with no jars, ends the pass with nothing written,
  // before any request is made.
  if (!jars || jars->empty()) co_return written;
  std::vector<std::string> digests;
  for (const auto& jar : *jars) digests.push_back(jar.sha1);

  auto versions = co_await client.get_versions_by_hashes(std::move(digests));
  if (!versions) {
    // A look-up that failed because of the stop is not logged.
    if (!stop.stop_requested()) {
      log::get(log::kServerManager)
          .warn("the mods' required mods could not be looked up before the start; the server starts with the mods it "
                "has, and the next start tries again",
                {{"server", server.id.to_string()}, {"reason", modrinth::lookup_failure_reason(versions.error())}});
    }
    co_return written;
  }

  // All identified projects are gathered before any dependency is checked, so the order of the
  // versions does not matter: if mod A requires B and B's jar was identified, B is not missing.
  // The set also means a project required by two mods is fetched once.
  std::set<std::string> installed;
  for (const auto& [digest, version] : *versions) installed.insert(version.project_id);
  std::set<std::string> missing;
  for (const auto& [digest, version] : *versions) {
    for (const auto& dependency : version.dependencies) {
      if (dependency.dependency_type == "required" && dependency.project_id &&
          !installed.contains(*dependency.project_id)) {
        missing.insert(*dependency.project_id);
      }
    }
  }

  const auto filter = modrinth_loader(loader);
  DeclaredModIds declared(folder);
  for (const auto& project : missing) {
    if (stop.stop_requested()) break;
    if (learnt) {
      // Learnt at an earlier start: while that jar stays, nothing is fetched.
      if (const auto provider = learnt->provider(server.id, project); provider && still_held(*jars, *provider)) {
        continue;
      }
    }
    auto list = co_await client.get_project_versions(project, filter, server.config.version);
    if (!list || list->empty()) {
      // A failure caused by the stop ends the pass without a warning.
      if (stop.stop_requested()) break;
      log_not_fetched(server, project,
                      list ? no_version_reason(filter, server.config.version)
                           : modrinth::lookup_failure_reason(list.error()));
      continue;
    }
    const modrinth::VersionFile* file = chosen_file(list->front());
    // A file name with path parts is never written into the folder.
    if (!file || !is_bare_file_name(file->filename)) {
      log_not_fetched(server, project, "its newest version has no file that can be placed in the mods folder");
      continue;
    }
    const std::string& name = file->filename;
    auto present = [&folder, &name] { return folder.has_entry(name); };
    // An entry of that name already in the folder is left as it is and is not reported as written.
    if (co_await core::spawn_blocking(present)) continue;
    auto downloaded = co_await download_verified(client, folder, *file, journal);
    if (!downloaded) {
      if (stop.stop_requested()) break;
      log_not_fetched(server, project, downloaded.error().message);
      continue;
    }
    // A jar of the folder that declares one of the candidate's ids already
    // provides it: the loader refuses two mods of one id.
    auto provided = [&downloaded, &declared, &stop]() -> std::optional<std::string> {
      auto candidate = downloaded->reopen();
      if (!candidate) return std::nullopt;
      return declared.provider_of(candidate->get(), stop);
    };
    if (const auto provider = co_await core::spawn_blocking(provided)) {
      log_provided(server, project, platform::utf8_lossy(*provider));
      // The provider is looked for among this pass's hashed jars so its digest can be remembered;
      // a provider outside that list is logged but not remembered.
      const auto jar =
          std::find_if(jars->begin(), jars->end(), [&](const JarDigest& one) { return one.native == *provider; });
      if (learnt && jar != jars->end()) learnt->remember(server.id, project, {jar->native, jar->sha1});
      continue;
    }
    bool placed = false;
    // `placed` stays false when place_new reports that it made no file, so only files actually
    // made are returned.
    auto place = [&downloaded, &name, &placed]() -> core::Status {
      auto made = downloaded->place_new(name);
      if (!made) return std::move(made).error();
      placed = *made;
      return core::success();
    };
    // Placing runs under the folder's turn; a failure is logged, and the pass goes on with the
    // next project.
    const core::Status changed = co_await change_in_turn(server, folder, place);
    if (!changed) log_not_fetched(server, project, changed.error().message);
    if (changed && placed) written.push_back(name);
  }
  co_return written;
}

}  // namespace hq::server::mod_resolver
