#pragma once
// The two downloads that bring a server's content to players: a Modrinth
// modpack (.mrpack: modrinth.index.json naming the Modrinth-hosted mods by
// address, digests and size, the others' bytes under overrides/, and the game
// and loader versions a launcher needs to build a modded instance) and a ZIP
// of the installed files whose Modrinth project says clients need them. Each
// archive is written to a temporary file that is already unlinked when it is
// handed over, so it streams from disk and goes with its descriptor.

#include "core/codec/describe.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "modrinth/client.hpp"
#include "platform/unique_fd.hpp"
#include "server/mod_resolver/scan.hpp"
#include "server/model/mrpack_index.hpp"
#include "server/model/server_instance.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace hq::server::mod_resolver {

using server::MrpackEnv;
using server::MrpackFile;
using server::MrpackHashes;
using server::MrpackIndex;

inline constexpr std::string_view kNoModsToExport = "No mods installed to export";
inline constexpr std::string_view kNoClientMods = "No installed mod is marked client-required on Modrinth";

// A finished archive, open for reading from its start; its file is gone.
struct ExportedArchive {
  platform::UniqueFd fd;
  std::uint64_t size = 0;
};

// The dependency key of a loader in a modpack index: "fabric-loader" or
// "forge"; none for vanilla and Paper.
std::optional<std::string> mrpack_loader_key(Loader loader);

// A side as the modpack format knows it ("required", "optional",
// "unsupported"); anything else, an unknown project included, is "optional".
std::string mrpack_side(std::string_view side);

core::Task<core::Result<ExportedArchive>> export_mrpack(const modrinth::ModrinthClient& client, ServerInstance server);

// The enabled entries whose project's client side is exactly "required".
std::vector<ContentEntry> client_required(const std::vector<ContentEntry>& entries);

core::Task<core::Result<ExportedArchive>> export_client_mods(const modrinth::ModrinthClient& client,
                                                             ServerInstance server);

// The download names: the server's name with each space as "_", then
// ".mrpack" or "-client_mods.zip".
std::string mrpack_download_name(std::string_view server_name);
std::string client_mods_download_name(std::string_view server_name);

}  // namespace hq::server::mod_resolver
