// Times a base backup of a generated world against `zip -r -q` on the same
// folder, a delta backup after 1% of the region files changed, the cap's
// consolidation of the two into one base (copied from the archives) against
// the base backup, and a restore against `unzip -q` of the same archive.
//
//   backup_bench [size in MiB, default 1024] [work folder, default the system's temporary folder]

#include "server/backup/archive_store.hpp"
#include "server/backup/backup_create.hpp"
#include "server/backup/backup_restore.hpp"
#include "server/backup/backup_retention.hpp"
#include "server/backup/work_journal.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace hq::server::backup;

constexpr std::size_t kRegionBytes = 4u << 20;  // a typical full region file

// Half of the files are noise (already compressed chunks), half are
// repetitive block data.
void write_region(const fs::path& path, std::size_t index, unsigned salt) {
  std::string data(kRegionBytes, '\0');
  std::mt19937_64 generator(index * 7919u + salt);
  if (index % 2 == 0) {
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      const auto word = generator();
      std::memcpy(&data[i], &word, 8);
    }
  } else {
    std::size_t i = 0;
    while (i < data.size()) {
      const std::string run = "minecraft:stone minecraft:dirt " + std::to_string(generator() % 64) + ";";
      for (int repeat = 0; repeat < 16 && i < data.size(); ++repeat) {
        const std::size_t n = std::min(run.size(), data.size() - i);
        data.replace(i, n, run, 0, n);
        i += n;
      }
    }
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
}

template <class F>
double seconds(F&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int shell(const std::string& command) { return std::system(command.c_str()); }

std::uintmax_t folder_bytes(const fs::path& dir) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  const fs::path work = fs::path(argc > 2 ? argv[2] : fs::temp_directory_path().string()) / "hq-backup-bench";
  fs::remove_all(work);
  const fs::path server = work / "server";
  const fs::path regions = server / "world/region";
  fs::create_directories(regions);
  const std::size_t files = std::max<std::size_t>(2, (mib << 20) / kRegionBytes);
  for (std::size_t i = 0; i < files; ++i) write_region(regions / ("r." + std::to_string(i) + ".0.mca"), i, 1);
  std::ofstream(server / "world/level.dat") << "level";
  std::printf("world: %zu region files, %.0f MiB\n", files, static_cast<double>(folder_bytes(server / "world")) / (1 << 20));

  const BackupTarget target{server, BackupEdition::java, true, 1000};
  std::optional<CreatedArchive> base;
  const double ours = seconds([&] {
    auto created = create_backup_archive_now(target, false);
    if (!created || !created->has_value()) std::exit(1);
    base = **created;
  });
  const double zip = seconds([&] { shell("cd '" + server.string() + "' && zip -r -q '" + (work / "info-zip.zip").string() + "' world"); });
  std::printf("base:    %.2f s (%.0f MiB)   zip -r -q: %.2f s (%.0f MiB)   ratio zip/ours: %.2f\n", ours,
              static_cast<double>(base->entry.size_bytes) / (1 << 20), zip,
              static_cast<double>(fs::file_size(work / "info-zip.zip")) / (1 << 20), zip / ours);

  const std::size_t changed = std::max<std::size_t>(1, files / 100);
  for (std::size_t i = 0; i < changed; ++i) write_region(regions / ("r." + std::to_string(i * 97 % files) + ".0.mca"), i, 2);
  std::size_t delta_files = 0;
  const double delta = seconds([&] {
    auto created = create_backup_archive_now(target, false);
    if (!created || !created->has_value()) std::exit(1);
    delta_files = (*created)->files_changed;
  });
  std::printf("delta:   %.2f s for %zu changed files   ratio base/delta: %.2f\n", delta, delta_files, ours / delta);

  // The cap collapses the base and the delta into one base of the newest point.
  BackupTarget capped = target;
  capped.max_backups = 1;
  std::optional<BackupEntry> consolidated;
  const double cap = seconds([&] {
    auto made = enforce_backup_cap_now(capped);
    if (!made || !made->has_value()) {
      std::fprintf(stderr, "the consolidation failed: %s\n", made ? "nothing made" : made.error().message.c_str());
      std::exit(1);
    }
    consolidated = **made;
  });
  std::printf("consolidation: %.2f s (%.0f MiB)   ratio base/consolidation: %.2f\n", cap,
              static_cast<double>(consolidated->size_bytes) / (1 << 20), ours / cap);
  base->entry = *consolidated;

  // Restore the consolidated base, against unzip of the same archive.
  WorkJournal journal(work / "journal.json", server);
  const double restore = seconds([&] {
    const auto restored = restore_backup_now(target, std::nullopt, journal);
    if (!restored) {
      std::fprintf(stderr, "the restore failed: %s\n", restored.error().message.c_str());
      std::exit(1);
    }
  });
  fs::create_directories(work / "unzipped");
  const double unzip = seconds([&] { shell("cd '" + (work / "unzipped").string() + "' && unzip -q '" + base->entry.path.string() + "'"); });
  std::printf("restore: %.2f s   unzip -q: %.2f s   ratio unzip/ours: %.2f\n", restore, unzip, unzip / restore);

  fs::remove_all(work);
  return 0;
}
