/*
 * Finds the mod loader version a Fabric or Forge server uses and records it in the server folder.
 * installed_loader_version prefers the JSON record, which read_record accepts only as a small
 * regular file with a non-empty version. Otherwise detect_loader_version looks at the installed
 * files: for Fabric, install.properties inside server.jar and then the library folders, and for
 * Forge, the library folders and then forge-*.jar names. When several versions are present,
 * version_less and newest choose the highest. record_installed_loader runs the same detection and
 * writes what it finds as the record.
 */
#include "server/provisioning/loader_record.hpp"

#include "core/codec/read.hpp"
#include "core/codec/write.hpp"
#include "core/log.hpp"
#include "platform/bounded_read.hpp"
#include "server/provisioning/zip_reader.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace hq::server::download {
namespace {

namespace fs = std::filesystem;

// Compares dotted version texts piece by piece, digits as numbers.
bool version_less(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
    const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
    // Runs of digits compare as numbers: leading zeros are dropped, a longer run is larger, and
    // runs of equal length compare as text, so "1.9" is below "1.10".
    if (da && db) {
      std::size_t ei = i;
      std::size_t ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      auto na = a.substr(i, ei - i);
      auto nb = b.substr(j, ej - j);
      while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  // When one side runs out, the one with less left is smaller: "1.20" is below "1.20.1" because
  // ".1" remains only on the right.
  return a.size() - i < b.size() - j;
}

std::optional<std::string> newest(std::vector<std::string> versions) {
  if (versions.empty()) return std::nullopt;
  // If several entries are equal, the first of them is returned.
  return *std::max_element(versions.begin(), versions.end(), version_less);
}

std::vector<std::string> child_folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing or unreadable folder gives an empty list, which newest turns into none.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) names.push_back(it->path().filename().string());
  }
  return names;
}

// "fabric-loader-version" of the Fabric server launcher's install.properties.
std::optional<std::string> fabric_launcher_version(const fs::path& server_jar) {
  auto zip = ZipReader::open(server_jar);
  if (!zip) return std::nullopt;
  for (const auto& entry : zip->entries()) {
    // Only an entry named exactly install.properties at the archive root is read, and only if it
    // is at most 64 KiB.
    if (entry.name != "install.properties" || entry.size > 64 * 1024) continue;
    std::string text;
    const auto read = zip->read(entry, [&text](std::string_view chunk) {
      text.append(chunk);
      return core::success();
    });
    if (!read) return std::nullopt;
    std::istringstream lines(text);
    constexpr std::string_view kKey = "fabric-loader-version=";
    for (std::string line; std::getline(lines, line);) {
      // Strips a trailing carriage return so files with Windows line endings still match; a key
      // with an empty value is skipped.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with(kKey) && line.size() > kKey.size()) return line.substr(kKey.size());
    }
  }
  return std::nullopt;
}

std::optional<std::string> fabric_version(const fs::path& folder) {
  // The version in the launcher wins; the highest folder under the Fabric loader's library path is
  // only a fallback.
  if (auto launcher = fabric_launcher_version(folder / "server.jar")) return launcher;
  return newest(child_folder_names(folder / "libraries/net/fabricmc/fabric-loader"));
}

// "<game>-<forge>" with, for some old builds, "-<game>" after it.
std::optional<std::string> forge_part(std::string_view full, std::string_view game) {
  const std::string prefix = std::string(game) + "-";
  if (!full.starts_with(prefix)) return std::nullopt;
  full.remove_prefix(prefix.size());
  const std::string suffix = "-" + std::string(game);
  // For game "1.20.1", the name "1.20.1-47.2.0" gives "47.2.0", and a trailing "-1.20.1" is also
  // removed when present; names for another game version give none.
  if (full.ends_with(suffix)) full.remove_suffix(suffix.size());
  if (full.empty()) return std::nullopt;
  return std::string(full);
}

std::optional<std::string> forge_version(const fs::path& folder, std::string_view game) {
  std::vector<std::string> found;
  for (const auto& name : child_folder_names(folder / "libraries/net/minecraftforge/forge")) {
    if (auto part = forge_part(name, game)) found.push_back(std::move(*part));
  }
  // The jar-name scan runs only when the library folders name no version for this game.
  if (!found.empty()) return newest(std::move(found));
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file_name = it->path().filename().string();
    std::string_view name = file_name;
    // Installer jars are skipped; for example, "forge-1.20.1-47.2.0-server.jar" becomes
    // "1.20.1-47.2.0" once the prefix, extension and tail are removed.
    if (!name.starts_with("forge-") || !name.ends_with(".jar") || name.find("installer") != std::string_view::npos) {
      continue;
    }
    name.remove_prefix(6);
    name.remove_suffix(4);
    for (std::string_view tail : {"-universal", "-server", "-shim"}) {
      if (name.ends_with(tail)) name.remove_suffix(tail.size());
    }
    if (auto part = forge_part(name, game)) found.push_back(std::move(*part));
  }
  return newest(std::move(found));
}

// The record names a loader and a version; anything near this size is not one.
constexpr std::size_t kRecordMaxBytes = std::size_t{16} << 10;

// The record, when it is a regular file of at most kRecordMaxBytes that parses
// (opened without following a link and without waiting on a FIFO); else the
// installed files tell the version.
std::optional<LoaderRecord> read_record(const fs::path& folder) {
  const std::string file(kLoaderRecordFile);
  const auto read = platform::read_head(folder, file, kRecordMaxBytes);
  const char* ignored = nullptr;
  // Only an entry that is not a regular file, or one larger than the limit, is logged; a missing
  // or unreadable record falls through silently.
  if (read.fault == platform::ReadFault::not_regular) {
    ignored = "the loader record is not a regular file; the installed files tell the loader version";
  } else if (read.ok() && !read.whole()) {
    ignored = "the loader record is larger than 16 KiB; the installed files tell the loader version";
  }
  if (ignored != nullptr) {
    log::get(log::kServerManager).warn(ignored, {{"file", (folder / file).string()}});
    return std::nullopt;
  }
  if (!read.ok()) return std::nullopt;
  auto record = codec::read<LoaderRecord>(read.bytes);
  // A record that does not parse or names an empty version counts as no record.
  if (!record || record->version.empty()) return std::nullopt;
  return std::move(record).value();
}

}  // namespace

std::optional<std::string> detect_loader_version(const fs::path& server_folder, Loader loader,
                                                 std::string_view game_version) {
  switch (loader) {
    case Loader::fabric: return fabric_version(server_folder);
    case Loader::forge: return forge_version(server_folder, game_version);
    case Loader::vanilla:
    case Loader::paper: break;
  }
  return std::nullopt;
}

std::optional<std::string> installed_loader_version(const fs::path& server_folder, Loader loader,
                                                    std::string_view game_version) {
  if (loader != Loader::fabric && loader != Loader::forge) return std::nullopt;
  // A record for another loader is ignored and detection runs instead.
  if (auto record = read_record(server_folder); record && record->loader == loader) return record->version;
  return detect_loader_version(server_folder, loader, game_version);
}

core::Status record_installed_loader(const fs::path& server_folder, Loader loader, std::string_view game_version) {
  auto version = detect_loader_version(server_folder, loader, game_version);
  if (!version) return core::success();
  const std::string text = codec::write_pretty(LoaderRecord{loader, std::move(*version)});
  const fs::path target = server_folder / kLoaderRecordFile;
  // Truncates any earlier record; write failures show up only in the stream state checked after
  // close.
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return core::Error("could not write " + target.string());
  return core::success();
}

}  // namespace hq::server::download
