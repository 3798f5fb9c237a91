// A world's export and import: every name Linux allows, a world folder kept
// elsewhere behind a link, and the bounds that keep an import off a full disk.
#include "core/reserved_names.hpp"
#include "server/backup/backup_create.hpp"
#include "server/backup/backup_restore.hpp"
#include "server/backup/file_list.hpp"
#include "server/backup/zip_extract.hpp"
#include "server/backup/zip_writer.hpp"
#include "server/files/world_archive.hpp"

#include "backup/backup_test_util.hpp"
#include "support/small_disk.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace hq::server::files {
namespace {

namespace fs = std::filesystem;
using backup::BackupEdition;
using backup::testing::TempDir;
using backup::testing::write_file;

// What an import may leave behind: nothing whose name starts with ".world-".
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (core::reserved::is_reserved(name)) found.push_back(name);
  }
  return found;
}

// Names and contents of an archive's files.
using Files = std::map<std::string, std::string>;

// `files` with `folder` in front of each name.
Files under(const std::string& folder, const Files& files) {
  Files placed;
  for (const auto& [name, bytes] : files) placed[folder + name] = bytes;
  return placed;
}

// Writes `files` as the program's own zipper does into `archive`, from
// sources written under `scratch`.
::testing::AssertionResult zip_files(const fs::path& archive, const fs::path& scratch, const Files& files) {
  std::vector<backup::ZipSource> sources;
  for (const auto& [name, bytes] : files) {
    const fs::path source = scratch / std::to_string(sources.size());
    write_file(source, bytes);
    sources.push_back(backup::ZipSource{name, source});
  }
  if (auto written = backup::write_zip(archive, sources, backup::ZipWriteOptions{}); !written) {
    return ::testing::AssertionFailure() << written.error().message;
  }
  return ::testing::AssertionSuccess();
}

void save_export(const fs::path& server, const fs::path& to) {
  auto exported = write_world_export(server, BackupEdition::java, backup::Clock::now());
  ASSERT_TRUE(exported) << exported.error().message;
  std::string bytes(exported->size, '\0');
  ASSERT_EQ(::pread(exported->fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  std::ofstream(to, std::ios::binary) << bytes;
}

// The game, or a plugin, rewrites a player list by truncating it and writing
// it anew: an export that reads it meanwhile holds a whole list, never the
// empty file, which an import would put in place of the server's bans.
TEST(WorldArchive, AnExportNeverHoldsAPlayerListCaughtHalfWritten) {
  TempDir server;
  TempDir other;
  const std::string banned = R"([{"uuid":"1","name":"Mallory"},{"uuid":"2","name":"Eve"}])";
  write_file(server / "world/level.dat", "level");
  std::ofstream truncated(server / "banned-players.json", std::ios::binary | std::ios::trunc);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    truncated << banned;
    truncated.close();
  });
  save_export(server.path(), other / "export.zip");
  writer.join();
  const auto entries = backup::testing::zip_entries(other / "export.zip");
  EXPECT_NE(std::find(entries.begin(), entries.end(), std::pair<std::string, std::string>{"banned-players.json", banned}),
            entries.end());
}

// A list too large to be read whole (over 8 MiB) goes into the export as it is.
TEST(WorldArchive, AnExportHoldsAListTooLargeToBeReadWhole) {
  TempDir server;
  TempDir other;
  const std::string banned = "[" + std::string(9 << 20, ' ') + "]";
  write_file(server / "world/level.dat", "level");
  write_file(server / "banned-players.json", banned);
  save_export(server.path(), other / "export.zip");
  const auto entries = backup::testing::zip_entries(other / "export.zip");
  EXPECT_NE(std::find(entries.begin(), entries.end(), std::pair<std::string, std::string>{"banned-players.json", banned}),
            entries.end());
}

TEST(WorldArchive, ExportThenImportKeepsEveryNameAndALinkedWorldByteForByte) {
  TempDir disk;
  TempDir server;
  TempDir other;
  fs::create_directory(disk / "world-on-disk");
  fs::create_directory_symlink(disk / "world-on-disk", server / "world");
  write_file(server / "world/level.dat", backup::testing::repetitive_bytes(4000));
  write_file(server / "world/data/minecraft:overworld.dat", "overworld");
  write_file(server / "world/region\\r.0.0.mca", backup::testing::random_bytes(70000, 5));
  write_file(server / "world_nether/DIM-1/a:b\\c", "nether");
  write_file(server / "ops.json", "[]");
  const auto expected = backup::testing::server_state(server.path());
  ASSERT_EQ(expected.size(), 5u);
  ASSERT_NO_FATAL_FAILURE(save_export(server.path(), other / "export.zip"));

  // Back into the same server after a change, and into a server of plain folders.
  write_file(server / "world/data/minecraft:overworld.dat", "changed");
  write_file(server / "world/extra.dat", "extra");
  fs::remove(server / "world/region\\r.0.0.mca");
  for (const fs::path& target : {server.path(), other / "plain"}) {
    fs::create_directories(target);
    backup::testing::TestJournal journal(target);
    const auto imported = import_world_archive(target, BackupEdition::java, other / "export.zip", journal);
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_EQ(backup::testing::server_state(target), expected) << target;
    EXPECT_TRUE(leftovers(target).empty());
  }
  EXPECT_TRUE(fs::is_symlink(server / "world")) << "the link stays in place";
  EXPECT_EQ(fs::read_symlink(server / "world"), disk / "world-on-disk");
  EXPECT_TRUE(leftovers(disk.path()).empty());
}

TEST(WorldArchive, AWorldZippedOnWindowsStillImportsIntoFolders) {
  TempDir dir;
  write_file(dir / "level", "level");
  write_file(dir / "region", "region");
  fs::create_directory(dir / "server");
  ASSERT_TRUE(backup::write_zip(dir / "upload.zip",
                                {backup::ZipSource{"world\\level.dat", dir / "level"},
                                 backup::ZipSource{"world\\region\\r.0.0.mca", dir / "region"}},
                                backup::ZipWriteOptions{}));
  backup::testing::mark_made_on_windows(dir / "upload.zip");
  backup::testing::TestJournal journal(dir / "server");
  const auto imported = import_world_archive(dir / "server", BackupEdition::java, dir / "upload.zip", journal);
  ASSERT_TRUE(imported) << imported.error().message;
  EXPECT_EQ(backup::testing::server_state(dir / "server"),
            (std::map<std::string, std::string>{{"world/level.dat", "level"}, {"world/region/r.0.0.mca", "region"}}));
}

// A source file of zeros that takes no disk space.
fs::path zeros(const fs::path& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  return path;
}

