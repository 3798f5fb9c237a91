#include "server/backup/backup_retention.hpp"

#include "core/log.hpp"
#include "server/backup/archive_store.hpp"
#include "server/backup/backup_chain.hpp"
#include "server/backup/backup_create.hpp"
#include "server/backup/file_list.hpp"
#include "server/backup/manifest_store.hpp"
#include "server/backup/zip_copy.hpp"

#include <map>
#include <memory>

namespace hq::server::backup {

namespace fs = std::filesystem;

namespace {

core::Error kept(const std::string& why) {
  return core::Error{"could not consolidate the backups: " + why + ", so the older archives were kept"};
}

struct Consolidated {
  BackupEntry entry;
  std::string id;
};

// One archive of the chain, open while its entries are copied.
struct OpenArchive {
  ZipArchive archive;
  std::string filename;
};

// Whether `name` lies beneath a folder that `list` marks as unreadable.
bool beneath_unreadable(const FileList& list, std::string_view name) {
  for (std::size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
    if (list.names_unreadable(name.substr(0, slash))) return true;
  }
  return false;
}

// A base of the point the manifest names, copied from the archives of its
// chain: each file its list names from the newest archive that holds it,
// and beneath each folder it marks unreadable, the newest copy of each file
// there, every entry stored as it is stored there and read through on the
// way. Its list names what the point's names, with an id of its own.
core::Result<Consolidated> consolidate(const BackupTarget& target, ChainReader& reader, const Manifest& manifest,
                                       const ZipWriteOptions& options, TimePoint after) {
  if (!manifest.archive) return core::Error{"the backup manifest names no archive"};
  const auto point = reader.find(*manifest.archive);
  if (!point) {
    return core::Error{"the archive the backup manifest names (" + manifest.archive->name +
                       ") is missing or was replaced"};
  }
  const auto chain = reader.chain_of(*point);
  if (!chain) return chain.error();
  const auto list_or_refusal = reader.list_of_point(*point);
  if (!list_or_refusal) return list_or_refusal.error();
  const FileList* list = *list_or_refusal;
  if (list == nullptr || !list->identity()) {
    return core::Error{"the newest backup (" + reader.listing()[*point].filename + ") has no list of files"};
  }

  // Newest archive first: the first copy of a name met is the one the point holds.
  std::vector<OpenArchive> opened;
  opened.reserve(chain->size());
  struct Chosen {
    std::size_t archive;
    StoredEntry entry;
  };
  std::map<std::string, Chosen> chosen;
  for (auto it = chain->rbegin(); it != chain->rend(); ++it) {
    const BackupEntry& entry = reader.listing()[*it];
    if (reader.archive(*it).holds_no_entries) continue;
    auto archive = ZipArchive::open(entry.path);
    if (!archive) return core::Error{entry.filename + ": " + archive.error().message};
    auto stored = stored_entries(*archive);
    if (!stored) return core::Error{entry.filename + ": " + stored.error().message};
    opened.push_back(OpenArchive{std::move(*archive), entry.filename});
    for (auto& held : *stored) {
      if (held.name == kFileListEntry || held.name.empty() || held.name.back() == '/') continue;
      if (chosen.contains(held.name)) continue;
      if (!list->names_file(held.name) && !beneath_unreadable(*list, held.name)) continue;
      std::string name = held.name;
      chosen.emplace(std::move(name), Chosen{opened.size() - 1, std::move(held)});
    }
  }
  std::vector<std::string> files;
  std::string lacking;
  list->every_file([&](std::string_view file) {
    files.emplace_back(file);
    if (!chosen.contains(files.back()) && !list->names_unreadable(file) && lacking.empty()) lacking = files.back();
    return true;
  });
  if (!lacking.empty()) return core::Error{"no archive of the newest backup holds " + lacking};

  std::vector<std::shared_ptr<StoredEntryReader>> readers;
  std::vector<CopiedEntry> copies;
  copies.reserve(chosen.size());
  for (const auto& [name, pick] : chosen) {
    const OpenArchive& from = opened[pick.archive];
    auto read = std::make_shared<StoredEntryReader>(from.archive, pick.entry, from.filename + ": " + name);
    copies.push_back(CopiedEntry{name, pick.entry.method, pick.entry.crc, pick.entry.compressed,
                                 pick.entry.uncompressed,
                                 [read](unsigned char* data, std::size_t size) { return read->read(data, size); }});
  }
  const ArchiveIdentity identity{new_archive_id(), std::nullopt};
  const auto unreadable = list->unreadable_folders();
  const FileListMaker list_bytes = [&](const ZipWriteReport&) {
    return file_list_bytes(files, unreadable, identity);
  };
  auto base = write_copied_archive(target.dir, BackupKind::base, copies, list_bytes, options, after);
  if (!base) return base.error();
  return Consolidated{std::move(base->entry), identity.id};
}

}  // namespace

core::Result<std::optional<BackupEntry>> enforce_backup_cap_now(const BackupTarget& target,
                                                                const ZipWriteOptions& options) {
  auto listed = list_backups(target.dir);
  if (!listed) return listed.error();
  if (listed->size() <= target.max_backups) return std::optional<BackupEntry>{};

  Manifest manifest = load_manifest(target.dir);
  if (manifest.files.empty()) {
    return core::Error{"the backup manifest is empty or unreadable, so the older archives were kept"};
  }
  ChainReader reader(*listed);
  auto base = consolidate(target, reader, manifest, options, listed->back().taken_at);
  if (!base) return kept(base.error().message);
  // The next backup builds on the new base; until the manifest says so, the
  // older archives stay.
  manifest.archive = ArchiveLink{base->entry.filename, base->id};
  if (auto saved = save_manifest(target.dir, manifest); !saved) return kept(saved.error().message);
  // Newest first and the oldest base last: whatever a kill leaves is the
  // oldest part of the history, every point of which still has its base and
  // its deltas. One that cannot be deleted stays beside the new base, and
  // the others still go.
  for (auto entry = listed->rbegin(); entry != listed->rend(); ++entry) {
    if (entry->path == base->entry.path) continue;
    std::error_code error;
    fs::remove(entry->path, error);
    if (error) {
      log::get(log::kServerManager)
          .warn("a backup archive could not be deleted after consolidation; it stays beside the new base",
                {{"archive", entry->filename}, {"dir", target.dir.string()}, {"err", os_error_text(error)}});
    }
  }
  return std::optional<BackupEntry>{std::move(base->entry)};
}

core::Task<core::Result<std::optional<BackupEntry>>> enforce_backup_cap(const BackupTarget& target,
                                                                        const ServerLock&) {
  const auto job = [&target] { return enforce_backup_cap_now(target); };
  co_return co_await run_blocking(job);
}

}  // namespace hq::server::backup
