// Runs one world import, restore, backup run or backup cap, upload, Modrinth download,
// server deletion or content export on a server folder and ends; the
// interrupted-work tests run it under strace to kill it at a chosen rename,
// or kill it mid-way.
//
//   interrupted_work_helper import <server folder> <archive> [bedrock]   (a Bedrock server's import
//                                                                   reads its level-name first)
//   interrupted_work_helper restore <server folder>
//   interrupted_work_helper cap <server folder> <max_backups>
//   interrupted_work_helper backup <server folder> <max_backups>   (an archive, then the cap)
//   interrupted_work_helper upload <server folder> <folder inside> <name> <content>
//   interrupted_work_helper download <server folder> <content folder> <Modrinth base address> <file address>
//   interrupted_work_helper delete <server folder>
//   interrupted_work_helper delete-unsaved <server folder>   (registry.json cannot be written)
//   interrupted_work_helper start <server folder>   (only opens the manager; killed where HQ_KILL_AT says)
//   interrupted_work_helper create <servers folder> <version service> <data folder>   (a vanilla server
//                                                                   on port 25570; killed where HQ_KILL_AT says)
//   interrupted_work_helper settings|private|lan <server folder>   (view distance 20 and Hard; private mode
//                                                                   on; LAN mode off; killed where HQ_KILL_AT says)
//   interrupted_work_helper running <server folder>   (the three in turn while the record says the server
//                                                    is online, so their marks stay; killed likewise)
//   interrupted_work_helper mrpack|client-mods <server folder> <Modrinth base address>
//   interrupted_work_helper update <server folder> <Modrinth base address> <path>   (update-one of the
//                                                                   registered server's file; killed where
//                                                                   HQ_KILL_AT says)
//   interrupted_work_helper update-all <server folder> <Modrinth base address>   (killed likewise)
//
// The server folder lies in the servers folder and is named by the server's
// id. An export kills itself as it opens its archive "export.zip" again to
// read it: the call the program makes once the archive is whole.

#include "core/reserved_names.hpp"
#include "core/runtime.hpp"
#include "server/backup/backup_create.hpp"
#include "server/backup/backup_restore.hpp"
#include "server/backup/backup_retention.hpp"
#include "server/backup/work_journal.hpp"
#include "server/files/file_ops.hpp"
#include "server/files/upload_source.hpp"
#include "server/files/world_archive.hpp"
#include "server/manager/create.hpp"
#include "server/manager/manager.hpp"
#include "server/mod_resolver/exports.hpp"
#include "server/mod_resolver/updates.hpp"
#include "server/mod_resolver/verified_download.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <memory>

namespace {
// Set by an export: open(2) of a file of this name for reading kills the helper.
const char* g_kill_at_open = nullptr;

// Set from HQ_KILL_AT ("rename:3") by the operations that read it: the
// helper kills itself at that call of the process (a counter shared by all
// its threads), before the call is made. Calls: "create" (an open that may
// create a file), "fsync", "rename", "unlink", and "mutating", which counts
// each of those and every mkdir, mkdirat, openat that may create, renameat,
// renameat2, unlinkat, remove and syncfs as well.
std::string g_kill_call;
int g_kill_when = 0;
std::atomic<int> g_calls{0};

void count_call(const char* call) {
  if (g_kill_when <= 0) return;
  if ((g_kill_call == call || g_kill_call == "mutating") && ++g_calls == g_kill_when) ::kill(::getpid(), SIGKILL);
}

// Calls that only "mutating" counts.
void count_mutating() {
  if (g_kill_when > 0 && g_kill_call == "mutating" && ++g_calls == g_kill_when) ::kill(::getpid(), SIGKILL);
}

void arm_kill_from_environment() {
  const char* at = std::getenv("HQ_KILL_AT");
  if (at == nullptr) return;
  const std::string_view spec(at);
  const auto colon = spec.find(':');
  g_kill_call = std::string(spec.substr(0, colon));
  g_kill_when = std::atoi(at + colon + 1);
}
}  // namespace