struct Refusal {
  const char* what;
  std::vector<std::string> names;  // entries of the archive, each a copy of the source
  off_t source_size;
  const char* expanded_limit;  // HOLLOWQUILL_WORLD_EXPANDED_LIMIT, or none
  std::string message;
};

TEST(WorldArchive, RefusedImportsChangeNothingAndLeaveNoStaging) {
  const std::vector<Refusal> cases = {
      {"a control character in a name", {"world/level.dat", "world/nl\nname.dat"}, 10, nullptr,
       "the world archive holds a file name with control characters, which cannot be imported"},
      {"an escape sequence in a folder name", {"world/ev\x1b[2J/r.mca"}, 10, nullptr,
       "the world archive holds a file name with control characters, which cannot be imported"},
      {"past the expanded limit", {"world/level.dat", "world/b.dat"}, 3 << 20, "4194304",
       "the world archive expands to more than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "server/world/level.dat", "current");
    write_file(dir / "server/ops.json", "[\"op\"]");
    const auto before = backup::testing::server_state(dir / "server");
    std::vector<backup::ZipSource> sources;
    const fs::path source = zeros(dir / "source", c.source_size);
    for (const auto& name : c.names) sources.push_back(backup::ZipSource{name, source});
    ASSERT_TRUE(backup::write_zip(dir / "server/.hollowquill~world-upload~test.zip", sources, backup::ZipWriteOptions{}));

    if (c.expanded_limit != nullptr) ::setenv("HOLLOWQUILL_WORLD_EXPANDED_LIMIT", c.expanded_limit, 1);
    const auto limits = WorldImportLimits::from_environment();
    ::unsetenv("HOLLOWQUILL_WORLD_EXPANDED_LIMIT");
    backup::testing::TestJournal journal(dir / "server");
    const auto imported = import_world_archive(dir / "server", BackupEdition::java,
                                               dir / "server/.hollowquill~world-upload~test.zip", journal, limits);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().message, c.message);
    EXPECT_EQ(backup::testing::server_state(dir / "server"), before);
    EXPECT_EQ(leftovers(dir / "server"), std::vector<std::string>{".hollowquill~world-upload~test.zip"});
  }
}

// Clears the "names are UTF-8" flag of every entry, as zip tools on Windows
// write names in the system's code page.
void clear_utf8_flags(const fs::path& archive) {
  std::string bytes = backup::testing::read_file(archive);
  for (const auto& [signature, at] : {std::pair{std::string("PK\x03\x04", 4), 7}, std::pair{std::string("PK\x01\x02", 4), 9}}) {
    for (auto found = bytes.find(signature); found != std::string::npos; found = bytes.find(signature, found + 4)) {
      bytes[found + static_cast<std::size_t>(at)] = static_cast<char>(bytes[found + static_cast<std::size_t>(at)] & ~0x08);
    }
  }
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(WorldArchive, NamesThatDoNotShowAsTheyAreAreRefusedAndNamed) {
  const std::string invisible = "holds invisible or direction-changing characters";
  auto refused = [](const std::string& shown, const std::string& fault) {
    return "the world archive holds " + shown + ", whose name " + fault + ", so it cannot be imported";
  };
  const std::string from_unix = "is not valid UTF-8 (the archive was made on a Unix system with names that are not UTF-8)";
  struct Case {
    std::string name;
    bool windows;        // zipped without UTF-8 names
    std::string answer;  // empty: imported
  };
  const std::vector<Case> cases = {
      {"world/caf\x82.dat", false, refused("world/caf\\x82.dat", from_unix)},
      {"world/\x8E\x84\x8F/r.mca", false, refused("world/\\x8E\\x84\\x8F/r.mca", from_unix)},
      {"world/bidi\xE2\x80\xAEtad.exe", false, refused("world/bidi\\u202Etad.exe", invisible)},
      {"world/\xE2\x80\xAD" "lro/level.dat", false, refused("world/\\u202Dlro/level.dat", invisible)},
      {"world/fsi\xE2\x81\xA8.dat", false, refused("world/fsi\\u2068.dat", invisible)},
      {"world/zw\xE2\x80\x8Bsp.dat", false, refused("world/zw\\u200Bsp.dat", invisible)},
      {"world/\xEF\xBB\xBF" "bom.dat", false, refused("world/\\uFEFFbom.dat", invisible)},
      {"world/.hollowquill~world-import~0123456789abcdef/level.dat", false,
       refused("world/.hollowquill~world-import~0123456789abcdef/level.dat",
               "has the form Hollowquill keeps for its own working files")},
      {"world/data/\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE.dat", false, ""},
      {"world/data/\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x92\xBB.dat", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.empty() ? c.name : c.answer);
    TempDir dir;
    write_file(dir / "server/world/level.dat", "current");
    write_file(dir / "source", "bytes");
    const auto before = backup::testing::server_state(dir / "server");
    const fs::path archive = dir / "server/.hollowquill~world-upload~test.zip";
    ASSERT_TRUE(backup::write_zip(archive, {backup::ZipSource{"world/level.dat", dir / "source"},
                                            backup::ZipSource{c.name, dir / "source"}},
                                  backup::ZipWriteOptions{}));
    if (c.windows) {
      backup::testing::mark_made_on_windows(archive);
      clear_utf8_flags(archive);
    }
    backup::testing::TestJournal journal(dir / "server");
    const auto imported = import_world_archive(dir / "server", BackupEdition::java, archive, journal);
    if (c.answer.empty()) {
      EXPECT_TRUE(imported) << imported.error().message;
      EXPECT_EQ(backup::testing::read_file(dir / "server" / c.name), "bytes");
    } else {
      ASSERT_FALSE(imported);
      EXPECT_EQ(imported.error().message, c.answer);
      EXPECT_EQ(backup::testing::server_state(dir / "server"), before);
      EXPECT_EQ(leftovers(dir / "server"), std::vector<std::string>{".hollowquill~world-upload~test.zip"});
    }
  }
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// "world" a link to a link to the folder that holds the world: an import and
// a restore write into that folder, and every link stays as it was.
TEST(WorldArchive, AWorldBehindALinkToALinkIsImportedAndRestoredInItsFolder) {
  TempDir disk;
  TempDir server;
  TempDir other;
  write_file(disk / "v3/level.dat", "current");
  fs::create_directory_symlink("v3", disk / "current");
  fs::create_directory_symlink(disk / "current", server / "world");
  write_file(other / "source/world/level.dat", "imported");
  write_file(other / "source/world/region/r.0.0.mca", "imported region");
  ASSERT_NO_FATAL_FAILURE(save_export(other / "source", other / "export.zip"));
  const auto links_stay = [&] {
    EXPECT_EQ(fs::read_symlink(server / "world"), disk / "current");
    EXPECT_EQ(fs::read_symlink(disk / "current"), "v3");
  };

  backup::testing::TestJournal journal(server.path());
  const auto imported = import_world_archive(server.path(), BackupEdition::java, other / "export.zip", journal);
  ASSERT_TRUE(imported) << imported.error().message;
  EXPECT_EQ(backup::testing::snapshot(disk / "v3"),
            (std::map<std::string, std::string>{{"level.dat", "imported"}, {"region/r.0.0.mca", "imported region"}}));
  links_stay();
  EXPECT_EQ(names_in(disk.path()), (std::vector<std::string>{"current", "v3"}));

  const backup::BackupTarget target{server.path(), BackupEdition::java, true, 10};
  ASSERT_TRUE(backup::create_backup_archive_now(target, false));
  write_file(disk / "v3/level.dat", "changed");
  const auto restored = backup::restore_backup_now(target, std::nullopt, journal);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(backup::testing::read_file(disk / "v3/level.dat"), "imported");
  links_stay();
  const auto beside = names_in(disk.path());
  ASSERT_EQ(beside.size(), 3U);
  EXPECT_TRUE(beside[1].starts_with("pre-restore-")) << beside[1];
  EXPECT_EQ(backup::testing::read_file(disk / beside[1] / "v3/level.dat"), "changed");
  EXPECT_TRUE(leftovers(server.path()).empty());
}

// Links that go round, or lead on to nothing, are refused with nothing changed.
TEST(WorldArchive, WorldLinksThatLoopOrLeadNowhereAreRefused) {
  TempDir other;
  write_file(other / "source/world/level.dat", "imported");
  ASSERT_NO_FATAL_FAILURE(save_export(other / "source", other / "export.zip"));
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // in the disk folder: name, text
    std::string refusal;                                      // "@" stands for the disk folder
  };
  const std::vector<Case> cases = {
      {"a loop", {{"current", "loop"}, {"loop", "current"}},
       "the world folder world leads through links that go round in a loop at @/current"},
      {"a link to a link to nothing", {{"current", "gone"}},
       "the world folder world leads through links to @/gone, which does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir disk;
    TempDir server;
    write_file(server / "ops.json", "[]");
    for (const auto& [name, text] : c.links) fs::create_directory_symlink(text, disk / name);
    fs::create_directory_symlink(disk / "current", server / "world");
    const auto before = names_in(disk.path());
    std::string refusal = c.refusal;
    refusal.replace(refusal.find('@'), 1, disk.path().string());

    backup::testing::TestJournal journal(server.path());
    const auto imported = import_world_archive(server.path(), BackupEdition::java, other / "export.zip", journal);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().message, refusal);
    write_file(server / "backups/base-20240101-000000.zip", backup::testing::read_file(other / "export.zip"));
    const auto restored = backup::restore_backup_now(backup::BackupTarget{server.path(), BackupEdition::java, true, 10},
                                                     std::nullopt, journal);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().message, refusal);
    EXPECT_EQ(names_in(disk.path()), before);
    EXPECT_EQ(names_in(server.path()), (std::vector<std::string>{"backups", "ops.json", "world"}));
    EXPECT_EQ(backup::testing::read_file(server / "ops.json"), "[]");
  }
}

