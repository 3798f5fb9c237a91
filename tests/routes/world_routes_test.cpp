// World export, import and deletion through the real routes, checked with
// Debian's unzip and byte for byte.

#include "routes/file_routes_fixture.hpp"
#include "server/backup/backup_create.hpp"
#include "server/backup/zip_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <random>

namespace hq::web::testing {
namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

class WorldRoutes : public FileRoutes {
 protected:
  void SetUp() override {
    FileRoutes::SetUp();
    write_bytes(server_.dir / "world/level.dat", random_bytes(4096, 1));
    write_bytes(server_.dir / "world/region/r.0.0.mca", std::string(200 * 1024, 'r'));
    write_bytes(server_.dir / "world_nether/DIM-1/region/r.0.0.mca", "nether");
    write_bytes(server_.dir / "world/zz-last.dat", random_bytes(96 * 1024, 2));  // the archive's last entry
    write_bytes(server_.dir / "ops.json", R"([{"name":"Steve"}])");
    world_ = world_files();
  }

  std::map<std::string, std::string> world_files() {
    auto files = snapshot(server_.dir / "world");
    for (const auto& [name, bytes] : snapshot(server_.dir / "world_nether")) files["nether/" + name] = bytes;
    files["ops.json"] = read_bytes(server_.dir / "ops.json");
    return files;
  }

  std::string export_world() {
    const Reply reply = call("GET", base_ + "/world/download");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/zip");
    return reply.body;
  }

  Reply import(const std::string& archive) { return post_form(base_ + "/world/upload", {{"world.zip", archive}}); }

  // Uploads `archive` as the world of `server`: refused with 400 and
  // `refusal`, the server folder as it was; or, with no refusal, 204 and the
  // files below its `folder` as `expected`.
  void expect_import(const server::ServerInstance& server, const std::string& archive, const std::string& folder,
                     const Files& expected, const std::string& refusal) {
    const auto before = snapshot(server.dir);
    const Reply reply = post_form("/" + server.id.to_string() + "/world/upload", {{"world.zip", archive}});
    if (!refusal.empty()) {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, refusal);
      EXPECT_EQ(snapshot(server.dir), before) << "the server folder unchanged";
      return;
    }
    EXPECT_EQ(reply.status, 204) << reply.body;
    auto files = snapshot(server.dir / folder);
    std::erase_if(files, [](const auto& entry) { return entry.first.ends_with("/"); });  // folders
    EXPECT_EQ(files, expected);
  }

  bool leftovers() {
    for (const auto& entry : fs::directory_iterator(server_.dir)) {
      if (entry.path().filename().string().starts_with(".world-")) return true;
    }
    return false;
  }

  std::map<std::string, std::string> world_;
};

TEST_F(WorldRoutes, ExportThenImportRestoresTheWorldByteForByte) {
  const std::string archive = export_world();
  const fs::path saved = temp_.path() / "export.zip";
  write_bytes(saved, archive);
  EXPECT_EQ(std::system(("unzip -tq '" + saved.string() + "' > /dev/null").c_str()), 0);
  EXPECT_EQ(call("GET", base_ + "/world/download").header("content-disposition"),
            "attachment; filename=\"Stand-in-world.zip\"");

  write_bytes(server_.dir / "world/level.dat", "changed");
  write_bytes(server_.dir / "world/junk.dat", "junk");
  fs::remove_all(server_.dir / "world_nether");
  write_bytes(server_.dir / "ops.json", "[]");
  const Reply imported = import(archive);
  EXPECT_EQ(imported.status, 204) << imported.body;
  EXPECT_EQ(world_files(), world_);
  EXPECT_TRUE(fs::exists(server_.dir / "server.jar"));
  EXPECT_FALSE(leftovers());
}

