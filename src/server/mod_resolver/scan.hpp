#pragma once
// The installed-content listing: every content file of the server's content
// folders with the Modrinth project and version that own its exact bytes
// (found by SHA-1 in one batched look-up) and whether a newer version exists.
// Nothing is stored between listings; Modrinth failures leave entries less
// complete and never fail the listing.

#include "core/codec/describe.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "modrinth/client.hpp"
#include "server/model/server_instance.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hq::server {
class ServerManager;
}

namespace hq::server::mod_resolver {

struct ContentEntry {
  std::string filename;
  std::string content_dir;
  bool disabled = false;
  std::uint64_t size = 0;
  std::optional<std::string> project_id;
  std::optional<std::string> slug;
  std::optional<std::string> project_type;
  std::optional<std::string> client_side;
  std::optional<std::string> title;
  std::optional<std::string> icon_url;
  std::optional<std::string> version_number;
  bool update_available = false;
};

inline auto describe(codec::tag_t<ContentEntry>) {
  using R = ContentEntry;
  using codec::field;
  return codec::record<R>("ContentEntry", field("filename", &R::filename), field("content_dir", &R::content_dir),
                          field("disabled", &R::disabled), field("size", &R::size),
                          field("project_id", &R::project_id), field("slug", &R::slug),
                          field("project_type", &R::project_type), field("client_side", &R::client_side),
                          field("title", &R::title), field("icon_url", &R::icon_url),
                          field("version_number", &R::version_number),
                          field("update_available", &R::update_available));
}

// Folder by folder in the loader's order, each in listing order.
core::Task<std::vector<ContentEntry>> scan_installed_content(ServerInstance server,
                                                             const modrinth::ModrinthClient& client);

// The listing of a registered server with the manager's Modrinth client;
// "no such server" otherwise.
core::Task<core::Result<std::vector<ContentEntry>>> list_content(ServerManager& manager, ServerId id);

}  // namespace hq::server::mod_resolver
