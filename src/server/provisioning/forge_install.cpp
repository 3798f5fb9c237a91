#include "server/provisioning/forge_install.hpp"

#include "core/http/os_error.hpp"
#include "server/provisioning/child_run.hpp"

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
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  if (error) return core::os_error(error);
  return names;
}

// Moves the installer's server jar to the destination.
core::Status adopt_server_jar(const fs::path& folder, const fs::path& destination) {
  auto names = entry_names(folder);
  if (!names) return std::move(names).error();
  auto jar = forge_server_jar_name(std::move(*names));
  if (!jar) return core::Error("forge installer left no server jar");
  std::error_code error;
  fs::rename(folder / *jar, destination, error);
  if (error) return core::os_error(error);
  return core::success();
}

std::string exit_text(const platform::ExitStatus& exit) {
  if (exit.code) return fmt::format("exit code: {}", *exit.code);
  return fmt::format("signal: {}", exit.signal);
}

}  // namespace

std::optional<std::string> promoted_forge_version(const boost::json::value& promotions, std::string_view version) {
  const auto* document = promotions.if_object();
  const auto* promos = document ? document->if_contains("promos") : nullptr;
  const auto* table = promos ? promos->if_object() : nullptr;
  if (table == nullptr) return std::nullopt;
  for (const char* kind : {"-recommended", "-latest"}) {
    const auto* value = table->if_contains(std::string(version) + kind);
    if (value != nullptr && value->is_string()) return std::string(value->get_string());
  }
  return std::nullopt;
}

std::optional<std::string> forge_server_jar_name(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  for (auto& name : names) {
    const std::string_view n = name;
    if (n.starts_with("forge-") && n.ends_with(".jar") && n.find("installer") == std::string_view::npos) {
      return std::move(name);
    }
  }
  return std::nullopt;
}

core::Task<core::Status> install_forge(const Settings& settings, JavaRuntimes& runtimes, std::string version,
                                       std::filesystem::path destination, std::uint32_t java_major) {
  const fs::path folder = destination.parent_path();
  const auto client = document_client(settings);
  const std::string promotions_url = settings.endpoints.forge_files + "/net/minecraftforge/forge/promotions_slim.json";
  auto promotions = co_await fetch_document<boost::json::value>(client, promotions_url);
  if (!promotions) co_return std::move(promotions).error();
  const auto forge = promoted_forge_version(*promotions, version);
  if (!forge) co_return core::Error(fmt::format("no forge build found for {}", version));

  const std::string full = version + "-" + *forge;
  const fs::path installer = folder / "forge-installer.jar";
  const std::string url = fmt::format("{}/net/minecraftforge/forge/{}/{}", settings.endpoints.forge_maven,
                                      path_segment(full), path_segment("forge-" + full + "-installer.jar"));
  const core::http::Client downloader(settings.http);
  if (auto downloaded = co_await downloader.download_to_async(url, installer); !downloaded) {
    co_return downloaded;
  }
  if (auto java = co_await runtimes.ensure_java_runtime(java_major); !java) co_return java;

  platform::Command command;
  command.program = runtimes.resolve_java_binary(java_major);
  command.args = {"-jar", installer.string(), "--installServer"};
  command.working_dir = folder;
  auto outcome = co_await run_to_end(std::move(command), settings.forge_installer_timeout);
  if (!outcome) co_return core::Error("failed to run forge installer");
  if (outcome->timed_out()) {
    const auto limit = std::chrono::ceil<std::chrono::seconds>(settings.forge_installer_timeout);
    co_return core::Error(fmt::format("forge installer did not finish within {} seconds", limit.count()));
  }
  if (!outcome->success()) co_return core::Error("forge installer exited with " + exit_text(*outcome->exit));
  co_return co_await core::spawn_blocking([&] { return adopt_server_jar(folder, destination); });
}

}  // namespace hq::server::download