TEST_F(WorldRoutes, AFailedOrForeignImportLeavesTheWorldAsItWas) {
  std::string corrupt = export_world();
  const std::size_t end = corrupt.rfind(std::string_view("PK\x05\x06", 4));
  ASSERT_NE(end, std::string::npos);
  const std::size_t directory = le32(corrupt, end + 16);
  for (std::size_t at = directory - 2000; at < directory - 1000; ++at) corrupt[at] = static_cast<char>(~corrupt[at]);

  fs::create_directories(temp_.path() / "foreign/world");
  write_bytes(temp_.path() / "foreign/world/level.dat", "evil level");
  write_bytes(temp_.path() / "foreign/server.jar", "evil jar");
  const fs::path foreign_zip = temp_.path() / "foreign.zip";
  ASSERT_EQ(std::system(("cd '" + (temp_.path() / "foreign").string() + "' && zip -qr '" + foreign_zip.string() +
                         "' world server.jar").c_str()),
            0);
  const std::string jar_before = read_bytes(server_.dir / "server.jar");

  struct Case {
    const char* what;
    std::string archive;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"a corrupt entry near the end", corrupt, ""},
      {"a server.jar entry", read_bytes(foreign_zip),
       "the archive holds server.jar, which is not part of a world (only world folders and player lists are "
       "imported)"},
      {"an empty part", "", "invalid Zip archive: Invalid zip header"},
      {"not an archive", std::string(100, 'x'), "invalid Zip archive: Could not find central directory end"},
  };
  for (const auto& c : cases) {
    const Reply reply = import(c.archive);
    EXPECT_EQ(reply.status, 400) << c.what;
    if (!c.answer.empty()) {
      EXPECT_EQ(reply.body, c.answer) << c.what;
    }
    EXPECT_TRUE(reply.body.starts_with("invalid Zip archive: ") || !c.answer.empty()) << c.what << ": " << reply.body;
    EXPECT_EQ(world_files(), world_) << c.what;
    EXPECT_EQ(read_bytes(server_.dir / "server.jar"), jar_before) << c.what;
    EXPECT_FALSE(leftovers()) << c.what;
  }
  EXPECT_EQ(post_form(base_ + "/world/upload", {}).body, "no file uploaded");
  EXPECT_EQ(post_form("/" + server::ServerId::random().to_string() + "/world/upload", {{"w", "x"}}).body,
            "no such server");
  EXPECT_EQ(call("GET", "/" + server::ServerId::random().to_string() + "/world/download").status, 404);
}

// `files` with `folder` in front of each name.
Files under(const std::string& folder, const Files& files) {
  Files placed;
  for (const auto& [name, bytes] : files) placed[folder + name] = bytes;
  return placed;
}

// The archive `zip -r` makes of `files` (folders get entries of their own, as
// in every zip tool), named from the top of the folder that holds them.
std::string zipped(const fs::path& scratch, const std::map<std::string, std::string>& files) {
  fs::remove_all(scratch);
  for (const auto& [name, bytes] : files) write_bytes(scratch / "in" / name, bytes);
  const fs::path archive = scratch / "out.zip";
  EXPECT_EQ(std::system(("cd '" + (scratch / "in").string() + "' && zip -qr '" + archive.string() + "' .").c_str()),
            0);
  return read_bytes(archive);
}

