/*
 * Installs a Forge server through install_forge. It picks a build from the promotions document and
 * looks up the build's full version in the version list. It then downloads the installer through
 * download_file, makes sure the Java runtime exists, and runs the installer with run_to_end.
 * Afterwards installed_forge_layout inspects the folder on a blocking thread, and
 * adopt_installed_server either records a launch layout or renames the legacy jar to the
 * destination.
 */
#include "server/provisioning/forge_install.hpp"

#include "core/http/os_error.hpp"
#include "server/provisioning/child_run.hpp"
#include "server/provisioning/download.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

namespace hq::server::download {
namespace {

namespace fs = std::filesystem;

core::Result<std::vector<std::string>> entry_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // The error_code overloads keep the walk from throwing; the loop stops at the first error, which
  // is returned in place of a partial list. Only file names are collected.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  if (error) return core::os_error(error);
  return names;
}

// Makes the installed folder startable: records its launch layout, or moves
// the installer's server jar to the destination.
core::Status adopt_installed_server(const fs::path& folder, const fs::path& destination, std::string_view full) {
  auto installed = installed_forge_layout(folder, full);
  if (!installed) return std::move(installed).error();
  // A legacy jar is moved to destination by rename, and in install_forge the folder is the
  // destination's parent. The other layouts stay in place and are recorded by write_launch_layout.
  if (installed->legacy_jar) {
    std::error_code error;
    fs::rename(folder / *installed->legacy_jar, destination, error);
    if (error) return core::os_error(error);
    return core::success();
  }
  return launch::write_launch_layout(folder, installed->layout);
}

// Both the prefix and the suffix must match, as in "forge-x-shim.jar".
bool is_launcher_jar(std::string_view name) { return name.starts_with("forge-") && name.ends_with("-shim.jar"); }

bool is_file(const fs::path& path) {
  std::error_code ignored;
  // Errors are ignored, so a path that is missing or cannot be read counts as not a file.
  return fs::is_regular_file(path, ignored);
}

// The full version's folder of argument files; none for a version text that
// is not one plain path part.
std::optional<std::string> argument_file(std::string_view full) {
  // A version text that is not a single folder name gives no argument file, so the check falls
  // through to the jar layouts.
  if (full.empty() || full == "." || full == ".." || full.find_first_of("/\\") != std::string_view::npos) {
    return std::nullopt;
  }
  return "libraries/net/minecraftforge/forge/" + std::string(full) + "/unix_args.txt";
}

constexpr std::string_view kUserJvmArgs = "user_jvm_args.txt";

std::string exit_text(const platform::ExitStatus& exit) {
  // An exit code is reported when present; otherwise the signal number is given.
  if (exit.code) return fmt::format("exit code: {}", *exit.code);
  return fmt::format("signal: {}", exit.signal);
}

}  // namespace

std::optional<std::string> promoted_forge_version(const boost::json::value& promotions, std::string_view version) {
  const auto* document = promotions.if_object();
  const auto* promos = document ? document->if_contains("promos") : nullptr;
  const auto* table = promos ? promos->if_object() : nullptr;
  if (table == nullptr) return std::nullopt;
  // The recommended key is tried before the latest one, and the first string found wins; for
  // "1.12.2" the keys are "1.12.2-recommended" and then "1.12.2-latest".
  for (const char* kind : {"-recommended", "-latest"}) {
    const auto* value = table->if_contains(std::string(version) + kind);
    if (value != nullptr && value->is_string()) return std::string(value->get_string());
  }
  return std::nullopt;
}

std::optional<std::string> listed_forge_version(const boost::json::value& metadata, std::string_view game,
                                                std::string_view forge) {
  const auto* document = metadata.if_object();
  const auto* listed = document ? document->if_contains(game) : nullptr;
  const auto* versions = listed ? listed->if_array() : nullptr;
  if (versions == nullptr) return std::nullopt;
  // For game "1.7.10" and build "10.13.4.1614", plain is "1.7.10-10.13.4.1614", and suffixed adds
  // a trailing "-", which "1.7.10-10.13.4.1614-1.7.10" starts with.
  const std::string plain = std::string(game) + "-" + std::string(forge);
  const std::string suffixed = plain + "-";
  std::optional<std::string> with_suffix;
  for (const auto& entry : *versions) {
    const auto* text = entry.if_string();
    if (text == nullptr) continue;
    const std::string_view version(*text);
    // An exact match returns at once, even after a suffixed entry was remembered; only the first
    // suffixed entry in list order is kept.
    if (version == plain) return plain;
    if (!with_suffix && version.starts_with(suffixed)) with_suffix = std::string(version);
  }
  return with_suffix;
}

std::optional<std::string> forge_server_jar_name(std::vector<std::string> names) {
  // Sorting makes the choice independent of directory order; the vector is taken by value, so
  // sorting it leaves the caller's list as it was.
  std::sort(names.begin(), names.end());
  for (auto& name : names) {
    const std::string_view n = name;
    // The installer jar and the shim are filtered out; with "forge-a.jar" and "forge-b.jar" both
    // present, "forge-a.jar" wins.
    if (n.starts_with("forge-") && n.ends_with(".jar") && n.find("installer") == std::string_view::npos &&
        !is_launcher_jar(n)) {
      return std::move(name);
    }
  }
  return std::nullopt;
}

