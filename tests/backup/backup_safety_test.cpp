// What a server folder may hold that must not break or leak out of a backup.
#include "server/backup/archive_store.hpp"
#include "server/backup/backup_create.hpp"
#include "server/backup/manifest_store.hpp"
#include "server/backup/backup_restore.hpp"
#include "server/backup/backup_sources.hpp"
#include "server/backup/zip_extract.hpp"
#include "server/backup/zip_writer.hpp"

#include "backup/backup_test_util.hpp"
#include "support/hostile_files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>

#include <functional>
#include <optional>

namespace hq::server::backup {
namespace {

namespace fs = std::filesystem;
using testing::crc32_of;
using testing::put16;
using testing::put32;
using testing::TempDir;
using testing::unicode_path_field;
using testing::write_file;

std::vector<std::string> scanned_paths(const fs::path& server) {
  const auto scan = scan_files(backup_sources(server, BackupEdition::java), server);
  EXPECT_TRUE(scan);
  return all_backup_paths(*scan);
}

TEST(BackupWalk, FollowsLinksOnlyInsideTheServerFolderAndEndsOnCycles) {
  TempDir outside;
  write_file(outside / "secret.txt", "private");
  TempDir server;
  write_file(server / "world/level.dat", "level");
  write_file(server / "ops.json", "[]");
  fs::create_directory_symlink(outside.path(), server / "world/out-folder");
  fs::create_symlink(outside / "secret.txt", server / "world/out-file");
  fs::create_symlink(server / "ops.json", server / "world/ops-link");  // inside: followed
  fs::create_directory_symlink(server / "world", server / "world/loop");
  fs::create_symlink(server / "world/missing", server / "world/dangling");
  ASSERT_EQ(::mkfifo((server / "world/pipe").c_str(), 0644), 0);

  EXPECT_EQ(scanned_paths(server.path()),
            (std::vector<std::string>{"ops.json", "world/level.dat", "world/ops-link"}));
}

TEST(BackupWalk, EmptyFoldersAndAMissingWorldLeaveNoTrace) {
  TempDir server;
  write_file(server / "ops.json", "[]");
  fs::create_directories(server / "world_nether/DIM-1/empty");
  EXPECT_EQ(scanned_paths(server.path()), std::vector<std::string>{"ops.json"});
}

TEST(BackupNames, TwoRunsInOneSecondKeepBothArchives) {
  TempDir server;
  const BackupTarget target{server.path(), BackupEdition::java, true, 10};
  write_file(server / "world/level.dat", "one", 1000);
  const auto first = create_backup_archive_now(target, false);
  write_file(server / "world/level.dat", "two", 2000);
  const auto second = create_backup_archive_now(target, false);
  ASSERT_TRUE(first && first->has_value());
  ASSERT_TRUE(second && second->has_value());
  EXPECT_NE((*first)->entry.filename, (*second)->entry.filename);
  EXPECT_TRUE(testing::same_entries(testing::zip_entries((*first)->entry.path), {{"world/level.dat", "one"}}));
  EXPECT_TRUE(testing::same_entries(testing::zip_entries((*second)->entry.path), {{"world/level.dat", "two"}}));
}

TEST(EntryNames, OnlyNamesThatStayInsideAreSafe) {
  const struct {
    std::string name;
    bool safe;
  } cases[] = {
      {"world/level.dat", true},     {"a/../b", true},         {"./world/x", true},
      {"world\\region\\r.mca", true}, {"../x", false},          {"world/../../x", false},
      {"..\\x", false},              {"/x", false},            {"\\x", false},
      {"C:/x", false},               {"c:x", false},           {"COM1:/x", false},
      {std::string("wo\0rld", 6), false}, {"", false},
      // A ":" past the start is an ordinary character of a Linux file name.
      {"world/data/minecraft:overworld.dat", true}, {"world/CON:x", true}, {"ab:c/d", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_entry_name(c.name), c.safe) << c.name;

  // Where "\\" is a name character (archives made on Unix), only "/" climbs.
  const struct {
    std::string name;
    bool safe;
  } unix_cases[] = {
      {"world\\..\\..\\x", true}, {"..\\x", true}, {"../x", false}, {"\\x", false}, {"C:\\x", false},
  };
  for (const auto& c : unix_cases) EXPECT_EQ(is_safe_entry_name(c.name, false), c.safe) << c.name;
}

TEST(PlantedArchive, NamesThatClimbOutAreRefusedAndNothingChanges) {
  TempDir top;
  const fs::path server = top / "server";
  write_file(server / "world/level.dat", "current");
  write_file(top / "escaped.txt", "planted");
  fs::create_directories(server / "backups");
  ZipWriteOptions options;
  ASSERT_TRUE(write_zip(server / "backups/base-20240101-000000.zip", server, {"world/level.dat", "../escaped.txt"},
                        options));
  fs::remove(top / "escaped.txt");
  const auto before = testing::snapshot(server);

  testing::TestJournal journal(server);
  const auto restored = restore_backup_now(BackupTarget{server, BackupEdition::java, true, 10}, std::nullopt, journal);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message, kInvalidFilePath);
  EXPECT_FALSE(fs::exists(top / "escaped.txt"));
  EXPECT_EQ(testing::snapshot(server), before) << "no staging or pre-restore folder, world untouched";
}

// An entry of a hand-made archive, stored: the name its own header carries
// and the name the central directory carries may differ, and either header
// may carry an Info-ZIP Unicode path field.
struct HandMadeEntry {
  std::string local_name;
  std::string central_name;
  std::string data;
  std::optional<std::string> local_unicode_name{};
  std::optional<std::string> central_unicode_name{};
  // The directory gives the header's offset in a ZIP64 field, as for one
  // past 4 GiB.
  bool offset_in_zip64 = false;
};

// The entries' own headers and data, and their central directory records
// (each offset less `moved`), for an archive whose entries begin at `at`.
struct HandMadeRecords {
  std::string file;
  std::string directory;
};

HandMadeRecords hand_made_records(const std::vector<HandMadeEntry>& entries, std::size_t at = 0,
                                  std::uint32_t moved = 0) {
  HandMadeRecords records;
  std::string& file = records.file;
  std::string& directory = records.directory;
  for (const auto& entry : entries) {
    const std::string local_extra =
        entry.local_unicode_name ? unicode_path_field(entry.local_name, *entry.local_unicode_name) : "";
    std::string central_extra =
        entry.central_unicode_name ? unicode_path_field(entry.central_name, *entry.central_unicode_name) : "";
    const auto offset = static_cast<std::uint32_t>(at + file.size() - moved);
    if (entry.offset_in_zip64) {
      put16(central_extra, 0x0001);
      put16(central_extra, 8);
      put32(central_extra, offset);
      put32(central_extra, 0);
    }
    const std::uint32_t crc = crc32_of(entry.data);
    const auto size = static_cast<std::uint32_t>(entry.data.size());
    put32(file, 0x04034b50);
    put16(file, 10);  // version needed
    put16(file, 0);   // flags
    put16(file, 0);   // stored
    put32(file, 0);   // time and date
    put32(file, crc);
    put32(file, size);
    put32(file, size);
    put16(file, static_cast<std::uint32_t>(entry.local_name.size()));
    put16(file, static_cast<std::uint32_t>(local_extra.size()));
    file += entry.local_name + local_extra + entry.data;

    put32(directory, 0x02014b50);
    put16(directory, 0x031E);  // made on Unix
    put16(directory, 10);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, 0);
    put32(directory, crc);
    put32(directory, size);
    put32(directory, size);
    put16(directory, static_cast<std::uint32_t>(entry.central_name.size()));
    put16(directory, static_cast<std::uint32_t>(central_extra.size()));
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, 0100644u << 16);
    put32(directory, entry.offset_in_zip64 ? 0xFFFFFFFFu : offset);
    directory += entry.central_name + central_extra;
  }
  return records;
}

