#include "server/files/write_rules.hpp"

#include "platform/unique_fd.hpp"
#include "server/backup/backup_sources.hpp"
#include "server/backup/kept_lists.hpp"
#include "server/manager/manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <variant>
#include <vector>

namespace hq::server::files {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoSuchServer = "no such server";

using Identity = std::pair<dev_t, ino_t>;

std::optional<Identity> identity_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return Identity{info.st_dev, info.st_ino};
}

bool named(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Where a write lands, as the rules see it.
struct Landing {
  bool at_top = false;    // the entry lies directly in the server folder
  bool in_world = false;  // in a world folder, or the world folder itself
};

// The server folder and the world folders there (their links followed, as
// a restore follows them), by identity.
class Layout {
 public:
  Layout(const fs::path& server_dir, backup::BackupEdition edition) : edition_(edition) {
    top_.reset(::open(server_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top_) return;
    server_ = identity_of(top_.get());
    for (const auto& name : backup::world_folder_names(edition)) {
      struct stat info {};
      if (::fstatat(top_.get(), name.c_str(), &info, 0) == 0 && S_ISDIR(info.st_mode)) {
        worlds_.emplace_back(info.st_dev, info.st_ino);
      }
    }
  }

  int top() const noexcept { return top_.get(); }

  // The entry `name` of the open folder `folder`, below which the write makes
  // the folders `to_make` first (the entry then lies in the last of them).
  Landing landing(int folder, const std::vector<std::string>& to_make, std::string_view name) const {
    Landing landing;
    if (!server_) return landing;
    const bool in_top = identity_of(folder) == server_;
    const auto& worlds = backup::world_folder_names(edition_);
    if (in_top) {
      landing.at_top = to_make.empty();
      landing.in_world = named(worlds, to_make.empty() ? name : std::string_view(to_make.front()));
      return landing;
    }
    landing.in_world = below_a_world(folder);
    return landing;
  }

 private:
  // Whether `folder`, or a folder above it, is one of the world folders: up
  // by "..", until the server folder or the root.
  bool below_a_world(int folder) const {
    platform::UniqueFd here(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    for (int depth = 0; here && depth < 4096; ++depth) {
      const auto identity = identity_of(here.get());
      if (!identity || identity == server_) return false;
      if (std::find(worlds_.begin(), worlds_.end(), *identity) != worlds_.end()) return true;
      platform::UniqueFd up(::openat(here.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!up || identity_of(up.get()) == identity) return false;  // the root
      here = std::move(up);
    }
    return false;
  }

  backup::BackupEdition edition_;
  platform::UniqueFd top_;
  std::optional<Identity> server_;
  std::vector<Identity> worlds_;
};

backup::BackupEdition edition_of(const ServerInstance& server) {
  return server.config.edition == Edition::bedrock ? backup::BackupEdition::bedrock : backup::BackupEdition::java;
}

// What the work holding the folder writes replaces, of a write landing there.
bool replaces(backup::GuardHolder holder, backup::BackupEdition edition, const Landing& landing,
              std::string_view name) {
  if (landing.in_world) return true;
  if (holder == backup::GuardHolder::world_deletion) return false;
  return landing.at_top && named(backup::player_file_names(edition), name);
}

core::Task<bool> may_be_running(ServerManager& manager, ServerId id) {
  const bool listed = co_await manager.processes().is_running(id);
  if (listed) co_return true;
  const auto server = co_await manager.get(id);
  if (!server) co_return false;
  const ServerStatus status = server->status;
  co_return status == ServerStatus::starting || status == ServerStatus::online ||
      status == ServerStatus::stopping || status == ServerStatus::restarting;
}

// Refused while the game may be running, when `list` names a kept list.
core::Task<core::Status> refuse_while_running(ServerManager& manager, ServerId id, std::string list) {
  bool running = false;
  if (!list.empty()) running = co_await may_be_running(manager, id);
  if (running) co_return core::Error(kept_list_refusal(list));
  co_return core::success();
}

// The permit for a write landing at `landing` that changes the entries
// `names` there (one, or the two names of a rename).
core::Task<core::Result<WritePermit>> grant(ServerManager& manager, ServerId id, backup::BackupEdition edition,
                                            Landing landing, std::vector<std::string> names) {
  WritePermit granted;
  auto found = manager.guards().try_folder_write(id.to_string());
  if (auto* holder = std::get_if<backup::GuardHolder>(&found)) {
    if (*holder == backup::GuardHolder::server_deletion) co_return core::Error(std::string(kNoSuchServer));
    for (const auto& name : names) {
      if (replaces(*holder, edition, landing, name)) co_return core::Error(std::string(kReplacingUnderWay));
    }
  } else {
    granted.share.emplace(std::move(std::get<backup::FolderWrite>(found)));
  }
  for (const auto& name : names) {
    if (landing.at_top && backup::is_kept_list(name, edition)) granted.kept_list = name;
  }
  if (auto refused = co_await confirm_write(manager, id, granted); !refused) co_return refused.error();
  co_return granted;
}

}  // namespace

std::string kept_list_refusal(std::string_view name) {
  return "stop the server before changing " + std::string(name) +
         ": the game keeps it in memory and writes it back";
}

core::Task<core::Result<WritePermit>> permit_write(ServerManager& manager, ServerId id, int folder, std::string name,
                                                   std::string new_name) {
  const auto server = co_await manager.get(id);
  if (!server) co_return core::Error(std::string(kNoSuchServer));
  const backup::BackupEdition edition = edition_of(*server);
  const fs::path& dir = server->dir;
  auto look = [&dir, edition, folder, &name] { return Layout(dir, edition).landing(folder, {}, name); };
  const Landing landing = co_await core::spawn_blocking(look);
  std::vector<std::string> names{std::move(name)};
  if (!new_name.empty()) names.push_back(std::move(new_name));
  co_return co_await grant(manager, id, edition, landing, std::move(names));
}

core::Task<core::Result<WritePermit>> permit_upload(ServerManager& manager, ServerId id, std::string dir,
                                                    std::string name) {
  const auto server = co_await manager.get(id);
  if (!server) co_return core::Error(std::string(kNoSuchServer));
  const backup::BackupEdition edition = edition_of(*server);
  const fs::path& server_dir = server->dir;
  // The folders of `dir` as the upload will find them: those there opened
  // (their links followed), the rest to be made. A `dir` that is absolute or
  // climbs out is the upload's own refusal; it lands nowhere here.
  auto look = [&server_dir, edition, &dir, &name]() -> Landing {
    if (fs::path(dir).has_root_directory()) return Landing{};
    const Layout layout(server_dir, edition);
    platform::UniqueFd folder(::fcntl(layout.top(), F_DUPFD_CLOEXEC, 0));
    std::vector<std::string> to_make;
    for (const auto& part : fs::path(dir).lexically_normal()) {
      const std::string component = part.string();
      if (component.empty() || component == "." || component == "/") continue;
      if (component == ".." || !folder) return Landing{};
      if (!to_make.empty()) {
        to_make.push_back(component);
        continue;
      }
      platform::UniqueFd next(::openat(folder.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (next) {
        folder = std::move(next);
      } else {
        to_make.push_back(component);
      }
    }
    if (!folder) return Landing{};
    return layout.landing(folder.get(), to_make, name);
  };
  const Landing landing = co_await core::spawn_blocking(look);
  std::vector<std::string> names{std::move(name)};
  co_return co_await grant(manager, id, edition, landing, std::move(names));
}

core::Task<core::Status> confirm_write(ServerManager& manager, ServerId id, const WritePermit& permit) {
  std::string list = permit.kept_list.value_or(std::string());
  return refuse_while_running(manager, id, std::move(list));
}

}  // namespace hq::server::files