// What a user zips, following the create dialog's note or as Download World
// makes it, lands as the server's world; anything else is refused with the
// world as it was.
TEST_F(WorldRoutes, EachWayOfZippingAWorldLandsAsTheWorld) {
  const std::string level = random_bytes(4096, 3);
  const std::string region = random_bytes(70 * 1024, 4);
  const std::map<std::string, std::string> as_world = {{"level.dat", level}, {"region/r.0.0.mca", region}};
  const std::string ops = R"([{"name":"Alex"}])";
  constexpr std::string_view kNoWorld =
      "the archive holds no world: it needs level.dat at its top, in one folder, or in world/ as Download World "
      "makes it";

  // A name with a NUL in it, in both of the entry's headers.
  const fs::path scratch = temp_.path() / "scratch";
  write_bytes(scratch / "source", "planted");
  ASSERT_TRUE(server::backup::write_zip(scratch / "nul.zip",
                                        {{"world/level.dat", scratch / "source"}, {"world/a_b", scratch / "source"}},
                                        server::backup::ZipWriteOptions{}));
  std::string with_nul = read_bytes(scratch / "nul.zip");
  for (auto at = with_nul.find("world/a_b"); at != std::string::npos; at = with_nul.find("world/a_b", at + 1)) {
    with_nul[at + 7] = '\0';
  }

  struct Case {
    const char* what;
    std::string archive;
    std::map<std::string, std::string> world;  // what "world" holds afterwards; empty: refused
    std::map<std::string, std::string> top{};  // player files at the top afterwards
    std::string refusal{};
  };
  const std::vector<Case> cases = {
      {"as Download World makes it",
       zipped(scratch, {{"world/level.dat", level}, {"world/region/r.0.0.mca", region}, {"ops.json", ops}}), as_world,
       {{"ops.json", ops}}},
      {"level.dat and ops.json only, which stay at the top",
       zipped(scratch, {{"level.dat", level}, {"ops.json", ops}}), {}, {{"level.dat", level}, {"ops.json", ops}}},
      {"the world's own folder",
       zipped(scratch, {{"New World/level.dat", level}, {"New World/region/r.0.0.mca", region}}), as_world},
      {"the world folder's contents", zipped(scratch, {{"level.dat", level}, {"region/r.0.0.mca", region}}), as_world},
      {"the world's own folder zipped by the Finder",
       zipped(scratch, {{"New World/level.dat", level}, {"New World/region/r.0.0.mca", region},
                        {"New World/.DS_Store", "finder"}, {"New World/region/.DS_Store", "finder"},
                        {"__MACOSX/New World/._level.dat", "finder"}, {"__MACOSX/._New World", "finder"}}),
       as_world},
      {"the world folder's contents zipped by the Finder",
       zipped(scratch, {{"level.dat", level}, {"region/r.0.0.mca", region}, {".DS_Store", "finder"},
                        {"__MACOSX/._level.dat", "finder"}}),
       as_world},
      {"two folders that each hold level.dat",
       zipped(scratch, {{"One/level.dat", level}, {"Two/level.dat", level}, {"Two/region/r.0.0.mca", region}}),
       {}, {}, std::string(kNoWorld)},
      {"a folder without level.dat", zipped(scratch, {{"New World/region/r.0.0.mca", region}}), {}, {},
       std::string(kNoWorld)},
      {"a name holding a NUL", with_nul, {}, {}, "invalid Zip archive: Invalid file path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = snapshot(server_.dir);
    const Reply reply = import(c.archive);
    if (!c.refusal.empty()) {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, c.refusal);
      EXPECT_EQ(snapshot(server_.dir), before) << "the previous world intact";
      continue;
    }
    EXPECT_EQ(reply.status, 204) << reply.body;
    auto world = snapshot(server_.dir / "world");
    std::erase_if(world, [](const auto& entry) { return entry.first.ends_with("/"); });  // folders
    std::vector<std::string> names;
    for (const auto& [name, bytes] : world) names.push_back(name);
    EXPECT_TRUE(world == c.world) << "world holds " << ::testing::PrintToString(names);
    for (const auto& [name, bytes] : c.top) EXPECT_EQ(read_bytes(server_.dir / name), bytes) << name;
    for (const char* never : {"New World", "__MACOSX", ".DS_Store", "region", "world_nether"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(server_.dir / never))) << never;
    }
    EXPECT_FALSE(leftovers());
    // The next case starts from the world of the first.
    fs::remove(server_.dir / "level.dat");
    write_bytes(server_.dir / "world/level.dat", random_bytes(4096, 1));
    write_bytes(server_.dir / "world_nether/DIM-1/region/r.0.0.mca", "nether");
  }
}