void put64(std::string& out, std::uint64_t value) {
  put32(out, static_cast<std::uint32_t>(value));
  put32(out, static_cast<std::uint32_t>(value >> 32));
}

// The end record of a directory of `count` records and `size` bytes at `at`.
std::string end_record(std::uint32_t count, std::size_t size, std::size_t at) {
  std::string record;
  put32(record, 0x06054b50);
  put32(record, 0);
  put16(record, count);
  put16(record, count);
  put32(record, static_cast<std::uint32_t>(size));
  put32(record, static_cast<std::uint32_t>(at));
  put16(record, 0);
  return record;
}

// The same as ZIP64 end records, written at `record_at`.
std::string zip64_end_records(std::uint64_t count, std::uint64_t size, std::uint64_t at, std::uint64_t record_at) {
  std::string records;
  put32(records, 0x06064b50);
  put64(records, 44);
  put16(records, 45);
  put16(records, 45);
  put32(records, 0);
  put32(records, 0);
  put64(records, count);
  put64(records, count);
  put64(records, size);
  put64(records, at);
  put32(records, 0x07064b50);
  put32(records, 0);
  put64(records, record_at);
  put32(records, 1);
  put32(records, 0x06054b50);
  put32(records, 0);
  put16(records, 0xFFFF);
  put16(records, 0xFFFF);
  put32(records, 0xFFFFFFFFu);
  put32(records, 0xFFFFFFFFu);
  put16(records, 0);
  return records;
}