extern "C" int rename(const char* from, const char* to) {
  count_call("rename");
  return static_cast<int>(::syscall(SYS_rename, from, to));
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  count_mutating();
  return static_cast<int>(::syscall(SYS_renameat, from_dir, from, to_dir, to));
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  count_mutating();
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

extern "C" int fsync(int fd) {
  count_call("fsync");
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int syncfs(int fd) {
  count_mutating();
  return static_cast<int>(::syscall(SYS_syncfs, fd));
}

extern "C" int unlink(const char* path) {
  count_call("unlink");
  return static_cast<int>(::syscall(SYS_unlink, path));
}

extern "C" int unlinkat(int dir, const char* path, int flags) {
  count_mutating();
  return static_cast<int>(::syscall(SYS_unlinkat, dir, path, flags));
}

extern "C" int remove(const char* path) {
  count_mutating();
  if (::syscall(SYS_unlink, path) == 0) return 0;
  if (errno != EISDIR) return -1;
  return static_cast<int>(::syscall(SYS_rmdir, path));
}

extern "C" int mkdir(const char* path, mode_t mode) {
  count_mutating();
  return static_cast<int>(::syscall(SYS_mkdir, path, mode));
}

extern "C" int mkdirat(int dir, const char* path, mode_t mode) {
  count_mutating();
  return static_cast<int>(::syscall(SYS_mkdirat, dir, path, mode));
}

extern "C" int openat(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, unsigned));
    va_end(arguments);
  }
  if ((flags & O_CREAT) != 0) count_mutating();
  return static_cast<int>(::syscall(SYS_openat, dir, path, flags, mode));
}

// Every open(2) of the program passes here first, then goes to the system.
extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, unsigned));
    va_end(arguments);
  }
  if ((flags & O_CREAT) != 0) count_call("create");
  if (g_kill_at_open != nullptr && (flags & O_ACCMODE) == O_RDONLY &&
      std::filesystem::path(path).filename() == g_kill_at_open) {
    ::kill(::getpid(), SIGKILL);
  }
  return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

namespace {

namespace fs = std::filesystem;
using namespace hq;

class OneChunk final : public server::files::UploadContent {
 public:
  explicit OneChunk(std::string text) : text_(std::move(text)) {}
  core::Task<core::Result<std::optional<std::string>>> next_chunk() override {
    std::optional<std::string> chunk;
    if (!sent_) chunk = text_;
    sent_ = true;
    co_return chunk;
  }