// A Bedrock world as Bedrock and people pack it lands in the folder of the
// server's level-name, byte for byte and with nothing else, and the other
// folders of worlds/ stay; one that holds no world, or a level-name that
// names no single folder, leaves worlds/ as it was. (The routes' test
// imports these with the level-name read from server.properties.)
TEST(WorldArchive, ABedrockWorldLandsInTheFolderOfItsLevelName) {
  const Files world = {{"level.dat", "level"},        {"levelname.txt", "My World"},
                       {"db/CURRENT", "MANIFEST-01"},  {"db/000003.log", "log"},
                       {"world_icon.jpeg", "icon"}};
  const auto not_a_folder = [](const std::string& shown) {
    return "the server's level-name \"" + shown + "\" is not a folder name, so the world cannot be imported";
  };
  const std::string no_world =
      "the archive holds no world: it needs level.dat and db/ at its top or in one folder (a .mcworld), or in "
      "worlds/<name>/ as Download World makes it";
  // The server's world, which an import of another one keeps.
  const auto beside_current = [](Files worlds) {
    worlds.merge(Files{{"Bedrock level/level.dat", "current"}, {"Bedrock level/db/CURRENT", "current db"}});
    return worlds;
  };
  const struct {
    const char* what;
    Files archive;
    BedrockLevel level;
    Files worlds;  // what worlds/ holds afterwards; empty: refused with `refusal`
    std::string refusal{};
  } cases[] = {
      {"a .mcworld with what the Finder adds", [&] {
         Files files = world;
         files[".DS_Store"] = "finder";
         files["db/.DS_Store"] = "finder";
         files["__MACOSX/._level.dat"] = "finder";
         return files;
       }(), std::string("My World"), beside_current(under("My World/", world))},
      {"the world's own folder named worlds", under("worlds/", world), std::string("Bedrock level"),
       under("Bedrock level/", world)},
      {"one folder without db/", {{"My World/level.dat", "level"}, {"My World/levelname.txt", "My World"}},
       std::string("Bedrock level"), {}, no_world},
      {"a Java world's contents", {{"level.dat", "level"}, {"region/r.0.0.mca", "region"}},
       std::string("Bedrock level"), {}, no_world},
      {"db/ as a file", {{"level.dat", "level"}, {"db", "not a folder"}}, std::string("Bedrock level"), {}, no_world},
      {"Download World's layout and a file beside it", {{"worlds/W/level.dat", "level"}, {"server.jar", "jar"}},
       std::string("Bedrock level"), {},
       "the archive holds server.jar, which is not part of a world (only world folders and player lists are "
       "imported)"},
      {"Download World's layout, whatever the level-name", under("worlds/Other/", world), std::string(".."),
       beside_current(under("Other/", world))},
      {"a level-name that climbs", world, std::string("../x"), {}, not_a_folder("../x")},
      {"a level-name of two folders", world, std::string("a/b"), {}, not_a_folder("a/b")},
      {"a level-name of the folder itself", world, std::string("."), {}, not_a_folder(".")},
      {"a level-name of the program's form", world, std::string(".hollowquill~world-import~0123456789abcdef"), {},
       not_a_folder(".hollowquill~world-import~0123456789abcdef")},
      {"a level-name with a line feed", world, std::string("a\nb"), {}, not_a_folder("a\\x0Ab")},
      {"a level-name longer than a name", world, std::string(256, 'w'), {},
       not_a_folder(std::string(256, 'w'))},
      {"a server.properties that cannot be read", world, core::Error("server.properties could not be read (x)"), {},
       "server.properties could not be read (x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path server = dir / "server";
    const Files current = {{"worlds/Bedrock level/level.dat", "current"},
                           {"worlds/Bedrock level/db/CURRENT", "current db"},
                           {"allowlist.json", "[]"}};
    for (const auto& [name, bytes] : current) write_file(server / name, bytes);
    ASSERT_TRUE(zip_files(dir / "upload.mcworld", dir / "sources", c.archive));
    backup::testing::TestJournal journal(server);
    const auto imported = import_world_archive(server, BackupEdition::bedrock, dir / "upload.mcworld", journal,
                                               WorldImportLimits{}, c.level);
    if (c.worlds.empty()) {
      EXPECT_FALSE(imported) << "imported";
      if (!imported) {
        EXPECT_EQ(imported.error().message, c.refusal);
      }
      EXPECT_EQ(backup::testing::server_state(server), current);
    } else {
      EXPECT_TRUE(imported) << imported.error().message;
      Files expected = under("worlds/", c.worlds);
      expected["allowlist.json"] = "[]";
      EXPECT_EQ(backup::testing::server_state(server), expected);
    }
    EXPECT_TRUE(leftovers(server).empty());
  }
}

// Every file and link below `dir`, links not followed: a file by its
// content, a link as "-> " and its text.
Files files_and_links(const fs::path& dir) {
  Files found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) {
      found[name] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      found[name] = backup::testing::read_file(it->path());
    }
  }
  return found;
}