void write_hand_made_zip(const fs::path& path, const std::vector<HandMadeEntry>& entries) {
  const auto records = hand_made_records(entries);
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << records.file << records.directory
      << end_record(static_cast<std::uint32_t>(entries.size()), records.directory.size(), records.file.size());
}

// The reader hands names over as C strings, which end at a NUL: wherever an
// archive keeps a name holding one, the extraction is refused before the
// first entry is written.
TEST(PlantedArchive, ANameHoldingANulIsRefusedBeforeAnythingIsWritten) {
  const std::string cut("world/level.dat\0junk", 20);
  const std::string plain = "world/level.dat_junk";
  const HandMadeEntry first{"world/first.dat", "world/first.dat", "first"};
  const struct {
    const char* where;
    HandMadeEntry entry;
  } cases[] = {
      {"in both headers", {cut, cut, "planted"}},
      {"in the entry's own header only", {cut, plain, "planted"}},
      {"in the central directory only", {plain, cut, "planted"}},
      {"in a Unicode path field of the entry's header", {plain, plain, "planted", cut}},
      {"in a Unicode path field of the central directory", {plain, plain, "planted", std::nullopt, cut}},
  };
  {
    TempDir dir;
    fs::create_directory(dir / "out");
    write_hand_made_zip(dir / "plain.zip", {first, {plain, plain, "planted", std::nullopt, std::nullopt, true}});
    ASSERT_TRUE(extract_zip(dir / "plain.zip", dir / "out"));
    ASSERT_EQ(testing::snapshot(dir / "out"),
              (std::map<std::string, std::string>{{"world/first.dat", "first"}, {plain, "planted"}}));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    TempDir dir;
    fs::create_directory(dir / "out");
    write_hand_made_zip(dir / "planted.zip", {first, c.entry});
    const auto extracted = extract_zip(dir / "planted.zip", dir / "out");
    EXPECT_EQ(extracted ? "extracted" : extracted.error().message, kInvalidFilePath);
    EXPECT_TRUE(fs::is_empty(dir / "out")) << "nothing written, not even the entry before it";
  }

  // A restore of a backup holding such a name leaves the world as it was.
  TempDir server;
  write_file(server / "world/level.dat", "current");
  fs::create_directories(server / "backups");
  write_hand_made_zip(server / "backups/base-20240101-000000.zip", {{cut, cut, "planted"}});
  const auto before = testing::snapshot(server.path());
  testing::TestJournal journal(server.path());
  const auto restored =
      restore_backup_now(BackupTarget{server.path(), BackupEdition::java, true, 10}, std::nullopt, journal);
  EXPECT_EQ(restored ? "restored" : restored.error().message, kInvalidFilePath);
  EXPECT_EQ(testing::snapshot(server.path()), before);
}