// A Bedrock server takes its world as Bedrock exports it (a .mcworld: the
// world folder's contents zipped), as the world's folder zipped, or as
// Download World makes it; the first two land in the folder of the level-name
// its server.properties sets, byte for byte, and the file is left as it is;
// the other worlds of worlds/ stay. An archive that holds no Bedrock world,
// or a level-name that is no folder name, leaves the server folder as it was.
TEST_F(WorldRoutes, ABedrockWorldLandsAsBedrockPacksIt) {
  const Files world = {{"level.dat", random_bytes(2048, 6)},
                       {"level.dat_old", random_bytes(2048, 7)},
                       {"levelname.txt", "My World"},
                       {"world_icon.jpeg", random_bytes(900, 8)},
                       {"db/CURRENT", "MANIFEST-000005\n"},
                       {"db/MANIFEST-000005", random_bytes(300, 9)},
                       {"db/000006.ldb", random_bytes(40 * 1024, 10)},
                       {"db/000007.log", random_bytes(5000, 11)}};
  const fs::path scratch = temp_.path() / "scratch";
  const std::string mcworld = zipped(scratch, world);
  const std::string folder_zip = zipped(scratch, under("My World/", world));

  // Download World of another Bedrock server.
  const auto other = add_server(server::Edition::bedrock);
  for (const auto& [name, bytes] : under("worlds/Other World/", world)) write_bytes(other.dir / name, bytes);
  const Reply download = call("GET", "/" + other.id.to_string() + "/world/download");
  ASSERT_EQ(download.status, 200) << download.body;

  const std::string no_world =
      "the archive holds no world: it needs level.dat and db/ at its top or in one folder (a .mcworld), or in "
      "worlds/<name>/ as Download World makes it";
  const Files current = under("worlds/Bedrock level/", {{"level.dat", "current"}, {"db/CURRENT", "current db"}});
  // What worlds/ holds once `imported` is beside the server's own world.
  const auto beside_current = [&](Files imported) {
    imported.insert({{"Bedrock level/level.dat", "current"}, {"Bedrock level/db/CURRENT", "current db"}});
    return imported;
  };
  const struct {
    const char* what;
    std::string properties;
    std::string archive;
    Files worlds;  // what worlds/ holds afterwards; empty: refused with `refusal`
    std::string refusal{};
  } cases[] = {
      {"a .mcworld, level-name with spaces", "server-port=0\r\nlevel-name=My Old World\r\nlevel-name=My World\r\n",
       mcworld, beside_current(under("My World/", world))},
      {"a zipped world folder, no level-name", "server-port=0\n", folder_zip, under("Bedrock level/", world)},
      {"a .mcworld, an empty level-name", "level-name=\nserver-port=0\n", mcworld, under("Bedrock level/", world)},
      {"Download World's layout", "level-name=My World\n", download.body,
       beside_current(under("Other World/", world))},
      {"level.dat without db/", "level-name=My World\n",
       zipped(scratch, {{"level.dat", world.at("level.dat")}, {"levelname.txt", "My World"}}), {}, no_world},
      {"a level-name that climbs", "level-name=../x\n", mcworld, {},
       "the server's level-name \"../x\" is not a folder name, so the world cannot be imported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bedrock = add_server(server::Edition::bedrock, c.properties);
    for (const auto& [name, bytes] : current) write_bytes(bedrock.dir / name, bytes);
    expect_import(bedrock, c.archive, "worlds", c.worlds, c.refusal);
    EXPECT_EQ(properties(bedrock), c.properties) << "server.properties as it was";
  }
}

// A Java server, with Geyser or without, cannot play a Bedrock world: a
// .mcworld, or a Bedrock world's folder zipped (as zip -r and the Finder
// make them), is refused before anything is written, and the world stays
// byte for byte. A Java world that holds a folder named db elsewhere, or
// beside a level.dat of its own that has none, imports as it always did.
TEST_F(WorldRoutes, AJavaServerRefusesABedrockWorld) {
  const Files bedrock = {{"level.dat", random_bytes(2048, 12)},
                         {"levelname.txt", "My World"},
                         {"db/CURRENT", "MANIFEST-000005\n"},
                         {"db/000006.ldb", random_bytes(4096, 13)}};
  const fs::path scratch = temp_.path() / "scratch";
  const std::string refusal =
      "the archive holds a Bedrock world (level.dat with db/ beside it), which a Java server cannot play";
  Files finder = under("My World/", bedrock);
  finder.insert({{"My World/.DS_Store", "finder"}, {"__MACOSX/My World/._level.dat", "finder"}});
  const Files java_with_db = {{"level.dat", "java level"},
                              {"region/r.0.0.mca", "region"},
                              {"data/db/cache.bin", "a mod's cache"}};
  const struct {
    const char* what;
    std::string archive;
    Files world;  // what world/ holds afterwards; empty: refused
  } cases[] = {
      {"a .mcworld", zipped(scratch, bedrock), {}},
      {"a Bedrock world's folder zipped", zipped(scratch, under("My World/", bedrock)), {}},
      {"a Bedrock world's folder zipped by the Finder", zipped(scratch, finder), {}},
      {"a Java world with a folder named db below it", zipped(scratch, java_with_db), java_with_db},
      {"a level.dat without db/ beside it too",
       zipped(scratch, {{"level.dat", "java level"}, {"db/x", "x"}, {"old/level.dat", "old"}}),
       {{"level.dat", "java level"}, {"db/x", "x"}, {"old/level.dat", "old"}}},
  };
  for (const auto edition : {server::Edition::java, server::Edition::javageyser}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (edition == server::Edition::java ? " (java)" : " (javageyser)"));
      const auto java = add_server(edition);
      write_bytes(java.dir / "world/level.dat", random_bytes(1024, 14));
      write_bytes(java.dir / "world/region/r.0.0.mca", random_bytes(8192, 15));
      expect_import(java, c.archive, "world", c.world, c.world.empty() ? refusal : std::string());
    }
  }
}