 private:
  std::string text_;
  bool sent_ = false;
};

int finish(const core::Status& status) {
  if (status) return 0;
  std::fprintf(stderr, "%s\n", status.error().message.c_str());
  return 1;
}

// An update-one of `path` (empty: update-all) of the registered server in
// `dir`, through the manager of its servers folder, counted from the
// manager's start on.
int update_content(const fs::path& dir, const std::string& modrinth_base, const std::string& path) {
  core::Runtime runtime{2};
  auto lock = server::ServersFolderLock::take(dir.parent_path());
  if (!lock) return finish(lock.error());
  auto manager = runtime.block_on(server::ServerManager::create(std::move(*lock)));
  const auto id = server::ServerId::parse(dir.filename().string());
  if (!id) return finish(id.error());
  auto record = runtime.block_on(manager->get(*id));
  if (!record) return finish(core::Error("no such server"));
  modrinth::ClientOptions options;
  options.base_url = modrinth_base;
  options.user_agent = "interrupted-work-helper";
  const modrinth::ModrinthClient client(options);
  arm_kill_from_environment();
  if (path.empty()) {
    auto updated = runtime.block_on(server::mod_resolver::update_all_mods(*manager, client, *id));
    if (!updated) return finish(updated.error());
    if (auto failed = server::mod_resolver::failures_sentence(*updated)) return finish(core::Error(*failed));
    return 0;
  }
  auto updated = runtime.block_on(server::mod_resolver::update_one_mod(*manager, client, *record, path));
  return finish(updated ? core::success() : core::Status(updated.error()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string operation = argv[1];
  const fs::path dir = argv[2];
  // The server's journal, where the manager keeps it: beside the server
  // folder, named by the folder's id.
  server::backup::WorkJournal journal(server::backup::journal_path(dir.parent_path(), dir.filename().string()), dir);
  if (operation == "import" && (argc == 4 || (argc == 5 && std::string_view(argv[4]) == "bedrock"))) {
    const bool bedrock = argc == 5;
    const server::files::BedrockLevel level = bedrock ? server::files::read_bedrock_level(dir)
                                                      : std::string(server::files::kDefaultBedrockLevel);
    // As the upload route leaves it: the archive beside the world.
    const fs::path received = dir / core::reserved::make(core::reserved::kind::kWorldUpload, ".zip");
    fs::copy_file(argv[3], received);
    const auto imported = server::files::import_world_archive(
        dir, bedrock ? server::backup::BackupEdition::bedrock : server::backup::BackupEdition::java, received,
        journal, server::files::WorldImportLimits::from_environment(), level);
    ::unlink(received.c_str());
    return finish(imported);
  }
  if (operation == "restore" && argc == 3) {
    server::backup::BackupTarget target;
    target.dir = dir;
    const auto restored = server::backup::restore_backup_now(target, std::nullopt, journal);
    return finish(restored ? core::success() : core::Status(restored.error()));
  }
  if (operation == "cap" && argc == 4) {
    server::backup::BackupTarget target;
    target.dir = dir;
    target.max_backups = static_cast<std::uint32_t>(std::stoul(argv[3]));
    const auto capped = server::backup::enforce_backup_cap_now(target);
    return finish(capped ? core::success() : core::Status(capped.error()));
  }
  if (operation == "backup" && argc == 4) {
    // A backup run of a stopped server: the archive, then the cap.
    server::backup::BackupTarget target;
    target.dir = dir;
    target.max_backups = static_cast<std::uint32_t>(std::stoul(argv[3]));
    const auto made = server::backup::create_backup_archive_now(target, false);
    if (!made) return finish(made.error());
    const auto capped = server::backup::enforce_backup_cap_now(target);
    return finish(capped ? core::success() : core::Status(capped.error()));
  }
  if (operation == "upload" && argc == 6) {
    core::Runtime runtime{1};
    OneChunk content(argv[5]);
    fs::path base = dir;
    fs::path folder = dir / argv[3];
    std::string name = argv[4];
    const auto floors = server::files::upload_floor_sentences(name);
    return finish(runtime.block_on(server::files::write_upload(base, folder, name, content, floors)));
  }
  if (operation == "download" && argc == 6) {
    // Modrinth's file into the content folder, as an install fetches it.
    core::Runtime runtime{1};
    modrinth::ClientOptions options;
    options.base_url = argv[4];
    options.user_agent = "interrupted-work-helper";
    const modrinth::ModrinthClient client(options);
    auto folder = server::mod_resolver::ContentFolder::open(dir, argv[3], true);
    if (!folder) return finish(folder.error());
    modrinth::VersionFile file;
    file.url = argv[5];
    file.filename = "plugin.jar";
    file.hashes.sha1 = std::string(40, '0');
    auto downloaded = runtime.block_on(server::mod_resolver::download_verified(client, *folder, file, journal));
    return finish(downloaded ? core::success() : core::Status(downloaded.error()));
  }
  if ((operation == "settings" || operation == "private" || operation == "lan" || operation == "running") &&
      argc == 3) {
    arm_kill_from_environment();
    core::Runtime runtime{2};
    auto lock = server::ServersFolderLock::take(dir.parent_path());
    if (!lock) return finish(lock.error());
    auto manager = runtime.block_on(server::ServerManager::create(std::move(*lock)));
    const auto id = server::ServerId::parse(dir.filename().string());
    if (!id) return finish(id.error());
    const auto settings = [&] {
      server::ServerConfigPatch patch;
      patch.view_distance = 20;
      patch.difficulty = "hard";
      auto changed = runtime.block_on(manager->update_settings(*id, patch));
      return changed ? core::success() : core::Status(changed.error());
    };
    const auto private_on = [&] {
      server::ServerConfigPatch patch;
      patch.private_mode = true;
      auto changed = runtime.block_on(manager->update_settings(*id, patch));
      return changed ? core::success() : core::Status(changed.error());
    };
    const auto lan_off = [&] { return runtime.block_on(manager->set_lan_open(*id, false)); };
    if (operation == "settings") return finish(settings());
    if (operation == "private") return finish(private_on());
    if (operation == "lan") return finish(lan_off());
    // As the status of a running server reads (no process is started).
    auto record = runtime.block_on(manager->get(*id));
    if (!record) return finish(core::Error("no such server"));
    record->status = server::ServerStatus::online;
    runtime.block_on(manager->upsert(*record));
    if (auto done = settings(); !done) return finish(done);
    if (auto done = private_on(); !done) return finish(done);
    return finish(lan_off());
  }
  if (operation == "create" && argc == 5) {
    // The servers folder's manager, then one creation, counted from its start.
    core::Runtime runtime{2};
    auto lock = server::ServersFolderLock::take(dir);
    if (!lock) return finish(lock.error());
    auto manager = runtime.block_on(server::ServerManager::create(std::move(*lock)));
    server::CreateServices services;
    services.settings.endpoints.manifest = argv[3];
    services.settings.endpoints.eula = "https://eula.example/licence";
    services.settings.http.connect_timeout = std::chrono::seconds(5);
    services.settings.http.stall_window = std::chrono::seconds(5);
    services.settings.document_timeout = std::chrono::seconds(10);
    services.settings.java_probe_timeout = std::chrono::seconds(10);
    services.runtimes = std::make_shared<server::download::JavaRuntimes>(argv[4], services.settings);
    server::ServerConfig config;
    config.name = "Created";
    config.version = "1.21.1";
    config.ram_mb = 1024;
    config.port = 25570;
    arm_kill_from_environment();
    auto created = runtime.block_on(server::create_server(*manager, services, std::move(config)));
    return finish(created ? core::success() : core::Status(created.error()));
  }
  if ((operation == "delete" || operation == "delete-unsaved" || operation == "start") && argc == 3) {
    // The manager on the data folder, as the program opens it at its start.
    if (operation == "start") arm_kill_from_environment();
    core::Runtime runtime{2};
    auto lock = server::ServersFolderLock::take(dir.parent_path());
    if (!lock) return finish(lock.error());
    server::ManagerServices services;
    server::ManagerOptions options;
    if (operation == "delete-unsaved") {
      options.before_registry_rename = [](const fs::path&) -> core::Status {
        return core::Error("No space left on device");
      };
    }
    auto manager = runtime.block_on(server::ServerManager::create(std::move(*lock), std::move(services), std::move(options)));
    if (operation == "start") return 0;
    const auto id = server::ServerId::parse(dir.filename().string());
    if (!id) return finish(id.error());
    return finish(runtime.block_on(manager->remove(*id)));
  }
  if (operation == "update" && argc == 5) return update_content(dir, argv[3], argv[4]);
  if (operation == "update-all" && argc == 4) return update_content(dir, argv[3], {});
  if ((operation == "mrpack" || operation == "client-mods") && argc == 4) {
    core::Runtime runtime{2};
    modrinth::ClientOptions client_options;
    client_options.base_url = argv[3];
    client_options.user_agent = "interrupted-work-helper";
    const modrinth::ModrinthClient client(client_options);
    const auto id = server::ServerId::parse(dir.filename().string());
    if (!id) return finish(id.error());
    server::ServerConfig config;
    config.name = "Exported";
    config.version = "1.21.1";
    config.loader = server::Loader::fabric;
    const auto server = server::ServerInstance::make(*id, config, dir);
    g_kill_at_open = "export.zip";
    auto exported = runtime.block_on(operation == "mrpack" ? server::mod_resolver::export_mrpack(client, server)
                                                           : server::mod_resolver::export_client_mods(client, server));
    g_kill_at_open = nullptr;
    return finish(exported ? core::success() : core::Status(exported.error()));
  }
  return 2;
}
