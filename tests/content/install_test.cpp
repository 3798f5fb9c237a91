// Installs of a chosen version with its required dependencies, and what an
// install refuses to write.

#include "content/content_fixture.hpp"

#include "server/mod_resolver/content_folders.hpp"
#include "support/hostile_files.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <map>

namespace hq::content_test {
namespace {

namespace json = boost::json;

// Returns the installed_files array of a success body in its given order; a body without that
// array throws, which fails the test.
std::vector<std::string> installed_files(const std::string& body) {
  std::vector<std::string> names;
  const json::value parsed = json::parse(body);
  for (const auto& name : parsed.at("installed_files").as_array()) names.emplace_back(name.as_string());
  return names;
}

// Built by concatenation, so type and version must need no JSON escaping.
std::string install_body(const std::string& type, const std::string& version) {
  return R"({"project_type":")" + type + R"(","version_id":")" + version + R"("})";
}

class ContentInstall : public ContentTest {
 protected:
  // Fills a catalogue where Chunky (dPliWter) has each kind of dependency: a library by version
  // whose own dependency points back to Chunky, Fabric API by project with two versions to choose
  // from, one optional and one incompatible.
  void SetUp() override {
    ContentTest::SetUp();
    // Chunky requires Fabric API (by project) and a library (by version); the
    // library requires Chunky back; the others are optional or incompatible.
    for (const char* id : {"fALzjamp", "P7dR8mSH", "LibLib01", "Optional", "Clashing"}) {
      // Id, slug and title are all the id; the other project fields keep their defaults.
      fake_.add_project({id, id, id});
    }
    // Added before fapi0907, so the project version list gives 0.90.7 first and a dependency by
    // project gets fabric-api-0.90.7.jar.
    fake_.add_version({"fapiOld1", "P7dR8mSH", "0.90.0", {{"fabric-api-0.90.0.jar", mod_jar("fabric-api", "0.90.0")}}});
    fake_.add_version({"fapi0907", "P7dR8mSH", "0.90.7", {{"fabric-api-0.90.7.jar", mod_jar("fabric-api", "0.90.7")}}});
    // The library needs Chunky's own version back, which closes the cycle.
    fake_.add_version({"libv0001", "LibLib01", "1.0", {{"lib-1.0.jar", mod_jar("lib", "1.0")}},
                       {{"fALzjamp", "dPliWter", "required"}}});
    fake_.add_version({"optv0001", "Optional", "1.0", {{"optional-1.0.jar", mod_jar("optional", "1.0")}}});
    fake_.add_version({"clsv0001", "Clashing", "1.0", {{"clashing-1.0.jar", mod_jar("clashing", "1.0")}}});
    // Dependencies are listed library first, yet the expected install order puts Fabric API before
    // the library.
    fake_.add_version({"dPliWter", "fALzjamp", "1.4.16",
                       {{"Chunky-1.4.16.jar", chunky_}},
                       {{"LibLib01", "libv0001", "required"},
                        {"P7dR8mSH", std::nullopt, "required"},
                        {"Optional", "optv0001", "optional"},
                        {"Clashing", "clsv0001", "incompatible"}}});
  }
  // Initialised as the object is built, before SetUp runs, so SetUp can already use it.
  const std::string chunky_ = mod_jar("chunky", "1.4.16");
};

TEST_F(ContentInstall, InstallsRequiredDependenciesOnceAndEndsACycle) {
  const auto server = add_server(server::Loader::fabric);
  const auto reply = call("POST", server, "/modrinth/install", install_body("mod", "dPliWter"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The requested file first, then the last-listed required dependency first.
  EXPECT_EQ(installed_files(reply.body),
            (std::vector<std::string>{"Chunky-1.4.16.jar", "fabric-api-0.90.7.jar", "lib-1.0.jar"}));
  EXPECT_EQ(names_in(server.dir / "mods"),
            (std::vector<std::string>{"Chunky-1.4.16.jar", "fabric-api-0.90.7.jar", "lib-1.0.jar"}));
  EXPECT_EQ(read(server.dir / "mods/Chunky-1.4.16.jar"), chunky_);
  // The cycle back to Chunky ends at the version already taken.
  EXPECT_EQ(fake_.count("GET", "/v2/version/dPliWter"), 1U);
  // Neither the optional nor the incompatible dependency is even looked up.
  EXPECT_EQ(fake_.count("GET", "/v2/version/optv0001") + fake_.count("GET", "/v2/version/clsv0001"), 0U);
  const auto project_query = fake_.requests();
  for (const auto& request : project_query) {
    if (request.path == "/v2/project/P7dR8mSH/version") {
      // The fake never reads these filters, so they are checked here: loader and game version
      // travel as percent-encoded JSON arrays, the form query_array decodes.
      EXPECT_EQ(request.query, "loaders=%5B%22fabric%22%5D&game_versions=%5B%221.21.1%22%5D");
    }
  }
  // The server is not running: the next start loads the new mods anyway.
  EXPECT_FALSE(run(manager_->get(server.id))->restart_recommended);
}

TEST_F(ContentInstall, RestartAdviceOnlyForARunningServer) {
  struct Case {
    server::ServerStatus status;
    bool advised;
  };
  // Each case makes a new server, sets its status through upsert, then installs optv0001, which
  // has no dependencies; only the online server should carry restart advice and its reason.
  for (const Case& c : {Case{server::ServerStatus::offline, false}, Case{server::ServerStatus::online, true},
                        Case{server::ServerStatus::errored, false}}) {
    auto server = add_server(server::Loader::fabric);
    server.status = c.status;
    run(manager_->upsert(server));
    const auto reply = call("POST", server, "/modrinth/install", install_body("mod", "optv0001"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto record = run(manager_->get(server.id));
    EXPECT_EQ(record->restart_recommended, c.advised) << static_cast<int>(c.status);
    if (c.advised) {
      EXPECT_EQ(record->restart_reason, "A new mod/plugin was installed.");
    }
  }
}

TEST_F(ContentInstall, PresentFilesCountAsInstalledAndTypesChooseTheFolder) {
  const auto server = add_server(server::Loader::fabric);
  // The requested file is already present with the catalogue's bytes, so the install should report
  // it, download nothing and write none of its dependencies.
  put(server, "mods/Chunky-1.4.16.jar", chunky_);
  const auto present = call("POST", server, "/modrinth/install", install_body("mod", "dPliWter"));
  ASSERT_EQ(present.status, 200) << present.body;
  EXPECT_EQ(installed_files(present.body), std::vector<std::string>{"Chunky-1.4.16.jar"});
  EXPECT_EQ(read(server.dir / "mods/Chunky-1.4.16.jar"), chunky_);
  EXPECT_EQ(fake_.count("GET", "/files/"), 0U);

  struct Case {
    std::string type;
    std::string folder;
  };
  // The type alone picks the folder, with world going to mods; though every one of these servers
  // is online, only a plugin should bring restart advice.
  for (const Case& c : {Case{"plugin", "plugins"}, Case{"shader", "shaderpacks"}, Case{"datapack", "datapacks"},
                        Case{"world", "mods"}, Case{"resourcepack", "resourcepacks"}}) {
    SCOPED_TRACE(c.type);
    auto other = add_server(server::Loader::fabric);
    other.status = server::ServerStatus::online;  // restart advice is for a running server
    run(manager_->upsert(other));
    const auto reply = call("POST", other, "/modrinth/install", install_body(c.type, "optv0001"));
    ASSERT_EQ(reply.status, 200) << reply.body;  // a datapack's failed "reload" is not reported
    EXPECT_TRUE(fs::exists(other.dir / c.folder / "optional-1.0.jar"));
    EXPECT_EQ(run(manager_->get(other.id))->restart_recommended, c.type == "plugin");
  }

  // A modpack is refused with 502 even on a known server.
  const auto modpack = call("POST", server, "/modrinth/install", install_body("modpack", "dPliWter"));
  EXPECT_EQ(modpack.status, 502);
  EXPECT_EQ(modpack.body, "Modpack installation isn't supported yet \xE2\x80\x94 install its individual mods instead");
  // With an unknown server id, the 404 comes before any modpack refusal.
  const auto unknown =
      call("POST", server::ServerId::random().to_string(), "/modrinth/install", install_body("modpack", "x"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "no such server");
}

TEST_F(ContentInstall, AFileOfTheVersionsNameCountsAsInstalledOnlyWhenItIsThatFile) {
  // No digest is listed for this file, so a file of its name in the folder cannot be shown to be
  // the same.
  CatalogueFile undigested{"undigested.jar", "bytes"};
  undigested.unlisted_digests = true;
  // Project NoDigest is never added; looking up this version needs only its version route.
  fake_.add_version({"nodigest", "NoDigest", "1.0", {undigested}});
  struct Case {
    const char* what;
    std::string version;
    std::function<void(const server::ServerInstance&)> prepare;
    int status;
    std::string body;  // the error, or the one installed name
  };
  // Only a regular file holding exactly the version's bytes counts as installed. A different
  // build, a link even to identical bytes and a folder are each refused with 502, as is any file
  // whose version lists no digest.
  const std::vector<Case> cases = {
      {"the version's own bytes", "dPliWter", [&](const auto& s) { put(s, "mods/Chunky-1.4.16.jar", chunky_); }, 200,
       "Chunky-1.4.16.jar"},
      {"another file", "dPliWter", [&](const auto& s) { put(s, "mods/Chunky-1.4.16.jar", mod_jar("chunky", "1.4.15")); },
       502, "a different file named Chunky-1.4.16.jar is already in mods, so it was not installed"},
      {"a link to the version's bytes", "dPliWter",
       [&](const auto& s) {
         put(s, "elsewhere.jar", chunky_);
         fs::create_symlink(s.dir / "elsewhere.jar", s.dir / "mods/Chunky-1.4.16.jar");
       },
       502, "a different file named Chunky-1.4.16.jar is already in mods, so it was not installed"},
      {"a folder", "dPliWter", [&](const auto& s) { fs::create_directories(s.dir / "mods/Chunky-1.4.16.jar"); }, 502,
       "a folder named Chunky-1.4.16.jar is in mods, so the file was not installed"},
      {"a version listing no digest", "nodigest", [&](const auto& s) { put(s, "mods/undigested.jar", "bytes"); }, 502,
       "Modrinth lists no digest for undigested.jar, so its download cannot be checked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto server = add_server(server::Loader::fabric);
    // Every case, even the folder one, starts from an existing mods folder that `before` can list.
    fs::create_directories(server.dir / "mods");
    c.prepare(server);
    const auto before = names_in(server.dir / "mods");
    // Cleared so the request counts below cover this case only.
    fake_.clear_requests();
    const auto reply = call("POST", server, "/modrinth/install", install_body("mod", c.version));
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(installed_files(reply.body), std::vector<std::string>{c.body});
    } else {
      EXPECT_EQ(reply.body, c.body);
    }
    // Nothing downloaded, nothing written, the dependencies not followed.
    EXPECT_EQ(fake_.count("GET", "/files/"), 0U);
    EXPECT_EQ(fake_.count("GET", "/v2/version/libv0001"), 0U);
    EXPECT_EQ(names_in(server.dir / "mods"), before);
  }
  const auto server = add_server(server::Loader::fabric);
  // The refused install must leave the user's bytes in place, not replace them.
  put(server, "mods/Chunky-1.4.16.jar", "the user's own copy");
  ASSERT_EQ(call("POST", server, "/modrinth/install", install_body("mod", "dPliWter")).status, 502);
  EXPECT_EQ(read(server.dir / "mods/Chunky-1.4.16.jar"), "the user's own copy");
}

// What a folder holds: each name with its bytes, a folder as "<folder>".
std::map<std::string, std::string> held(const fs::path& folder) {
  // A folder that cannot be opened gives an empty map: the error code ends the loop instead of
  // throwing.
  std::map<std::string, std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    std::ifstream in(it->path(), std::ios::binary);
    // Folders are marked rather than read, so a folder and a file of one name compare as different
    // values.
    found[name] = it->is_directory() ? "<folder>" : std::string(std::istreambuf_iterator<char>(in), {});
  }
  return found;
}

TEST_F(ContentInstall, WhatTheFolderHoldsOfARequiredProjectIsListedAndKept) {
  // Used for the folder's old copy; a digest look-up of these bytes finds quill010.
  const std::string quill_old = mod_jar("quillpath", "0.1.0");
  fake_.add_project({"QuillPth", "quillpath", "Quillpath"});
  fake_.add_version({"quill010", "QuillPth", "0.1.0", {{"quillpath-0.1.0.jar", quill_old}}});
  fake_.add_version({"quill020", "QuillPth", "0.2.0", {{"quillpath-0.2.0.jar", mod_jar("quillpath", "0.2.0")}}});
  // Quillib1 and Quillib2 are never added as projects; they are reached only through versions.
  fake_.add_version({"qlib0001", "Quillib1", "1.0", {{"quillib-1.0.jar", mod_jar("quillib", "1.0")}}});
  CatalogueFile undigested{"quillib-nd.jar", mod_jar("quillib", "nd")};
  undigested.unlisted_digests = true;
  fake_.add_version({"qlibNoDg", "Quillib2", "1.0", {undigested}});
  // needsQpP requires QuillPth by project, needsQpV by version, and needsLib and needsNoD give
  // only a version id with no project.
  fake_.add_version({"needsQpP", "NeedsQp1", "1.0", {{"needs-project.jar", mod_jar("needs-project", "1.0")}},
                     {{"QuillPth", std::nullopt, "required"}}});
  fake_.add_version({"needsQpV", "NeedsQp2", "1.0", {{"needs-version.jar", mod_jar("needs-version", "1.0")}},
                     {{"QuillPth", "quill020", "required"}}});
  fake_.add_version({"needsLib", "NeedsLib", "1.0", {{"needs-lib.jar", mod_jar("needs-lib", "1.0")}},
                     {{std::nullopt, "qlib0001", "required"}}});
  fake_.add_version({"needsNoD", "NeedsNoD", "1.0", {{"needs-nodigest.jar", mod_jar("needs-nodigest", "1.0")}},
                     {{std::nullopt, "qlibNoDg", "required"}}});

  // The inner lambda copies folder, because the outer call's argument is gone by the time a case
  // runs; quill_old is taken by reference and outlives the loop.
  const auto old_quillpath = [&](const std::string& folder) {
    return [&, folder](const server::ServerInstance& s) { put(s, folder + "/quillpath-0.1.0.jar", quill_old); };
  };
  struct Case {
    const char* what;
    std::function<void(const server::ServerInstance&)> prepare;
    std::string type;
    std::string version;
    int status;
    std::vector<std::string> installed;  // on 200; else the error is `error`
    std::vector<std::string> written;    // the names added to the folder
    std::string error{};
    bool hash_lookup_fails = false;
    // Left empty, downloads defaults to one per written name.
    std::optional<std::size_t> downloads{};  // when not one for each name written
  };
  // A file already in the folder for a required project is listed and nothing of that project is
  // written; a disabled copy, a link, or a pack compared by name does not count, so 0.2.0 is
  // written. A dependency's name in the folder counts whatever it holds, while the requested
  // version's own name holding other bytes is refused.
  const std::vector<Case> cases = {
      {"an older file of a project required by project", old_quillpath("mods"), "mod", "needsQpP", 200,
       {"needs-project.jar", "quillpath-0.1.0.jar"}, {"needs-project.jar"}},
      {"an older file of a project required by version", old_quillpath("mods"), "mod", "needsQpV", 200,
       {"needs-version.jar", "quillpath-0.1.0.jar"}, {"needs-version.jar"}},
      {"an older plugin of a required project", old_quillpath("plugins"), "plugin", "needsQpP", 200,
       {"needs-project.jar", "quillpath-0.1.0.jar"}, {"needs-project.jar"}},
      {"another version of the requested project goes in beside it", old_quillpath("mods"), "mod", "quill020", 200,
       {"quillpath-0.2.0.jar"}, {"quillpath-0.2.0.jar"}},
      {"a disabled older file is not installed",
       [&](const auto& s) { put(s, "mods/quillpath-0.1.0.jar.disabled", quill_old); }, "mod", "needsQpP", 200,
       {"needs-project.jar", "quillpath-0.2.0.jar"}, {"needs-project.jar", "quillpath-0.2.0.jar"}},
      {"a link to an older file is not read",
       [&](const auto& s) {
         put(s, "elsewhere.jar", quill_old);
         // The link's target holds the old bytes, yet the case expects the newest version to be
         // written beside it.
         fs::create_symlink(s.dir / "elsewhere.jar", s.dir / "mods/quillpath-0.1.0.jar");
       },
       "mod", "needsQpP", 200, {"needs-project.jar", "quillpath-0.2.0.jar"}, {"needs-project.jar", "quillpath-0.2.0.jar"}},
      // The newest version is fetched, and then found to be the mod the
      // folder's own jar declares.
      {"the look-up by digests failing", old_quillpath("mods"), "mod", "needsQpP", 200,
       {"needs-project.jar", "quillpath-0.1.0.jar"}, {"needs-project.jar"}, "", true, 2},
      {"packs are compared by name only", old_quillpath("resourcepacks"), "resourcepack", "needsQpP", 200,
       {"needs-project.jar", "quillpath-0.2.0.jar"}, {"needs-project.jar", "quillpath-0.2.0.jar"}},
      {"a dependency's name holding other bytes",
       [&](const auto& s) { put(s, "mods/quillib-1.0.jar", "the user's own build"); }, "mod", "needsLib", 200,
       {"needs-lib.jar", "quillib-1.0.jar"}, {"needs-lib.jar"}},
      {"a dependency's name as a folder",
       [&](const auto& s) { fs::create_directories(s.dir / "mods/quillib-1.0.jar"); }, "mod", "needsLib", 200,
       {"needs-lib.jar", "quillib-1.0.jar"}, {"needs-lib.jar"}},
      {"a dependency listing no digest, its name present",
       [&](const auto& s) { put(s, "mods/quillib-nd.jar", "bytes"); }, "mod", "needsNoD", 200,
       {"needs-nodigest.jar", "quillib-nd.jar"}, {"needs-nodigest.jar"}},
      {"a dependency listing no digest, nothing in place", [](const auto&) {}, "mod", "needsNoD", 502, {},
       {"needs-nodigest.jar"}, "Modrinth lists no digest for quillib-nd.jar, so its download cannot be checked"},
      {"the requested version's own name holding other bytes",
       [&](const auto& s) { put(s, "mods/needs-lib.jar", "the user's own build"); }, "mod", "needsLib", 502, {}, {},
       "a different file named needs-lib.jar is already in mods, so it was not installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto server = add_server(server::Loader::fabric);
    // The folder for the type, so plugin cases work in plugins and resourcepack cases in
    // resourcepacks.
    const fs::path target = server.dir / server::mod_resolver::install_folder(c.type);
    fs::create_directories(target);
    c.prepare(server);
    // Taken after prepare, so it is what the user had before the install.
    const auto before = held(target);
    fake_.clear_requests();
    // Set for this case and reset right after the call, so a failing look-up does not carry into
    // the next case.
    fake_.fail_hash_lookups(c.hash_lookup_fails ? 503 : 0);
    const auto reply = call("POST", server, "/modrinth/install", install_body(c.type, c.version));
    fake_.fail_hash_lookups(0);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (reply.status == 200) {
      EXPECT_EQ(installed_files(reply.body), c.installed);
    } else {
      EXPECT_EQ(reply.body, c.error);
    }
    // What was there stays as it was; only the names written are added.
    auto after = held(target);
    // erase gives 1 only for a name present after the install. With the written names removed, any
    // difference from before is a change to what was there, and a written name that existed before
    // also shows up as one.
    for (const auto& name : c.written) EXPECT_EQ(after.erase(name), 1U) << name;
    EXPECT_EQ(after, before);
    // In the failing look-up case downloads is 2 against one written name: quillpath-0.2.0.jar is
    // fetched and then not written.
    EXPECT_EQ(fake_.count("GET", "/files/"), c.downloads.value_or(c.written.size()));
  }
  // A project the folder holds needs no version list, even when required by
  // project; required by version, its version is fetched to learn its project.
  const auto server = add_server(server::Loader::fabric);
  put(server, "mods/quillpath-0.1.0.jar", quill_old);
  fake_.clear_requests();
  ASSERT_EQ(call("POST", server, "/modrinth/install", install_body("mod", "needsQpP")).status, 200);
  // Required by project and already in the folder, QuillPth needs no version list; one digest
  // look-up identifies the folder's file.
  EXPECT_EQ(fake_.count("GET", "/v2/project/QuillPth/version"), 0U);
  EXPECT_EQ(fake_.count("POST", "/v2/version_files"), 1U);
  fake_.clear_requests();
  // Same server, so needs-project.jar from the call above stays in mods.
  ASSERT_EQ(call("POST", server, "/modrinth/install", install_body("mod", "needsQpV")).status, 200);
  // Required by version, quill020 is fetched once to learn its project, and nothing is written for
  // it because the folder's 0.1.0 provides it.
  EXPECT_EQ(fake_.count("GET", "/v2/version/quill020"), 1U);
  EXPECT_EQ(names_in(server.dir / "mods"),
            (std::vector<std::string>{"needs-project.jar", "needs-version.jar", "quillpath-0.1.0.jar"}));
}

// A jar of the folder that declares a required mod's id provides it, whether
// Modrinth knows the jar or not: the loader refuses two mods of one id, so
// nothing of that id is written beside it, and the jar is listed. Asked for
// by itself, the project goes in all the same.
TEST_F(ContentInstall, ARequiredModThatAJarOfTheFolderDeclaresIsNotWrittenBesideIt) {
  const auto server = add_server(server::Loader::fabric);
  // Declares fabric-api under another file name, with bytes that no catalogue version has.
  put(server, "mods/fabric-api-local.jar", mod_jar("fabric-api", "0.90.7+local"));  // built by hand
  const auto reply = call("POST", server, "/modrinth/install", install_body("mod", "dPliWter"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::vector<std::string> held{"Chunky-1.4.16.jar", "fabric-api-local.jar", "lib-1.0.jar"};
  EXPECT_EQ(installed_files(reply.body), held);
  EXPECT_EQ(names_in(server.dir / "mods"), held);
  // Asked for by its version, Fabric API 0.90.7 is written even though the local jar declares the
  // same id.
  ASSERT_EQ(call("POST", server, "/modrinth/install", install_body("mod", "fapi0907")).status, 200);
  EXPECT_TRUE(fs::exists(server.dir / "mods/fabric-api-0.90.7.jar"));
}

// Identifying what the folder holds reads every jar in it. A huge one holds
// an install up no longer than the start's dependency pass may take; the
// install then goes on as when the look-up fails.
class ContentInstallWithAShortBound : public ContentInstall {
 protected:
  void SetUp() override {
    // Set before the base set-up runs, so the option is in place for whatever it builds from
    // manager_options_.
    manager_options_.dependency_pass_limit = std::chrono::seconds(1);
    ContentInstall::SetUp();
  }
};

TEST_F(ContentInstallWithAShortBound, AHugeJarInTheFolderHoldsTheInstallUpNoLongerThanTheBound) {
  fake_.add_project({"QuillPth", "quillpath", "Quillpath"});
  const std::string quill_old = mod_jar("quillpath", "0.1.0");
  fake_.add_version({"quill010", "QuillPth", "0.1.0", {{"quillpath-0.1.0.jar", quill_old}}});
  fake_.add_version({"quill020", "QuillPth", "0.2.0", {{"quillpath-0.2.0.jar", mod_jar("quillpath", "0.2.0")}}});
  fake_.add_version({"needsQpP", "NeedsQp1", "1.0", {{"needs-project.jar", mod_jar("needs-project", "1.0")}},
                     {{"QuillPth", std::nullopt, "required"}}});
  const auto server = add_server(server::Loader::fabric);
  put(server, "mods/quillpath-0.1.0.jar", quill_old);
  // 64 << 30 bytes is 68,719,476,736, that is 64 GiB, starting with "PK" as a ZIP archive does, so
  // it is taken for a jar to read.
  test::make_sparse(server.dir / "mods/huge.jar", std::uint64_t{64} << 30, "PK");

  // Times the whole call, look-ups and downloads included.
  const auto began = std::chrono::steady_clock::now();
  const auto reply = call("POST", server, "/modrinth/install", install_body("mod", "needsQpP"));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(reply.status, 200) << reply.body;
  // Unidentified, the old file is still the mod its jar declares.
  EXPECT_EQ(installed_files(reply.body), (std::vector<std::string>{"needs-project.jar", "quillpath-0.1.0.jar"}));
  // 15 s leaves room over the 1 s bound for the rest of the install.
  EXPECT_LT(took, std::chrono::seconds(15));  // reading the whole 64 GiB takes far longer
}

TEST_F(ContentInstall, NamesThatDoNotShowAsTheyAreAreRefused) {
  // One server for all cases, so the final count shows that refused names left nothing behind.
  const auto server = add_server(server::Loader::fabric);
  struct Case {
    std::string name;
    std::string body;  // empty: installed
  };
  // Builds the expected refusal; shown is the name as the message escapes it.
  auto refused = [](const std::string& shown, const std::string& fault) {
    return "Modrinth names the file \"" + shown + "\", which " + fault + ", so it is not written";
  };
  const std::string invisible = "holds invisible or direction-changing characters";
  const std::vector<Case> cases = {
      {"bidi\xE2\x80\xAEraj.jar", refused("bidi\\u202Eraj.jar", invisible)},
      {"\xE2\x80\xAA" "lre.jar", refused("\\u202Alre.jar", invisible)},
      {"iso\xE2\x81\xA6" ".jar", refused("iso\\u2066.jar", invisible)},
      {"pdi\xE2\x81\xA9" ".jar", refused("pdi\\u2069.jar", invisible)},
      {"zero\xE2\x80\x8Bwidth.jar", refused("zero\\u200Bwidth.jar", invisible)},
      {"\xEF\xBB\xBF" "bom.jar", refused("\\uFEFFbom.jar", invisible)},
      {".hollowquill~download~0123456789abcdef.part",
       refused(".hollowquill~download~0123456789abcdef.part", "has the form Hollowquill keeps for its own working files")},
      // A name that is not UTF-8 cannot even travel in Modrinth's JSON.
      {"a\xff\xfe" "b.jar", "error decoding response body"},
      // Persian and emoji names need the joiners.
      {"\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE\xD9\x88\xD8\xA7\xD9\x87\xD9\x85.jar", ""},
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x92\xBB.jar", ""},
  };
  // Numbers the cases so that each has its own version id, project and bytes.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "named" + std::to_string(++n);
    // Each case's own bytes, so the read below proves the file came from this install.
    fake_.add_version({id, "Named" + std::to_string(n), "1.0", {{c.name, "bytes " + id}}});
    const auto reply = call("POST", server, "/modrinth/install", install_body("mod", id));
    if (c.body.empty()) {
      EXPECT_EQ(reply.status, 200) << reply.body;
      EXPECT_EQ(read(server.dir / "mods" / c.name), "bytes " + id);
    } else {
      EXPECT_EQ(reply.status, 502);
      EXPECT_EQ(reply.body, c.body);
      EXPECT_FALSE(fs::exists(server.dir / "mods" / c.name));
    }
  }
  // Only the two accepted names end up in mods.
  EXPECT_EQ(names_in(server.dir / "mods").size(), 2U);
}

TEST_F(ContentInstall, AFailedDownloadIsToldByItsFileAndNoAddress) {
  const auto server = add_server(server::Loader::fabric);
  // Replaces the catalogue route for Chunky's file with a 500, so the first download of the
  // install fails.
  fake_.server().route("GET", "/files/Chunky-1.4.16.jar", test::Reply::text(500, "Internal Server Error"));
  // Subscribed before the call, so the failure event is caught.
  auto events = manager_->events().subscribe();
  const auto reply = call("POST", server, "/modrinth/install", install_body("mod", "dPliWter"));
  const std::string sentence =
      "the download of Chunky-1.4.16.jar from Modrinth answered with HTTP status 500 (Internal Server Error)";
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, sentence);
  std::vector<std::string> told;
  // Drains without waiting; the test expects the event to be sent by the time the reply comes.
  for (auto event = events.try_recv(); event; event = events.try_recv()) told.push_back(*event);
  EXPECT_EQ(told, std::vector<std::string>{json::serialize(json::object{
                      {"message", sentence}, {"server_id", server.id.to_string()}, {"type", "content_failed"}})});
  // Chunky's file comes first, so its failure leaves the folder empty, dependencies included.
  EXPECT_TRUE(names_in(server.dir / "mods").empty());
}

TEST_F(ContentInstall, RefusesBytesThatFailTheirDigestAndUnsafeNames) {
  const auto server = add_server(server::Loader::fabric);
  CatalogueFile tampered{"tampered.jar", "served bytes"};
  // Both listed digests describe other bytes, so the download fails both checks.
  tampered.listed_sha1 = FakeModrinth::sha1("other bytes");
  tampered.listed_sha512 = core::sha512_hex("other bytes");
  fake_.add_version({"tamper01", "Tampered", "1.0", {tampered}});
  CatalogueFile half{"half.jar", "served bytes"};
  // Only the SHA-512 is wrong, so checking the SHA-1 alone would let this file through.
  half.listed_sha512 = core::sha512_hex("other bytes");  // the SHA-1 matches, the SHA-512 does not
  fake_.add_version({"tamper02", "Tampered2", "1.0", {half}});
  for (const char* version : {"tamper01", "tamper02"}) {
    const auto reply = call("POST", server, "/modrinth/install", install_body("mod", version));
    EXPECT_EQ(reply.status, 502) << reply.body;
    EXPECT_NE(reply.body.find("does not match its"), std::string::npos) << reply.body;
  }
  // Nothing is left behind, not even a temporary file.
  EXPECT_TRUE(names_in(server.dir / "mods").empty());

  int n = 0;
  // None of these names stays a single plain file name inside mods; each install must be refused.
  for (const char* name : {"../escape.jar", "a/b.jar", "a\\b.jar", "a:b.jar", "..", "."}) {
    SCOPED_TRACE(name);
    const std::string id = "unsafe0" + std::to_string(++n);
    fake_.add_version({id, "Unsafe" + std::to_string(n), "1.0", {{name, "bytes"}}});
    const auto reply = call("POST", server, "/modrinth/install", install_body("mod", id));
    EXPECT_EQ(reply.status, 502) << reply.body;
  }
  EXPECT_TRUE(names_in(server.dir / "mods").empty());
  // Checks that "../escape.jar" did not land in the server folder beside mods.
  EXPECT_FALSE(fs::exists(server.dir / "escape.jar"));

  // Names with control characters are refused with a sentence that shows them escaped.
  struct Named {
    std::string name;
    std::string shown;
  };
  // Each control byte is expected as \x and two hex digits; the NUL name is built with an explicit
  // length of 8, since a char pointer alone would end at the NUL.
  const std::vector<Named> controlled = {
      {"nl\nname.jar", "nl\\x0Aname.jar"},
      {"ev\nil\x1b[2J.jar", "ev\\x0Ail\\x1B[2J.jar"},
      {"del\x7f.jar", "del\\x7F.jar"},
      {"c1\xc2\x9b.jar", "c1\\x9B.jar"},
      {std::string("nul\0.jar", 8), "nul\\x00.jar"},
      {"tab\t.jar", "tab\\x09.jar"},
  };
  for (const auto& c : controlled) {
    SCOPED_TRACE(c.shown);
    // n carries on from 6, so these ids run from control7 to control12 and never clash with the
    // unsafe ones.
    const std::string id = "control" + std::to_string(++n);
    fake_.add_version({id, "Control" + std::to_string(n), "1.0", {{c.name, "bytes"}}});
    const auto reply = call("POST", server, "/modrinth/install", install_body("mod", id));
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body, "Modrinth names the file \"" + c.shown + "\", which holds control characters, so it is not written");
  }
  EXPECT_TRUE(names_in(server.dir / "mods").empty());
  EXPECT_EQ(fake_.count("GET", "/files/"), 2U);  // only the two tampered files were fetched

  // A dependency that is gone ends the install after the first file.
  fake_.add_version({"needsGon", "NeedsGone", "1.0", {{"needs.jar", "needs"}}, {{std::nullopt, "gone0001", "required"}}});
  const auto gone = call("POST", server, "/modrinth/install", install_body("mod", "needsGon"));
  EXPECT_EQ(gone.status, 502);
  EXPECT_NE(gone.body.find("404 Not Found"), std::string::npos) << gone.body;
  // needs.jar was written before the dependency failed, and it is kept.
  EXPECT_EQ(read(server.dir / "mods/needs.jar"), "needs");
}


// The events sent since `events` subscribed.
template <class Receiver>
std::vector<std::string> sent(Receiver& events) {
  std::vector<std::string> all;
  // Takes only what has already been sent; it never waits.
  for (auto event = events.try_recv(); event; event = events.try_recv()) all.push_back(*event);
  return all;
}

// A required dependency that cannot be looked up is skipped: the install
// answers with what it wrote and says what it went on without, once.
TEST_F(ContentInstall, ASkippedDependencyIsTold) {
  // The title is the name the expected messages use.
  fake_.add_project({"P7dR8mSH", "fabric-api", "Fabric API"});
  fake_.add_version({"needy001", "NeedyMod", "1", {{"needy-1.jar", mod_jar("needy", "1")}},
                     {{"P7dR8mSH", std::nullopt, "required"}, {"Optional", std::nullopt, "required"}}});
  const std::string fabric_api = "/v2/project/P7dR8mSH/version";
  const std::string optional = "/v2/project/Optional/version";
  const std::string was_not = "needy-1.jar was installed, but its required dependency ";
  struct Case {
    server::Loader loader;
    std::map<std::string, test::Reply> answers;
    std::vector<std::string> files;
    std::string message;
  };
  // Fabric: Fabric API answers 500 while Optional's project still has optv0001, so
  // optional-1.0.jar is written. Forge: both fail, and the message joins both sentences with "; ".
  // Paper: the fake ignores the loader, so Fabric API is written and only Optional, answered with
  // an empty list, is skipped.
  const std::vector<Case> cases = {
      {server::Loader::fabric,
       {{fabric_api, test::Reply::text(500, "boom")}},
       {"needy-1.jar", "optional-1.0.jar"},
       was_not + "Fabric API was not: Modrinth answered with HTTP status 500 (Internal Server Error); "
                 "the next start of the server tries again"},
      {server::Loader::forge,
       {{fabric_api, test::Reply::text(429, "slow down")}, {optional, test::Reply::json("[]")}},
       {"needy-1.jar"},
       was_not + "Fabric API was not: Modrinth answered with HTTP status 429 (Too Many Requests); " + was_not +
           "Optional was not: Modrinth lists no version of it for forge 1.21.1; the next start of the server tries again"},
      {server::Loader::paper,
       {{optional, test::Reply::json("[]")}},
       {"needy-1.jar", "fabric-api-0.90.7.jar"},
       was_not + "Optional was not: Modrinth lists no version of it for paper 1.21.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.loader));
    // For each case, a path either gets its canned reply or is routed back to answer() through
    // add_project, so a reply set in an earlier case does not carry into a later one.
    for (const auto& path : {fabric_api, optional}) {
      const auto answer = c.answers.find(path);
      if (answer != c.answers.end()) {
        fake_.server().route("GET", path, answer->second);
      } else {
        fake_.add_project({path == optional ? "Optional" : "P7dR8mSH", "x", path == optional ? "Optional" : "Fabric API"});
      }
    }
    // A new server each case, so files from one case are not present in the next.
    const auto server = add_server(c.loader);
    auto events = manager_->events().subscribe();
    const auto reply = call("POST", server, "/modrinth/install", install_body("mod", "needy001"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json::object answer = json::parse(reply.body).as_object();
    EXPECT_EQ(installed_files(reply.body), c.files);
    EXPECT_EQ(answer.at("message"), json::value(c.message));
    EXPECT_EQ(sent(events), std::vector<std::string>{json::serialize(json::object{
                                {"message", c.message}, {"server_id", server.id.to_string()}, {"type", "content_failed"}})});
    std::vector<std::string> written = c.files;
    // Sorted to match the folder listing, while installed_files keeps install order.
    std::sort(written.begin(), written.end());
    EXPECT_EQ(names_in(server.dir / "mods"), written);
  }

  // A dependency given by its version that cannot be fetched names it.
  fake_.server().route("GET", "/v2/version/optv0001", test::Reply::text(500, "boom"));
  fake_.add_version({"needy002", "NeedyMod", "2", {{"needy-2.jar", mod_jar("needy", "2")}},
                     {{"Optional", "optv0001", "required"}}});
  const auto server = add_server(server::Loader::fabric);
  const auto reply = call("POST", server, "/modrinth/install", install_body("mod", "needy002"));
  EXPECT_EQ(reply.status, 502);
  EXPECT_TRUE(reply.body.starts_with("needy-2.jar was installed, but its required dependency Optional could not be "
                                     "fetched: HTTP status server error (500 Internal Server Error)"))
      << reply.body;
}

// A server deleted while an install looks its version up or downloads it:
// the install answers that there is no such server and makes nothing, and
// a later upload says so too.
TEST_F(ContentInstall, AnInstallDuringTheServersDeletionMakesNothing) {
  std::vector<fs::path> deleted;
  // One pass holds the version look-up, the other the file download; the file was added in SetUp,
  // so hold finds its bytes.
  for (const std::string held_at : {"/v2/version/optv0001", "/files/optional-1.0.jar"}) {
    SCOPED_TRACE(held_at);
    const auto server = add_server(server::Loader::fabric);
    deleted.push_back(server.dir);
    // Held before the install starts, so the request cannot get past before the hold is in place.
    const auto held = fake_.hold("GET", held_at);
    auto events = manager_->events().subscribe();
    // Runs on its own thread, because the call blocks until the held request is let go.
    auto install = std::async(std::launch::async, [&] {
      return call("POST", server, "/modrinth/install", install_body("mod", "optv0001"));
    });
    // Waits until the install's request has reached the fake, so the removal below lands
    // mid-install.
    ASSERT_TRUE(held->arrived());
    ASSERT_TRUE(run(manager_->remove(server.id)));
    // Released only after the removal, so the install goes on against a deleted server.
    held->let_all_go();
    const auto reply = install.get();
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "no such server");
    // No content_failed event, nor any other, is expected for the deleted server.
    EXPECT_TRUE(sent(events).empty());
    EXPECT_FALSE(fs::exists(server.dir));
    // An upload to the removed server must be refused without making its folder again.
    const auto uploaded = upload(server, "mods", "later.jar", "bytes");
    ASSERT_FALSE(uploaded);
    EXPECT_EQ(uploaded.error().message, "no such server");
    EXPECT_FALSE(fs::exists(server.dir));
  }
  // Nor does the next run of the program make any.
  web_.reset();
  manager_.reset();
  manager_ = server::testing::make_manager(runtime_, temp_.path() / "servers", {}, manager_options_);
  for (const auto& dir : deleted) EXPECT_FALSE(fs::exists(dir)) << dir;
}

// A registered server whose folder is gone: content work says so with the
// sentence a start gives, and makes no server folder.
TEST_F(ContentInstall, ContentWorkDoesNotMakeAServerFolderThatIsGone) {
  const auto server = add_server(server::Loader::fabric);
  // The server stays registered while its folder is gone.
  fs::remove_all(server.dir);
  const std::string missing = "The server folder " + server.dir.string() +
                              " is missing. Restore it, or delete this server and create it again.";
  const std::string update_one = R"({"path":"mods/Chunky-1.4.16.jar"})";
  struct Case {
    std::string route;
    std::string body;
  };
  // Every content route should give the same 502 sentence and one content_failed event; update-all
  // takes an empty body.
  for (const Case& c : {Case{"/modrinth/install", install_body("mod", "optv0001")}, Case{"/modrinth/update-one", update_one},
                        Case{"/modrinth/update-all", ""}}) {
    SCOPED_TRACE(c.route);
    auto events = manager_->events().subscribe();
    const auto reply = call("POST", server, c.route, c.body);
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body, missing);
    EXPECT_EQ(sent(events), std::vector<std::string>{json::serialize(json::object{
                                {"message", missing}, {"server_id", server.id.to_string()}, {"type", "content_failed"}})});
  }
  // Uploads are refused with the same sentence and must not make the folder again.
  const auto uploaded = upload(server, "mods", "mine.jar", "mine");
  ASSERT_FALSE(uploaded);
  EXPECT_EQ(uploaded.error().message, missing);
  EXPECT_FALSE(fs::exists(server.dir));
}

}  // namespace
}  // namespace hq::content_test
