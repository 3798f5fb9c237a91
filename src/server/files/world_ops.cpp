// The manager's side of the world tab: export, import and deletion. Each
// holds the server's guard, so no backup, restore or start of the same
// server runs meanwhile (a start holds it until its process is in the
// table). The import and the deletion refuse at once a server that is being
// started or restarted, and, once they hold the guard, one that has a
// process. The export of a running server holds the game's saves while it
// reads the world, as a scheduled backup does; a stop of the server waits
// for it, and cuts it off past the stop's wait.

#include "core/reserved_names.hpp"
#include "server/backup/backup_run.hpp"
#include "server/backup/server_guard.hpp"
#include "server/files/file_ops.hpp"
#include "server/files/folder_access.hpp"
#include "server/files/world_archive.hpp"
#include "server/manager/manager.hpp"
#include "server/manager/path_guard.hpp"
#include "server/settings/properties_file.hpp"
#include "server/manager/server_console.hpp"

#include <unistd.h>

#include <functional>
#include <optional>
#include <string_view>

namespace hq::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoSuchServer = "no such server";
constexpr std::string_view kNoFileUploaded = "no file uploaded";
constexpr std::string_view kStopBeforeImport = "stop the server before importing a world";
constexpr std::string_view kStopBeforeDelete = "stop the server before deleting its world";

backup::BackupEdition edition_of(const ServerInstance& server) {
  return server.config.edition == Edition::bedrock ? backup::BackupEdition::bedrock : backup::BackupEdition::java;
}

constexpr std::string_view kExportCutOff =
    "the world export was cut off because the server was stopped; download it again";

// A process, or a start or restart under way (told before the guard is
// waited for; under the guard only a process is, since a start holds it).
core::Task<bool> busy(ServerManager& manager, ServerId id) {
  if (co_await manager.processes().is_running(id)) co_return true;
  const auto server = co_await manager.get(id);
  co_return server && (server->status == ServerStatus::starting || server->status == ServerStatus::restarting);
}

// The uploaded archive, a file of the server folder until the import ends.
class ReceivedArchive {
 public:
  explicit ReceivedArchive(fs::path path) : path_(std::move(path)) {}
  ReceivedArchive(const ReceivedArchive&) = delete;
  ReceivedArchive& operator=(const ReceivedArchive&) = delete;
  ~ReceivedArchive() { ::unlink(path_.c_str()); }
  const fs::path& path() const noexcept { return path_; }

 private:
  fs::path path_;
};

}  // namespace

core::Task<core::Result<files::WorldExport>> ServerManager::export_world(ServerId id) {
  const auto server = co_await get(id);
  if (!server) co_return core::Error(std::string(kNoSuchServer));
  backup::BackupTarget target;
  target.dir = server->dir;
  target.edition = edition_of(*server);

  std::string key = id.to_string();
  const auto lock = co_await guards_.acquire(std::move(key), backup::GuardHolder::world_export);
  auto console = co_await running_console(*this, id);
  std::optional<backup::WorldReaders::Reading> reading;
  if (console) reading = world_readers_.begin(id.to_string(), backup::WorldReaders::Kind::world_export);
  if (console && !reading) {
    // The run's stop was asked for: the world is read once the game has
    // saved it and gone (no start begins meanwhile: it waits for the guard).
    const std::shared_ptr<core::RwLock> run_end = processes_.last_run_end(id);
    const bool ended = co_await wait_for_run_end(run_end, stop_waits());
    console = co_await running_console(*this, id);
    if (!ended || console) co_return core::Error(std::string(kExportCutOff));
  }
  if (console) co_await backup::hold_world(target, *console, backup::kSaveWait);
  const backup::TimePoint started = backup::Clock::now();
  std::function<bool()> cancelled;
  if (reading) cancelled = reading->cancel_check();
  auto work = [&target, started, &cancelled] {
    return files::write_world_export(target.dir, target.edition, started, cancelled);
  };
  auto exported = co_await core::spawn_blocking(work);
  if (console) co_await backup::release_world(target, *console);
  if (reading) reading->end();
  if (reading && reading->cancelled()) co_return core::Error(std::string(kExportCutOff));
  co_return exported;
}

core::Task<core::Status> ServerManager::import_world(ServerId id, files::UploadParts& parts) {
  auto part = co_await parts.next_part();
  if (!part) co_return part.error();
  if (!*part) co_return core::Error(std::string(kNoFileUploaded));
  auto dir = co_await ensure_server_dir(id);
  if (!dir) co_return dir.error();
  if (co_await busy(*this, id)) co_return core::Error(std::string(kStopBeforeImport));

  const fs::path& server_dir = *dir;
  auto base_of = [&server_dir] {
    auto base = resolve_within(server_dir, "");
    return base ? *base : server_dir;
  };
  const fs::path base = co_await core::spawn_blocking(base_of);
  const std::string name = core::reserved::make(core::reserved::kind::kWorldUpload, ".zip");
  const ReceivedArchive archive(base / name);
  const core::disk::FloorSentences floors = files::import_floor_sentences();
  // Every part is received in turn; the last one is the archive.
  while (*part) {
    if (auto received = co_await files::write_upload(base, base, name, parts, floors); !received) co_return received;
    part = co_await parts.next_part();
    if (!part) co_return part.error();
  }

  if (co_await busy(*this, id)) co_return core::Error(std::string(kStopBeforeImport));
  std::string key = id.to_string();
  const auto lock = co_await guards_.acquire(std::move(key), backup::GuardHolder::world_import);
  const auto writes = co_await guards_.hold_folder_writes(lock);
  if (co_await processes_.is_running(id)) co_return core::Error(std::string(kStopBeforeImport));
  const auto server = co_await get(id);
  if (!server) co_return core::Error(std::string(kNoSuchServer));
  const backup::BackupEdition edition = edition_of(*server);
  const auto journal = this->journal(*server);
  // A Bedrock world packed as its folder goes into the folder the server
  // plays, read in the file's turn among the program's writers of it.
  files::BedrockLevel level = std::string(files::kDefaultBedrockLevel);
  if (edition == backup::BackupEdition::bedrock) {
    const std::shared_ptr<core::Mutex> turn = properties::turn_of(base / properties::kFileName);
    auto held = co_await turn->lock();
    auto read = [&base] { return files::read_bedrock_level(base); };
    level = co_await core::spawn_blocking(read);
  }
  const files::WorldImportLimits limits = files::WorldImportLimits::from_environment();
  auto work = [&base, &archive, edition, &journal, &limits, &level] {
    return files::import_world_archive(base, edition, archive.path(), *journal, limits, level);
  };
  co_return co_await core::spawn_blocking(work);
}

core::Task<core::Status> ServerManager::delete_world(ServerId id) {
  const auto server = co_await get(id);
  if (!server) co_return core::Error(std::string(kNoSuchServer));
  if (co_await busy(*this, id)) co_return core::Error(std::string(kStopBeforeDelete));
  std::string key = id.to_string();
  const auto lock = co_await guards_.acquire(std::move(key), backup::GuardHolder::world_deletion);
  const auto writes = co_await guards_.hold_folder_writes(lock);
  if (co_await processes_.is_running(id)) co_return core::Error(std::string(kStopBeforeDelete));
  const fs::path& dir = server->dir;
  const backup::BackupEdition edition = edition_of(*server);
  auto work = [&dir, edition] { return files::delete_world_folders(dir, edition); };
  co_return co_await core::spawn_blocking(work);
}

}  // namespace hq::server