// The program's own archives, taken from backups/: a base imports as the
// world it holds; a delta or an emergency archive holds only what changed,
// and its list names the rest, so it is refused and the world stays; a list
// alone holds no world; an earlier version's delta (no list) imports as it
// always did.
TEST_F(WorldRoutes, OnlyTheProgramsOwnBaseImportsAsAWorld) {
  namespace backup = server::backup;
  const fs::path source = temp_.path() / "source";
  const auto write_at = [&](const std::string& name, const std::string& bytes, std::int64_t modified) {
    write_bytes(source / name, bytes);
    const struct timespec times[2] = {{modified, 0}, {modified, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (source / name).c_str(), times, 0), 0);
  };
  const backup::BackupTarget target{source};
  const auto backed_up = [&](bool emergency) {
    const auto made = backup::create_backup_archive_now(target, emergency);
    EXPECT_TRUE(made && made->has_value()) << (made ? "nothing made" : made.error().message);
    return read_bytes((*made)->entry.path);
  };
  const std::map<std::string, std::string> base_world = {
      {"level.dat", "level 1"}, {"region/r.0.0.mca", random_bytes(50 * 1024, 5)}, {"data/raids.dat", "raids"}};
  for (const auto& [name, bytes] : base_world) write_at("world/" + name, bytes, 100);
  write_at("ops.json", R"([{"name":"Alex"}])", 100);
  const std::string base = backed_up(false);
  write_at("world/level.dat", "level 2", 200);
  const std::string delta = backed_up(false);
  write_at("world/data/raids.dat", "raids 2", 300);
  const std::string emergency = backed_up(true);
  const std::string list_only = backed_up(true);  // a crash that changed nothing
  // What the delta holds, without its list, as earlier versions wrote it.
  ASSERT_TRUE(backup::write_zip(source / "earlier-delta.zip", source, {"world/level.dat"}, backup::ZipWriteOptions{}));
  const std::string earlier_delta = read_bytes(source / "earlier-delta.zip");

  const std::string partial =
      "the archive is a delta or emergency backup of Hollowquill, which holds only what changed since the backup "
      "before it, so it cannot be imported as a world: import a base backup or a world download instead";
  const std::string no_world =
      "the archive holds no world: it needs level.dat at its top, in one folder, or in world/ as Download World "
      "makes it";
  const struct {
    const char* what;
    std::string archive;
    std::map<std::string, std::string> world;  // what "world" holds afterwards; empty: refused
    std::string refusal{};
  } cases[] = {
      {"a delta", delta, {}, partial},
      {"an emergency archive", emergency, {}, partial},
      {"the list of a crash that changed nothing", list_only, {}, no_world},
      {"the base", base, base_world},
      {"an earlier version's delta", earlier_delta, {{"level.dat", "level 2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = snapshot(server_.dir);
    const Reply reply = import(c.archive);
    if (!c.refusal.empty()) {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, c.refusal);
      EXPECT_EQ(snapshot(server_.dir), before) << "the world unchanged";
      continue;
    }
    EXPECT_EQ(reply.status, 204) << reply.body;
    auto world = snapshot(server_.dir / "world");
    std::erase_if(world, [](const auto& entry) { return entry.first.ends_with("/"); });  // folders
    EXPECT_EQ(world, c.world);
    EXPECT_FALSE(leftovers());
  }
}

TEST_F(WorldRoutes, ARunningServerKeepsItsWorld) {
  auto console = start(server_);
  const std::string archive = export_world();  // asks the server to save first
  const auto lines = answered(server_, console);
  auto said = [&lines](std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [text](const std::string& line) { return line.ends_with(text); });
  };
  EXPECT_TRUE(said("Automatic saving is now disabled") && said("Saved the game") &&
              said("Automatic saving is now enabled"))
      << ::testing::PrintToString(lines);

  const Reply imported = import(archive);
  EXPECT_EQ(imported.status, 400);
  EXPECT_EQ(imported.body, "stop the server before importing a world");
  const Reply deleted = call("DELETE", base_ + "/world");
  EXPECT_EQ(deleted.status, 400);
  EXPECT_EQ(deleted.body, "stop the server before deleting its world");
  EXPECT_EQ(world_files(), world_);
}

TEST_F(WorldRoutes, DeletionRemovesOnlyTheWorldFolders) {
  fs::create_directory_symlink(sentinel_, server_.dir / "world/escape");
  EXPECT_EQ(call("DELETE", base_ + "/world").status, 204);
  EXPECT_FALSE(fs::exists(server_.dir / "world"));
  EXPECT_FALSE(fs::exists(server_.dir / "world_nether"));
  EXPECT_TRUE(fs::exists(server_.dir / "ops.json"));
  EXPECT_EQ(read_bytes(sentinel_ / "keep.txt"), "keep");
  EXPECT_EQ(call("DELETE", base_ + "/world").status, 204);
  EXPECT_EQ(call("DELETE", "/" + server::ServerId::random().to_string() + "/world").body, "no such server");
}

}  // namespace
}  // namespace hq::web::testing