// The reader takes the directory that ends where its end record begins
// (a ZIP64 end record's offset as it is) and reads records for as long as
// they come, whatever size and count the end record gives: a name holding a
// NUL in records beside the ones an end record names is refused as well.
TEST(PlantedArchive, ANulInRecordsTheEndRecordDoesNotCountIsRefused) {
  const std::string cut("world/level.dat\0junk", 20);
  const HandMadeEntry clean{"world/aaaaaaaaaaaaaa", "world/aaaaaaaaaaaaaa", std::string(64, 'c')};
  const HandMadeEntry planted{cut, cut, "planted"};
  // The clean entry, then the planted one whose records follow.
  const auto first = hand_made_records({clean});
  ASSERT_EQ(first.directory.size(), hand_made_records({planted}).directory.size());
  const std::size_t entries_end = first.file.size() + hand_made_records({planted}).file.size();
  const auto planted_after = [&](std::uint32_t moved) {
    return hand_made_records({planted}, first.file.size(), moved);
  };
  const struct {
    const char* layout;
    std::string bytes;
  } cases[] = {
      // The end record points at the clean directory; the reader takes the
      // planted one before it, moving every offset by the difference.
      {"another directory just before the end record",
       first.file + planted_after(0).file + first.directory +
           planted_after(static_cast<std::uint32_t>(first.directory.size())).directory +
           end_record(1, first.directory.size(), entries_end)},
      // A ZIP64 end record counting one record, with a second one after it.
      {"more records than a ZIP64 end record counts",
       first.file + planted_after(0).file + first.directory + planted_after(0).directory +
           zip64_end_records(1, first.directory.size(), entries_end, entries_end + 2 * first.directory.size())},
      // A ZIP64 end record of an empty directory at the planted records.
      {"a ZIP64 end record of no records",
       first.file + planted_after(0).file + planted_after(0).directory +
           zip64_end_records(0, 0, entries_end, entries_end + first.directory.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    TempDir dir;
    fs::create_directory(dir / "out");
    std::ofstream(dir / "planted.zip", std::ios::binary) << c.bytes;
    const auto extracted = extract_zip(dir / "planted.zip", dir / "out");
    EXPECT_EQ(extracted ? "extracted" : extracted.error().message, kInvalidFilePath);
    EXPECT_TRUE(fs::is_empty(dir / "out")) << "nothing written";

    // A restore of such a backup leaves the world as it was.
    TempDir server;
    write_file(server / "world/level.dat", "current");
    fs::create_directories(server / "backups");
    std::ofstream(server / "backups/base-20240101-000000.zip", std::ios::binary) << c.bytes;
    const auto before = testing::snapshot(server.path());
    testing::TestJournal journal(server.path());
    const auto restored =
        restore_backup_now(BackupTarget{server.path(), BackupEdition::java, true, 10}, std::nullopt, journal);
    EXPECT_EQ(restored ? "restored" : restored.error().message, kInvalidFilePath);
    EXPECT_EQ(testing::snapshot(server.path()), before);
  }
}

// Runs `work` on a thread and gives its answer, or none when it is still
// waiting after 5 s (writers then open `fifo` until it ends).
template <class Work>
auto within_five_seconds(Work work, const fs::path& fifo) -> std::optional<decltype(work())> {
  auto answer = std::async(std::launch::async, work);
  if (answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return answer.get();
  while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  return std::nullopt;
}

// A FIFO named like an archive would hold a plain open until something
// writes to it; a device is no archive either.
TEST(PlantedArchive, AFifoOrADeviceNamedLikeAnArchiveIsRefusedAtOnce) {
  TempDir dir;
  fs::create_directory(dir / "out");
  const fs::path fifo = dir / "base-20240101-000000.zip";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", dir / "zero.zip");

  const auto extracted = within_five_seconds([&] { return extract_zip(fifo, dir / "out"); }, fifo);
  ASSERT_TRUE(extracted) << "the extraction waited for a writer";
  ASSERT_FALSE(*extracted);
  EXPECT_EQ(extracted->error().message,
            "base-20240101-000000.zip is not a regular file, so it cannot be read as an archive");
  const auto checked = within_five_seconds([&] { return made_on_unix(fifo); }, fifo);
  EXPECT_EQ(checked, std::optional<bool>(false));
  const auto from_device = extract_zip(dir / "zero.zip", dir / "out");
  ASSERT_FALSE(from_device);
  EXPECT_EQ(from_device.error().message, "zero.zip is not a regular file, so it cannot be read as an archive");

  EXPECT_TRUE(fs::is_empty(dir / "out"));

  // A FIFO under a base's name is no archive: a restore answers at once that
  // there is no base.
  TempDir server;
  write_file(server / "world/level.dat", "current");
  fs::create_directories(server / "backups");
  const fs::path base = server / "backups/base-20240101-000000.zip";
  ASSERT_EQ(::mkfifo(base.c_str(), 0644), 0);
  testing::TestJournal journal(server.path());
  const BackupTarget target{server.path(), BackupEdition::java, true, 10};
  const auto restored =
      within_five_seconds([&] { return restore_backup_now(target, std::nullopt, journal); }, base);
  ASSERT_TRUE(restored) << "the restore waited for a writer";
  ASSERT_FALSE(*restored);
  EXPECT_EQ(restored->error().message, kNoBaseBackup);
  EXPECT_EQ(testing::read_file(server / "world/level.dat"), "current");
}

// manifest.json lies where a plugin can put anything in its place. None of
// these is read: the next backup ends at once as a base of every file, in no
// more memory than one without a manifest, the other server's manifest stays
// as it was, and the backup after it is a delta.
TEST(HostileManifest, IsNotReadAndTheNextBackupHoldsEveryFile) {
  TempDir other;
  write_file(other / "world/level.dat", "the other server's");
  auto make_world = [](const fs::path& server) {
    write_file(server / "world/level.dat", "level", 100);
    for (int i = 0; i < 8; ++i) {
      write_file(server / ("world/region/r." + std::to_string(i) + ".0.mca"),
                 testing::random_bytes(256 << 10, static_cast<unsigned>(i)), 100);
    }
  };
  auto backup_of = [](const fs::path& server) {
    const auto made = create_backup_archive_now(BackupTarget{server, BackupEdition::java, true, 10}, false);
    EXPECT_TRUE(made) << made.error().message;
    return made && made->has_value() ? std::optional<CreatedArchive>(**made) : std::nullopt;
  };
  auto peak_of = [&](const fs::path& server, const std::vector<fs::path>& fifos) {
    std::optional<CreatedArchive> made;
    test::reset_peak_memory();
    const auto before = test::peak_memory();
    EXPECT_TRUE(test::finishes_within([&] { made = backup_of(server); }, std::chrono::seconds(5), fifos));
    const auto peak = test::peak_memory_growth(before);
    EXPECT_TRUE(made.has_value());
    if (made) {
      EXPECT_EQ(made->entry.kind, BackupKind::base);
      EXPECT_EQ(made->files_changed, 9u);
    }
    return peak;
  };
  // The other server's manifest names this world as it is: read, it would
  // make the next backup hold nothing.
  make_world(other.path());
  ASSERT_TRUE(backup_of(other.path()));
  make_world(other.path());
  const std::string others_manifest = testing::read_file(manifest_path(other.path()));

  TempDir warm_up;
  make_world(warm_up.path());
  backup_of(warm_up.path());
  TempDir plain;
  make_world(plain.path());
  const auto without_manifest = peak_of(plain.path(), {});

  const struct {
    const char* what;
    std::function<void(const fs::path& manifest)> make;
  } cases[] = {
      {"a link to /dev/zero", [](const fs::path& manifest) { test::make_link(manifest, "/dev/zero"); }},
      {"a sparse file of 1 GiB",
       [](const fs::path& manifest) { test::make_sparse(manifest, std::uint64_t{1} << 30, "{\"files\": {"); }},
      {"a FIFO", [](const fs::path& manifest) { test::make_fifo(manifest); }},
      {"a link to another server's manifest",
       [&](const fs::path& manifest) { test::make_link(manifest, manifest_path(other.path())); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir server;
    make_world(server.path());
    c.make(manifest_path(server.path()));
    const bool fifo = fs::is_fifo(fs::symlink_status(manifest_path(server.path())));
    const auto peak = peak_of(server.path(), fifo ? std::vector<fs::path>{manifest_path(server.path())}
                                                  : std::vector<fs::path>{});
    EXPECT_LE(peak, without_manifest + (std::uint64_t{16} << 20));
    EXPECT_EQ(testing::read_file(manifest_path(other.path())), others_manifest);
    write_file(server / "world/level.dat", "level, later", 200);
    const auto next = backup_of(server.path());
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->entry.kind, BackupKind::delta);
    EXPECT_EQ(next->files_changed, 1u);
  }
}

// A backups folder that is a link is followed, as the listing and the
// archive writer follow it: its manifest is read and the backups go on as
// deltas.
TEST(HostileManifest, ABackupsFolderThatIsALinkStillGetsDeltas) {
  TempDir disk;
  TempDir server;
  fs::create_directory(disk / "backups");
  fs::create_directory_symlink(disk / "backups", server / "backups");
  const BackupTarget target{server.path(), BackupEdition::java, true, 10};
  write_file(server / "world/level.dat", "level", 100);
  const auto base = create_backup_archive_now(target, false);
  ASSERT_TRUE(base && base->has_value());
  EXPECT_EQ((*base)->entry.kind, BackupKind::base);
  write_file(server / "world/level.dat", "level, later", 200);
  const auto delta = create_backup_archive_now(target, false);
  ASSERT_TRUE(delta && delta->has_value());
  EXPECT_EQ((*delta)->entry.kind, BackupKind::delta);
  EXPECT_EQ(list_backups(server.path())->size(), 2u);
}

// A FIFO named like an archive, where it would be the chosen point or inside
// the chain, is no archive: the restore passes it over without waiting on it
// and restores the archives around it.
TEST(HostileArchive, AFifoNamedLikeAnArchiveIsPassedOverAtOnce) {
  for (const char* fifo_name : {"delta-20990101-000000.zip", "delta-20240101-000100.zip"}) {
    SCOPED_TRACE(fifo_name);
    TempDir server;
    const BackupTarget target{server.path(), BackupEdition::java, true, 10};
    write_file(server / "world/level.dat", "level", 100);
    const auto base = create_backup_archive_now(target, false);
    ASSERT_TRUE(base && base->has_value());
    testing::restamp((*base)->entry, "20240101-000000");
    write_file(server / "world/level.dat", "level, later", 200);
    const auto delta = create_backup_archive_now(target, false);
    ASSERT_TRUE(delta && delta->has_value());
    testing::restamp((*delta)->entry, "20240101-000200");
    const fs::path fifo = server / "backups" / fifo_name;
    test::make_fifo(fifo);
    write_file(server / "world/level.dat", "current", 300);

    std::optional<core::Result<std::uint64_t>> restored;
    testing::TestJournal journal(server.path());
    EXPECT_TRUE(test::finishes_within([&] { restored = restore_backup_now(target, std::nullopt, journal); },
                                      std::chrono::seconds(5), {fifo}));
    ASSERT_TRUE(restored.has_value());
    ASSERT_TRUE(*restored) << restored->error().message;
    EXPECT_EQ(**restored, 2u);
    EXPECT_EQ(testing::server_state(server.path()),
              (std::map<std::string, std::string>{{"world/level.dat", "level, later"}}));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
  }
}
}  // namespace
}  // namespace hq::server::backup