std::optional<std::string> forge_launcher_jar_name(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  for (auto& name : names) {
    if (is_launcher_jar(name)) return std::move(name);
  }
  return std::nullopt;
}

core::Result<ForgeInstallResult> installed_forge_layout(const fs::path& folder, std::string_view full_version) {
  ForgeInstallResult result;
  // The argument files win only when both the version's unix_args.txt and user_jvm_args.txt are
  // regular files; the folder is listed only when they are not.
  if (const auto arguments = argument_file(full_version);
      arguments && is_file(folder / *arguments) && is_file(folder / kUserJvmArgs)) {
    result.layout.kind = launch::LaunchKind::argument_files;
    // user_jvm_args.txt comes first in the recorded file list, then the version's argument file.
    result.layout.files = {std::string(kUserJvmArgs), *arguments};
    return result;
  }
  auto names = entry_names(folder);
  if (!names) return std::move(names).error();
  if (auto launcher = forge_launcher_jar_name(*names)) {
    result.layout.kind = launch::LaunchKind::launcher_jar;
    result.layout.jar = std::move(*launcher);
    return result;
  }
  // Launcher jars were handled just above, and forge_server_jar_name also skips them by name.
  auto jar = forge_server_jar_name(std::move(*names));
  if (!jar) return core::Error("forge installer left no server jar");
  result.legacy_jar = std::move(jar);
  return result;
}

core::Task<core::Status> install_forge(const Settings& settings, JavaRuntimes& runtimes, std::string version,
                                       std::filesystem::path destination, std::uint32_t java_major) {
  // The installer is saved and run in the destination's parent folder, which must already exist
  // for the download.
  const fs::path folder = destination.parent_path();
  const auto client = document_client(settings);
  const std::string promotions_url = settings.endpoints.forge_files + "/net/minecraftforge/forge/promotions_slim.json";
  auto promotions = co_await fetch_document<boost::json::value>(client, promotions_url);
  if (!promotions) co_return std::move(promotions).error();
  const auto forge = promoted_forge_version(*promotions, version);
  if (!forge) co_return core::Error(fmt::format("no forge build found for {}", version));

  // Older builds carry a suffix in Forge's version list; without the list
  // (or the build in it) the plain form is the best guess.
  const std::string metadata_url = settings.endpoints.forge_files + "/net/minecraftforge/forge/maven-metadata.json";
  // A failed version-list fetch is not an error: listed stays empty and the plain "<game>-<build>"
  // form is used.
  auto metadata = co_await fetch_document<boost::json::value>(client, metadata_url);
  std::optional<std::string> listed;
  if (metadata) listed = listed_forge_version(*metadata, version, *forge);
  const std::string full = listed ? *listed : version + "-" + *forge;
  const fs::path installer = folder / "forge-installer.jar";
  // Both path parts go through path_segment, so a version text with "/" or only dots cannot add
  // path segments or climb.
  const std::string url = fmt::format("{}/net/minecraftforge/forge/{}/{}", settings.endpoints.forge_maven,
                                      path_segment(full), path_segment("forge-" + full + "-installer.jar"));
  // Forge publishes neither a size nor a digest of its installer.
  FileDownload download{.url = url,
                        .destination = installer,
                        .kind = DownloadKind::jar,
                        .what = "the Forge installer",
                        .published_size = std::nullopt,
                        .digest = std::nullopt};
  // The download comes first and then the runtime; a failure of either is returned as it is.
  if (auto downloaded = co_await download_file(settings, std::move(download)); !downloaded) co_return downloaded;
  if (auto java = co_await runtimes.ensure_java_runtime(java_major); !java) co_return java;

  platform::Command command;
  // The binary is resolved only after ensure_java_runtime has succeeded.
  command.program = runtimes.resolve_java_binary(java_major);
  command.args = {"-jar", installer.string(), "--installServer"};
  command.working_dir = folder;
  auto outcome = co_await run_to_end(std::move(command), settings.forge_installer_timeout);
  // Any error from run_to_end (the child could not be started or waited for) is replaced by a
  // fixed message.
  if (!outcome) co_return core::Error("failed to run forge installer");
  if (outcome->timed_out()) {
    // The limit is rounded up to whole seconds for the message, so 90500 ms is reported as 91
    // seconds.
    const auto limit = std::chrono::ceil<std::chrono::seconds>(settings.forge_installer_timeout);
    co_return core::Error(fmt::format("forge installer did not finish within {} seconds", limit.count()));
  }
  // A timeout was ruled out above, so exit holds a value here.
  if (!outcome->success()) co_return core::Error("forge installer exited with " + exit_text(*outcome->exit));
  // Inspecting the folder and renaming run on a blocking thread; the coroutine awaits the result,
  // so the locals captured by reference still exist while the lambda runs.
  co_return co_await core::spawn_blocking([&] { return adopt_installed_server(folder, destination, full); });
}

}  // namespace hq::server::download