// The archive `zip -r` makes of `files` written into `scratch`, named from
// the top of that folder (folders get entries of their own).
::testing::AssertionResult zip_r(const fs::path& archive, const fs::path& scratch, const Files& files) {
  for (const auto& [name, bytes] : files) write_file(scratch / name, bytes);
  const std::string command = "cd '" + scratch.string() + "' && zip -qr '" + archive.string() + "' .";
  if (std::system(command.c_str()) != 0) return ::testing::AssertionFailure() << command;
  return ::testing::AssertionSuccess();
}

// A Bedrock server keeps a world per folder of worlds/, and plays the one
// its level-name names: an import replaces the folders of worlds/ the
// archive holds (the level-name's for a world packed as its own folder, as
// Bedrock, the Finder, Windows' zipper and zip -r pack it; each of Download
// World's), byte for byte, and the other folders stay byte for byte. A
// server without worlds/ gets it whole; one whose worlds/ is a link gets the
// world in the folder the link leads to. A folder the import would replace
// that is a link is refused, and nothing changes.
TEST(WorldArchive, ABedrockImportReplacesOnlyTheWorldsItHolds) {
  const Files world = {{"level.dat", backup::testing::random_bytes(3000, 21)},
                       {"levelname.txt", "Imported"},
                       {"world_icon.jpeg", backup::testing::random_bytes(700, 22)},
                       {"db/CURRENT", "MANIFEST-000009\n"},
                       {"db/MANIFEST-000009", backup::testing::random_bytes(200, 23)},
                       {"db/000010.ldb", backup::testing::random_bytes(30000, 24)}};
  const auto with = [](Files files, const Files& more) {
    files.insert(more.begin(), more.end());
    return files;
  };
  const Files main = under("Main/", {{"level.dat", "main level"}, {"db/CURRENT", "main db"}});
  const Files kids = under("Kids world/", {{"level.dat", "kids level"}, {"db/000001.ldb", "kids ldb"}});

  // The archives, made in `scratch`.
  using Maker = std::function<::testing::AssertionResult(const fs::path& archive, const fs::path& scratch)>;
  const Maker mcworld = [&](const fs::path& archive, const fs::path& scratch) {
    return zip_r(archive, scratch, world);
  };
  // Bedrock's own export: the world folder's files at the top, no folder
  // entries.
  const Maker bedrock_export = [&](const fs::path& archive, const fs::path& scratch) {
    return zip_files(archive, scratch, world);
  };
  const Maker finder = [&](const fs::path& archive, const fs::path& scratch) {
    return zip_r(archive, scratch,
                 with(under("My World/", world), {{"My World/.DS_Store", "finder"},
                                                  {"__MACOSX/My World/._level.dat", "finder"},
                                                  {"__MACOSX/._My World", "finder"}}));
  };
  // Windows' zipper: made on MS-DOS, "\" between names, a folder name in
  // code page 437.
  const Maker windows = [&](const fs::path& archive, const fs::path& scratch) {
    std::vector<backup::testing::RawEntry> entries;
    for (const auto& [name, bytes] : world) {
      std::string stored = "Caf\x82 World\\" + name;
      std::replace(stored.begin(), stored.end(), '/', '\\');
      entries.push_back({stored, 0, {}, bytes});
    }
    backup::testing::write_raw_zip(archive, entries, 0);
    (void)scratch;
    return ::testing::AssertionSuccess();
  };
  const auto download_world = [&](const Files& worlds) {
    return Maker([worlds](const fs::path& archive, const fs::path& scratch) {
      for (const auto& [name, bytes] : under("worlds/", worlds)) write_file(scratch / name, bytes);
      write_file(scratch / "allowlist.json", "[\"new\"]");
      auto exported = write_world_export(scratch, BackupEdition::bedrock, backup::Clock::now());
      if (!exported) return ::testing::AssertionFailure() << exported.error().message;
      std::string bytes(exported->size, '\0');
      if (::pread(exported->fd.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        return ::testing::AssertionFailure() << "the export could not be read";
      }
      write_file(archive, bytes);
      return ::testing::AssertionSuccess();
    });
  };

  // How the server keeps its worlds before the import.
  enum class Worlds { folder, none, linked, main_linked, kids_linked, main_linked_in_link };
  const std::string is_a_link =
      "the world folder worlds/Main is a link, so a world cannot be imported over it: make it a folder of its own "
      "(nothing was changed)";
  const struct {
    const char* what;
    Worlds worlds;
    std::string properties;
    Maker archive;
    Files after;  // what worlds/ holds afterwards (through its link); empty: refused with `refusal`
    std::string allowlist = "[]";
    std::string refusal{};
  } cases[] = {
      {"a .mcworld made by zip -r", Worlds::folder, "level-name=Main\n", mcworld, with(under("Main/", world), kids)},
      {"a .mcworld as Bedrock exports it", Worlds::folder, "level-name=Main\n", bedrock_export,
       with(under("Main/", world), kids)},
      {"a world folder zipped by the Finder", Worlds::folder, "level-name=Main\n", finder,
       with(under("Main/", world), kids)},
      {"a world folder zipped by Windows", Worlds::folder, "level-name=Main\n", windows,
       with(under("Main/", world), kids)},
      {"Download World holding Main", Worlds::folder, "level-name=Main\n", download_world(under("Main/", world)),
       with(under("Main/", world), kids), "[\"new\"]"},
      {"Download World holding Main and a world the server lacks", Worlds::folder, "level-name=Main\n",
       download_world(with(under("Main/", world), under("Creative/", world))),
       with(with(under("Main/", world), under("Creative/", world)), kids), "[\"new\"]"},
      {"a level-name with a space", Worlds::folder, "level-name=Kids world\n", mcworld,
       with(main, under("Kids world/", world))},
      {"no level-name", Worlds::folder, "server-port=19132\n", mcworld,
       with(with(main, kids), under("Bedrock level/", world))},
      {"no worlds/ at all", Worlds::none, "level-name=Main\n", finder, under("Main/", world)},
      {"worlds/ a link to a folder", Worlds::linked, "level-name=Main\n", mcworld, with(under("Main/", world), kids)},
      {"Download World into worlds/ a link", Worlds::linked, "level-name=Main\n",
       download_world(under("Main/", world)), with(under("Main/", world), kids), "[\"new\"]"},
      {"another world a link", Worlds::kids_linked, "level-name=Main\n", mcworld,
       with(under("Main/", world), {{"Kids world", "-> ../../disk/kids-on-disk"}})},
      {"worlds/Main a link", Worlds::main_linked, "level-name=Main\n", mcworld, {}, "[]", is_a_link},
      {"Download World over worlds/Main a link", Worlds::main_linked, "level-name=Main\n",
       download_world(under("Main/", world)), {}, "[]", is_a_link},
      {"worlds/Main a link in worlds/ a link", Worlds::main_linked_in_link, "level-name=Main\n", mcworld, {}, "[]",
       is_a_link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path server = dir / "server";
    const fs::path disk = dir / "disk";
    fs::path worlds = server / "worlds";
    write_file(server / "allowlist.json", "[]");
    write_file(server / "server.properties", c.properties);
    fs::create_directories(disk);
    if (c.worlds == Worlds::linked || c.worlds == Worlds::main_linked_in_link) {
      worlds = disk / "bedrock-worlds";
      fs::create_directories(worlds);
      fs::create_directory_symlink("../disk/bedrock-worlds", server / "worlds");
    }
    if (c.worlds != Worlds::none) {
      for (const auto& [name, bytes] : with(main, kids)) write_file(worlds / name, bytes);
    }
    const auto to_disk = [&](const std::string& name, const std::string& on_disk) {
      fs::rename(worlds / name, disk / on_disk);
      fs::create_directory_symlink((disk / on_disk).lexically_relative(worlds), worlds / name);
    };
    if (c.worlds == Worlds::main_linked || c.worlds == Worlds::main_linked_in_link) to_disk("Main", "main-on-disk");
    if (c.worlds == Worlds::kids_linked) to_disk("Kids world", "kids-on-disk");
    const Files server_before = files_and_links(server);
    const Files disk_before = files_and_links(disk);
    ASSERT_TRUE(c.archive(dir / "upload.mcworld", dir / "scratch"));

    backup::testing::TestJournal journal(server);
    const auto imported = import_world_archive(server, BackupEdition::bedrock, dir / "upload.mcworld", journal,
                                               WorldImportLimits{}, read_bedrock_level(server));
    EXPECT_TRUE(leftovers(server).empty());
    EXPECT_TRUE(leftovers(disk).empty());
    EXPECT_FALSE(fs::exists(journal.file()));
    if (c.after.empty()) {
      ASSERT_FALSE(imported) << "imported";
      EXPECT_EQ(imported.error().message, c.refusal);
      EXPECT_EQ(files_and_links(server), server_before);
      EXPECT_EQ(files_and_links(disk), disk_before);
      continue;
    }
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_EQ(files_and_links(worlds), c.after);
    EXPECT_EQ(backup::testing::read_file(server / "allowlist.json"), c.allowlist);
    EXPECT_EQ(backup::testing::read_file(server / "server.properties"), c.properties);
    if (c.worlds == Worlds::linked) {
      EXPECT_EQ(fs::read_symlink(server / "worlds"), "../disk/bedrock-worlds");
    }
    if (c.worlds == Worlds::kids_linked) {
      EXPECT_EQ(files_and_links(disk / "kids-on-disk"), (Files{{"level.dat", "kids level"}, {"db/000001.ldb", "kids ldb"}}));
    }
  }
}

// A backup archive imports as the world it holds: its list of files is
// passed over as if the archive had none. That name below the top is
// refused like any other of the program's form.
TEST(WorldArchive, ABackupArchiveImportsAsTheWorldItHolds) {
  TempDir source;
  write_file(source / "world/level.dat", "level");
  write_file(source / "world/region/r.0.0.mca", backup::testing::random_bytes(70000, 7));
  write_file(source / "ops.json", "[]");
  const auto expected = backup::testing::server_state(source.path());
  const auto base = backup::create_backup_archive_now(backup::BackupTarget{source.path()}, false);
  ASSERT_TRUE(base && base->has_value());
  const fs::path with_list = (*base)->entry.path;
  ASSERT_EQ(backup::testing::all_zip_entries(with_list).back().first, backup::kFileListEntry);
  ASSERT_TRUE(backup::write_zip(source / "without-list.zip", source.path(), backup::testing::zip_names(with_list),
                                backup::ZipWriteOptions{}));
  for (const fs::path& archive : {with_list, source / "without-list.zip"}) {
    SCOPED_TRACE(archive.filename().string());
    TempDir server;
    write_file(server / "world/level.dat", "current");
    write_file(server / "world/extra.dat", "extra");
    backup::testing::TestJournal journal(server.path());
    const auto imported = import_world_archive(server.path(), BackupEdition::java, archive, journal);
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_EQ(backup::testing::server_state(server.path()), expected);
    EXPECT_TRUE(leftovers(server.path()).empty());
  }

  TempDir server;
  write_file(server / "world/level.dat", "current");
  const std::string below_top = "world/" + std::string(backup::kFileListEntry);
  ASSERT_TRUE(backup::write_zip(source / "below-top.zip", {backup::ZipSource{below_top, source / "ops.json"}},
                                backup::ZipWriteOptions{}));
  backup::testing::TestJournal journal(server.path());
  const auto imported = import_world_archive(server.path(), BackupEdition::java, source / "below-top.zip", journal);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().message, "the world archive holds " + below_top +
                                          ", whose name has the form Hollowquill keeps for its own working files, so "
                                          "it cannot be imported");
}

const std::string kNoJavaWorld =
    "the archive holds no world: it needs level.dat at its top, in one folder, or in world/ as Download World "
    "makes it";
const std::string kNoBedrockWorld =
    "the archive holds no world: it needs level.dat and db/ at its top or in one folder (a .mcworld), or in "
    "worlds/<name>/ as Download World makes it";

// The emergency archive of a crash that changed nothing holds only its list
// of files: imported, it holds no world, and the world stays. So does an
// archive of no entries at all (an export of no world, or the bare end
// record an earlier version wrote for such a crash).
TEST(WorldArchive, AnArchiveOfABackupsListAloneHoldsNoWorld) {
  for (const auto edition : {BackupEdition::java, BackupEdition::bedrock}) {
    const bool java = edition == BackupEdition::java;
    SCOPED_TRACE(java ? "Java" : "Bedrock");
    const std::string no_world = java ? kNoJavaWorld : kNoBedrockWorld;
    const std::string level = java ? "world/level.dat" : "worlds/Bedrock level/level.dat";
    TempDir source;
    const backup::BackupTarget target{source.path(), edition, true, 10};
    write_file(source / level, "level", 100);
    ASSERT_TRUE(backup::create_backup_archive_now(target, false));
    const auto mark = backup::create_backup_archive_now(target, true);
    ASSERT_TRUE(mark && mark->has_value());
    const fs::path list_only = (*mark)->entry.path;
    ASSERT_EQ(backup::testing::all_zip_entries(list_only).size(), 1u);
    const std::string finder = "finder.zip";
    ASSERT_TRUE(backup::write_zip(source / finder,
                                  {backup::ZipSource{".DS_Store", source / level},
                                   backup::ZipSource{"__MACOSX/._level.dat", source / level},
                                   backup::ZipSource{std::string(backup::kFileListEntry), list_only}},
                                  backup::ZipWriteOptions{}));
    ASSERT_TRUE(backup::write_zip(source / "empty.zip", std::vector<backup::ZipSource>{}, backup::ZipWriteOptions{}));
    ASSERT_EQ(fs::file_size(source / "empty.zip"), 22u);

    const struct {
      const char* what;
      fs::path archive;
      std::string refusal;
    } cases[] = {
        {"a list alone", list_only, no_world},
        {"a list and what the Finder adds", source / finder, no_world},
        {"no entries at all", source / "empty.zip", no_world},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      TempDir server;
      write_file(server / level, "current");
      write_file(server / (java ? "ops.json" : "allowlist.json"), "[]");
      const auto before = backup::testing::server_state(server.path());
      backup::testing::TestJournal journal(server.path());
      const auto imported = import_world_archive(server.path(), edition, c.archive, journal);
      EXPECT_FALSE(imported) << "imported";
      if (!imported) {
        EXPECT_EQ(imported.error().message, c.refusal);
      }
      EXPECT_EQ(backup::testing::server_state(server.path()), before);
      EXPECT_TRUE(leftovers(server.path()).empty());
    }
  }
}

// An import replaces the world only with one: an archive whose layout holds
// no level.dat is refused and the world stays byte for byte, while an
// export, a Download World archive whose level.dat is only at its top (as an
// export of a server that keeps one there carries it) and a Bedrock world
// import. (The program's own base: ABackupArchiveImportsAsTheWorldItHolds.)
TEST(WorldArchive, AnArchiveThatBringsNoWorldLeavesTheWorld) {
  const struct {
    const char* what;
    BackupEdition edition;
    Files archive;
    std::string refusal;  // empty: imported
  } cases[] = {
      {"an empty archive", BackupEdition::java, {}, kNoJavaWorld},
      {"Download World's layout without level.dat", BackupEdition::java,
       {{"world/region/r.0.0.mca", "region"}, {"world_nether/DIM-1/region/r.0.0.mca", "nether"}, {"ops.json", "[1]"}},
       kNoJavaWorld},
      {"one file, as an earlier version's delta holds it", BackupEdition::java, {{"world/data/k2.dat", "k2"}},
       kNoJavaWorld},
      {"an export", BackupEdition::java,
       {{"world/level.dat", "level"}, {"world/region/r.0.0.mca", "region"}, {"ops.json", "[1]"}}, ""},
      {"level.dat at the top beside the world folders", BackupEdition::java,
       {{"level.dat", "level"}, {"world/region/r.0.0.mca", "region"}}, ""},
      {"an empty archive", BackupEdition::bedrock, {}, kNoBedrockWorld},
      {"a world without level.dat", BackupEdition::bedrock, {{"worlds/Bedrock level/db/000003.log", "log"}},
       kNoBedrockWorld},
      {"a Bedrock world", BackupEdition::bedrock,
       {{"worlds/Bedrock level/level.dat", "level"}, {"worlds/Bedrock level/db/CURRENT", "MANIFEST-000001"}}, ""},
  };
  for (const auto& c : cases) {
    const bool java = c.edition == BackupEdition::java;
    SCOPED_TRACE(std::string(java ? "Java: " : "Bedrock: ") + c.what);
    TempDir dir;
    const fs::path server = dir / "server";
    const Files current = java ? Files{{"world/level.dat", "current"},
                                       {"world/region/r.0.0.mca", "current region"},
                                       {"world_the_end/DIM1/region/r.0.0.mca", "current end"},
                                       {"ops.json", "[]"}}
                               : Files{{"worlds/Bedrock level/level.dat", "current"}, {"allowlist.json", "[]"}};
    for (const auto& [name, bytes] : current) write_file(server / name, bytes);
    ASSERT_TRUE(zip_files(dir / "upload.zip", dir / "sources", c.archive));
    backup::testing::TestJournal journal(server);
    const auto imported = import_world_archive(server, c.edition, dir / "upload.zip", journal);
    if (!c.refusal.empty()) {
      EXPECT_FALSE(imported) << "imported";
      if (!imported) {
        EXPECT_EQ(imported.error().message, c.refusal);
      }
      EXPECT_EQ(backup::testing::server_state(server), current);
    } else {
      ASSERT_TRUE(imported) << imported.error().message;
      // The world folders are the archive's; the player lists it lacks stay.
      Files expected = c.archive;
      for (const auto& [name, bytes] : current) {
        if (name.find('/') == std::string::npos && !expected.contains(name)) expected[name] = bytes;
      }
      EXPECT_EQ(backup::testing::server_state(server), expected);
    }
    EXPECT_TRUE(leftovers(server).empty());
  }
}

// Names arrive as their bytes, never composed: decomposed names marked
// UTF-8, a world a Mac zipped (decomposed names without the UTF-8 mark, with
// the Finder's files), an archive of Windows names in CP437 with an Info-ZIP
// Unicode Path field (under the field's UTF-8 name) and without one, or with
// one whose CRC-32 is that of another name (under their CP437 reading, as
// the ZIP format reads them), and a CP437 name made on Unix (under its
// bytes, which are not UTF-8 and refused, as before).
TEST(WorldArchive, NamesArriveAsTheirBytes) {
  const std::string composed = "caf\xc3\xa9";
  const std::string decomposed = "cafe\xcc\x81";
  const std::string cp437 = "caf\x82";
  const std::string not_utf8 =
      "the world archive holds world/data/caf\\x82.dat, whose name is not valid UTF-8 (the archive was made "
      "on a Unix system with names that are not UTF-8), so it cannot be imported";
  using backup::testing::RawEntry;
  const struct {
    const char* what;
    std::vector<RawEntry> entries;  // empty: `marked` through the program's writer
    Files marked;
    std::uint8_t host;
    Files imported;  // empty: refused with `not_utf8`
  } cases[] = {
      {"decomposed names marked UTF-8",
       {},
       {{"world/level.dat", "level"},
        {"world/data/" + decomposed + ".dat", "decomposed"},
        {"world/data/" + composed + ".dat", "composed"},
        {"world/datapacks/" + decomposed + " Pack/pack.mcmeta", "pack"}},
       3,
       {{"world/level.dat", "level"},
        {"world/data/" + decomposed + ".dat", "decomposed"},
        {"world/data/" + composed + ".dat", "composed"},
        {"world/datapacks/" + decomposed + " Pack/pack.mcmeta", "pack"}}},
      {"a world a Mac zipped",
       {RawEntry{decomposed + " World/", 0, {}, {}}, RawEntry{decomposed + " World/level.dat", 0, {}, "level"},
        RawEntry{decomposed + " World/data/" + decomposed + ".dat", 0, {}, "data"},
        RawEntry{decomposed + " World/.DS_Store", 0, {}, "finder"},
        RawEntry{"__MACOSX/" + decomposed + " World/._level.dat", 0, {}, "fork"}},
       {},
       3,
       {{"world/level.dat", "level"}, {"world/data/" + decomposed + ".dat", "data"}}},
      {"CP437 with a Unicode Path field",
       {RawEntry{"world/level.dat", 0, {}, "level"},
        RawEntry{"world/data/" + cp437 + ".dat", 0,
                 backup::testing::unicode_path_field("world/data/" + cp437 + ".dat", "world/data/" + composed + ".dat"),
                 "data"}},
       {},
       0,
       {{"world/level.dat", "level"}, {"world/data/" + composed + ".dat", "data"}}},
      {"CP437 without it",
       {RawEntry{"world/level.dat", 0, {}, "level"}, RawEntry{"world/data/" + cp437 + ".dat", 0, {}, "data"}},
       {},
       0,
       {{"world/level.dat", "level"}, {"world/data/" + composed + ".dat", "data"}}},
      {"a Unicode Path field of another name",
       {RawEntry{"world/level.dat", 0, {}, "level"},
        RawEntry{"world/data/" + cp437 + ".dat", 0,
                 backup::testing::unicode_path_field("world/data/other.dat", "world/data/other.dat"), "data"}},
       {},
       0,
       {{"world/level.dat", "level"}, {"world/data/" + composed + ".dat", "data"}}},
      {"CP437 made on Unix",
       {RawEntry{"world/level.dat", 0, {}, "level"}, RawEntry{"world/data/" + cp437 + ".dat", 0, {}, "data"}},
       {},
       3,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path server = dir / "server";
    write_file(server / "world/level.dat", "current");
    const auto before = backup::testing::server_state(server);
    if (c.entries.empty()) {
      ASSERT_TRUE(zip_files(dir / "upload.zip", dir / "sources", c.marked));
    } else {
      backup::testing::write_raw_zip(dir / "upload.zip", c.entries, c.host);
    }
    backup::testing::TestJournal journal(server);
    const auto imported = import_world_archive(server, BackupEdition::java, dir / "upload.zip", journal);
    if (c.imported.empty()) {
      ASSERT_FALSE(imported);
      EXPECT_EQ(imported.error().message, not_utf8);
      EXPECT_EQ(backup::testing::server_state(server), before);
    } else {
      ASSERT_TRUE(imported) << imported.error().message;
      EXPECT_EQ(backup::testing::server_state(server), c.imported);
    }
  }
}

// The names of an archive from elsewhere are read as the ZIP format says:
// Windows' own zipper writes host 0, no UTF-8 mark and the names in the OEM
// code page, which is CP437 (0x82 "é", 0x81 "ü", 0x8E "Ä"); tools that write
// UTF-8 without the mark keep their bytes, and so do names made on Unix and
// names marked UTF-8, as an earlier version of the program marked every name
// beyond ASCII (host 0, bit 11).
TEST(WorldArchive, NamesOfOtherSystemsAreReadAsTheZipFormatSays) {
  using backup::testing::RawEntry;
  const std::string pack = "world/datapacks/Caf\x82/";
  const std::string uber = "world/datapacks/Pack\xc3\xbc" "ber/";
  // Folders first, with entries of their own, as Windows' zipper writes them.
  const auto as_windows_zips = [](const std::vector<std::pair<std::string, std::string>>& files, std::uint16_t flags) {
    std::vector<RawEntry> entries;
    std::set<std::string> folders;
    for (const auto& [name, bytes] : files) {
      for (auto slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
        if (folders.insert(name.substr(0, slash + 1)).second) entries.push_back(RawEntry{name.substr(0, slash + 1), flags, {}, {}});
      }
      entries.push_back(RawEntry{name, flags, {}, bytes});
    }
    return entries;
  };
  const struct {
    const char* what;
    std::vector<RawEntry> entries;
    std::uint8_t host;
    Files imported;  // empty: refused with `refusal`
    std::string refusal{};
  } cases[] = {
      {"Windows' zipper", as_windows_zips({{"world/level.dat", "level"}, {pack + "pack.mcmeta", "pack"},
                                           {"world/data/\x8E\x81.dat", "data"}}, 0),
       0,
       {{"world/level.dat", "level"}, {"world/datapacks/Caf\xc3\xa9/pack.mcmeta", "pack"},
        {"world/data/\xc3\x84\xc3\xbc.dat", "data"}}},
      {"the same bytes from Unix", as_windows_zips({{"world/level.dat", "level"}, {pack + "pack.mcmeta", "pack"}}, 0),
       3, {},
       "the world archive holds world/datapacks/Caf\\x82, whose name is not valid UTF-8 (the archive was made on a "
       "Unix system with names that are not UTF-8), so it cannot be imported"},
      {"UTF-8 without the mark", as_windows_zips({{"world/level.dat", "level"}, {uber + "pack.mcmeta", "pack"}}, 0), 0,
       {{"world/level.dat", "level"}, {uber + "pack.mcmeta", "pack"}}},
      {"an export of an earlier version",
       {RawEntry{"world/level.dat", 0, {}, "level"}, RawEntry{uber + "pack.mcmeta", 0x800, {}, "pack"},
        RawEntry{"world/data/caf\xc3\xa9.dat", 0x800, {}, "data"}},
       0,
       {{"world/level.dat", "level"}, {uber + "pack.mcmeta", "pack"}, {"world/data/caf\xc3\xa9.dat", "data"}}},
      {"an earlier version's export of a name that is not UTF-8",
       {RawEntry{"world/level.dat", 0, {}, "level"}, RawEntry{"world/data/caf\xe9.dat", 0x800, {}, "data"}}, 0, {},
       "the world archive holds world/data/caf\\xE9.dat, whose name is not valid UTF-8, so it cannot be imported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path server = dir / "server";
    write_file(server / "world/level.dat", "current");
    const auto before = backup::testing::server_state(server);
    backup::testing::write_raw_zip(dir / "upload.zip", c.entries, c.host);
    backup::testing::TestJournal journal(server);
    const auto imported = import_world_archive(server, BackupEdition::java, dir / "upload.zip", journal);
    if (c.imported.empty()) {
      EXPECT_FALSE(imported) << "imported";
      if (!imported) {
        EXPECT_EQ(imported.error().message, c.refusal);
      }
      EXPECT_EQ(backup::testing::server_state(server), before);
    } else {
      EXPECT_TRUE(imported) << imported.error().message;
      EXPECT_EQ(backup::testing::server_state(server), c.imported);
    }
  }
}

// The program's own archives keep every name as its bytes: a base of a world
// holding a name that is not UTF-8 restores under it, also when the archive
// says it was made on MS-DOS (as earlier versions wrote every archive).
TEST(WorldArchive, ABackupRestoresANameThatIsNotUtf8UnderItsBytes) {
  for (const bool dos : {false, true}) {
    SCOPED_TRACE(dos ? "made on MS-DOS" : "as written today");
    TempDir server;
    const std::map<std::string, std::string> world = {{"world/level.dat", "level"},
                                                      {"world/datapacks/Caf\x82/pack.mcmeta", "pack"}};
    for (const auto& [name, bytes] : world) write_file(server / name, bytes);
    const backup::BackupTarget target{server.path()};
    const auto base = backup::create_backup_archive_now(target, false);
    ASSERT_TRUE(base && base->has_value());
    if (dos) backup::testing::mark_made_on_windows((*base)->entry.path);
    fs::remove_all(server / "world");
    write_file(server / "world/level.dat", "changed");
    backup::testing::TestJournal journal(server.path());
    const auto restored = backup::restore_backup_now(target, std::nullopt, journal);
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(backup::testing::server_state(server.path()), world);
  }
}

// A later archive of a restore's chain may turn a file into a folder or a
// folder into a file; one archive that holds a path as both is refused, by a
// restore as by an import, and the world stays.
TEST(WorldArchive, APathThatIsAFileAndAFolderInOneArchiveIsRefused) {
  const struct {
    const char* what;
    std::vector<std::string> names;
    std::string refusal;
  } cases[] = {
      {"a file, then a folder", {"world/level.dat", "world/data/thing", "world/data/thing/inner.dat"},
       std::string(backup::kInvalidFilePath)},
      {"a folder, then a file", {"world/level.dat", "world/data/thing/inner.dat", "world/data/thing"},
       "i/o error: " + backup::os_error_text(EISDIR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir server;
    write_file(server / "world/level.dat", "current");
    write_file(server / "source", "bytes");
    std::vector<backup::ZipSource> sources;
    for (const auto& name : c.names) sources.push_back(backup::ZipSource{name, server / "source"});
    ASSERT_TRUE(backup::write_zip(server / "upload.zip", sources, backup::ZipWriteOptions{}));
    fs::create_directories(server / "backups");
    fs::copy_file(server / "upload.zip", server / "backups/base-20240101-000000.zip");
    const auto before = backup::testing::server_state(server.path());
    backup::testing::TestJournal journal(server.path());

    const auto restored = backup::restore_backup_now(backup::BackupTarget{server.path(), BackupEdition::java, true, 10},
                                                     std::nullopt, journal);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().message, c.refusal);
    const auto imported = import_world_archive(server.path(), BackupEdition::java, server / "upload.zip", journal);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().message, c.refusal);
    EXPECT_EQ(backup::testing::server_state(server.path()), before);
  }
}

TEST(WorldImportLimits, TheExpandedLimitComesFromTheEnvironment) {
  const struct {
    const char* value;
    std::uint64_t limit;
  } cases[] = {{nullptr, std::uint64_t{16} << 30}, {"1000", 1000}, {"12x", std::uint64_t{16} << 30},
               {"0", std::uint64_t{16} << 30}};
  for (const auto& c : cases) {
    if (c.value != nullptr) ::setenv("HOLLOWQUILL_WORLD_EXPANDED_LIMIT", c.value, 1);
    EXPECT_EQ(WorldImportLimits::from_environment().expanded, c.limit) << (c.value ? c.value : "unset");
    ::unsetenv("HOLLOWQUILL_WORLD_EXPANDED_LIMIT");
  }
}

// On a file system of 64 MiB (a tmpfs in a mount namespace of a child
// process), an import that would leave less than 5 % of it free stops before
// it would.
TEST(WorldArchive, AnImportNeverFillsTheDisk) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  TempDir dir;
  fs::create_directory(dir / "mount");
  const fs::path source = zeros(dir / "source", off_t{100} << 20);
  write_file(dir / "level", "level");
  ASSERT_TRUE(backup::write_zip(dir / "upload.zip",
                                {backup::ZipSource{"world/level.dat", dir / "level"},
                                 backup::ZipSource{"world/region/r.0.0.mca", source}},
                                backup::ZipWriteOptions{}));
  const fs::path mount = dir / "mount";
  const auto ran = hq::test::on_small_disk(mount, "size=64m", [&] {
    const fs::path server = mount / "server";
    write_file(server / "world/level.dat", "current");
    fs::copy_file(dir / "upload.zip", server / ".hollowquill~world-upload~test.zip");
    const auto before = backup::testing::server_state(server);
    backup::testing::TestJournal journal(server);
    const auto imported =
        import_world_archive(server, BackupEdition::java, server / ".hollowquill~world-upload~test.zip", journal);
    EXPECT_FALSE(imported);
    if (!imported) {
      EXPECT_EQ(imported.error().message, "not enough free disk space to import this world");
    }
    EXPECT_EQ(backup::testing::server_state(server), before);
    EXPECT_EQ(leftovers(server), std::vector<std::string>{".hollowquill~world-upload~test.zip"});

    // An upload that would cross the floor is refused before it is written.
    EXPECT_FALSE(check_room_for_upload(server, 100u << 20));
    EXPECT_TRUE(check_room_for_upload(server, 1u << 20));
  });
  if (ran == hq::test::SmallDiskRun::unavailable) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(ran, hq::test::SmallDiskRun::passed);
}

}  // namespace
}  // namespace hq::server::files
