// The backup listing and the two restores through the real server, with a
// manager over a temporary folder and archives stamped at chosen times.

#include "web/routes_backups.hpp"
#include "web/routes_files.hpp"

#include "server/backup/archive_store.hpp"
#include "server/backup/backup_create.hpp"
#include "server/backup/backup_restore.hpp"
#include "server/backup/backup_retention.hpp"
#include "server/backup/file_list.hpp"
#include "server/backup/manifest_store.hpp"
#include "server/backup/time_stamps.hpp"
#include "server/backup/zip_extract.hpp"
#include "server/backup/zip_writer.hpp"
#include "server/fakes.hpp"
#include "server/manager_fixture.hpp"
#include "support/temp_dir.hpp"
#include "web/web_test_support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sys/time.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <variant>

namespace hq::web {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using server::testing::run;

// Reads the whole file as bytes into one string; a file that cannot be opened gives an empty
// string, because the stream reads nothing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the parent folders first, so that a nested path such as world/region/r.0.0.mca can be
// written into an empty server folder; an existing file is truncated and rewritten.
void write_file(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

// Lists only the direct children of `dir` whose names begin with "pre-restore-". A restore that
// goes through moves the world aside into such a folder, so an empty result shows that a refused
// request touched nothing.
std::vector<fs::path> pre_restore_folders(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("pre-restore-")) found.push_back(entry.path());
  }
  return found;
}

// Builds application state over a temporary folder, serves the backup and file routes under /api,
// and registers one server whose folder the tests fill with archives by hand.
class BackupRoutes : public ::testing::Test {
 protected:
  // The state is created before the routes, which capture it. The two subscriptions are opened
  // before anything happens, so a test can later show that nothing was published.
  void SetUp() override {
    ::unsetenv("SUPABASE_URL");
    ::unsetenv("SUPABASE_ANON_KEY");
    // Servers live under <temp>/servers, which is also where `make_server` places the registered
    // server below.
    auto options = server::testing::standin_state_options(temp_.path() / "servers");
    state_ = run(runtime_, server::AppState::create(std::move(options))).value();
    // Subscribed here, before any request, so that a later `try_recv` that finds nothing shows a
    // listing or restore published no event.
    events_ = state_->manager()->events().subscribe();
    status_ = state_->status().subscribe();

    // The backup and file routes share one router nested at /api; `call` adds "/api/servers" to
    // every target.
    Router api;
    routes::add_backup_routes(api, state_);
    routes::add_file_routes(api, state_);
    Router root;
    root.nest("/api", api);
    auto access = std::make_shared<AccessControl>(AccessKey::generate(), temp_.path(), nullptr);
    web_ = std::make_unique<testing::TestServer>(root, access, std::nullopt);

    // The server folder gets a jar and a properties file before `upsert` registers it, so the
    // start in the running-server test has something to launch.
    server_ = server::testing::make_server(temp_.path() / "servers", "Stand-in");
    fs::create_directories(server_.dir);
    fs::copy_file(HQ_STANDIN_JAR, server_.dir / "server.jar");
    std::ofstream(server_.dir / "server.properties") << "server-port=0\n";
    run(runtime_, state_->manager()->upsert(server_));
    // Relative to /api/servers, for example "/<id>/backups"; the restore targets append "/restore"
    // or "/restore-emergency".
    path_ = "/" + server_.id.to_string() + "/backups";
  }
  // Stops the server first, discarding the result because most tests never start it, then shuts
  // the web server down while the state it serves is still alive.
  void TearDown() override {
    (void)run(runtime_, state_->manager()->stop(server_.id));
    web_.reset();
  }

  // An archive of world/level.dat holding `level`, named as if taken at
  // `stamp` ("20240101-000100").
  void add_archive(server::backup::BackupKind kind, const std::string& stamp, const std::string& level) {
    // The level file is written before archiving, so the archive holds `level`; the file keeps
    // that text afterwards, which later assertions rely on.
    write_file(server_.dir / "world/level.dat", level);
    fs::create_directories(server_.dir / "backups");
    const std::vector<std::string> paths = {"world/level.dat"};
    // The archive holds one path and is given the list built from that same path.
    auto written = server::backup::write_archive(server_.dir, kind, paths, server::backup::list_of(paths));
    ASSERT_TRUE(written) << written.error().message;
    // For example delta and "20240101-000100" give "delta-20240101-000100.zip", which the listing
    // reads back as 2024-01-01T00:01:00Z. Renaming replaces the name `write_archive` chose, so the
    // archive's time comes from the stamp rather than the clock.
    const std::string name = std::string(server::backup::to_string(kind)) + "-" + stamp + ".zip";
    fs::rename(written->entry.path, server_.dir / "backups" / name);
  }

  // base 00:00, delta 01:00, emergency 02:00, delta 03:00 (on 2024-01-01).
  void add_chain() {
    using server::backup::BackupKind;
    // Each archive holds a distinct level text, so the text left after a restore names the newest
    // archive that was applied.
    add_archive(BackupKind::base, "20240101-000000", "base");
    add_archive(BackupKind::delta, "20240101-000100", "delta 1");
    add_archive(BackupKind::emergency, "20240101-000200", "emergency");
    add_archive(BackupKind::delta, "20240101-000300", "delta 2");
    // Ends with "current" in place, which a restore must move aside and replace.
    write_file(server_.dir / "world/level.dat", "current");
  }

  // Sends to the test server's port under /api/servers. A Content-Type header is sent only with a
  // non-empty body, so a bodiless POST carries no type at all.
  testing::Reply call(const std::string& method, const std::string& target, const std::string& body = {},
                      const std::string& type = "application/json") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!body.empty()) headers.emplace_back("Content-Type", type);
    return testing::send(web_->port(), method, "/api/servers" + target, headers, body);
  }

  // A restore's answer, the level it left and the level it moved aside; the
  // pre-restore folder is removed so that the next restore of the same
  // second gets its own.
  struct Restored {
    testing::Reply reply;
    std::string level;
    std::string aside;
  };
  // The level is read right after the POST, before cleanup. If several pre-restore folders exist,
  // the last one read wins; with none, `aside` stays empty. Resetting the level to "current" makes
  // each call start from the same world.
  Restored restore(const std::string& target, const std::string& body) {
    Restored out{call("POST", target, body), read_file(server_.dir / "world/level.dat"), {}};
    for (const auto& folder : pre_restore_folders(server_.dir)) {
      out.aside = read_file(folder / "world/level.dat");
      fs::remove_all(folder);
    }
    write_file(server_.dir / "world/level.dat", "current");
    return out;
  }

  // Members are destroyed in reverse order, so the web server and state go before the temporary
  // folder and the runtime they use.
  core::Runtime runtime_{4};
  hq::test::TempDir temp_;
  std::shared_ptr<server::AppState> state_;
  std::optional<server::ConsoleReceiver> events_;
  std::optional<server::ConsoleReceiver> status_;
  std::unique_ptr<testing::TestServer> web_;
  server::ServerInstance server_;
  std::string path_;
};

// An id nobody registered gets "no such server" on all three routes. A registered server with no
// archives lists an empty array but refuses both restores with the reason that applies.
TEST_F(BackupRoutes, UnknownServersAndServersWithoutBackups) {
  // A fresh random id, so it matches no registered server.
  const std::string unknown = "/" + server::ServerId::random().to_string() + "/backups";
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {unknown, "", 400, "no such server"},
      {unknown + "/restore", "{}", 400, "no such server"},
      {unknown + "/restore-emergency", "", 400, "no such server"},
      {path_, "", 200, "[]"},
      {path_ + "/restore", "{}", 400, "no base backup exists yet for this server"},
      {path_ + "/restore", R"({"up_to":null})", 400, "no base backup exists yet for this server"},
      {path_ + "/restore-emergency", "", 400, "no emergency backup is available for this server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    // The listing targets take GET; every other target is a restore and takes POST.
    auto reply = call(c.target == path_ || c.target == unknown ? "GET" : "POST", c.target, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.answer);
  }

  // Emergency archives alone give no base to start from.
  add_archive(server::backup::BackupKind::emergency, "20240101-000200", "emergency");
  // Sent with no body, so no Content-Type header goes with it.
  auto refused = call("POST", path_ + "/restore-emergency");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "no base backup exists yet for this server");
  EXPECT_TRUE(pre_restore_folders(server_.dir).empty());
  // "emergency" is the text `add_archive` left in place, so the refused restore did not write the
  // world.
  EXPECT_EQ(read_file(server_.dir / "world/level.dat"), "emergency");

  // Nothing was published.
  EXPECT_FALSE(events_->try_recv());
  // Neither the manager's events nor the status channel received anything during all of the above.
  EXPECT_FALSE(status_->try_recv());
}

// Each case fails in URL, header or body handling: a bad id gives 400, a non-JSON type 415,
// unparsable JSON 400, and a wrong type or duplicate key for up_to gives 422. Only a prefix of the
// answer is compared; an empty prefix matches any body, so the 415 case checks only its status.
TEST_F(BackupRoutes, MalformedRequestsAreRefusedBeforeTheManager) {
  add_chain();
  const struct {
    std::string target;
    std::string body;
    std::string type;
    int status;
    std::string prefix;
  } cases[] = {
      {"/abc/backups", "", "", 400, "Invalid URL: UUID parsing failed"},
      {"/abc/backups/restore", "{}", "application/json", 400, "Invalid URL: UUID parsing failed"},
      {path_ + "/restore", "{}", "text/plain", 415, ""},
      {path_ + "/restore", "{", "application/json", 400, "Failed to parse the request body as JSON: "},
      {path_ + "/restore", R"({"up_to":5})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: up_to: "},
      {path_ + "/restore", R"({"up_to":"yesterday"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: up_to: "},
      {path_ + "/restore", R"({"up_to":null,"up_to":null})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `up_to`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    // A case without a body is a listing and goes as GET; the rest go as POST with their own
    // Content-Type.
    auto reply = call(c.body.empty() ? "GET" : "POST", c.target, c.body, c.type);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(reply.body.starts_with(c.prefix)) << reply.body;
  }
  // The full chain exists, yet no malformed request moved the world aside or changed it.
  EXPECT_TRUE(pre_restore_folders(server_.dir).empty());
  EXPECT_EQ(read_file(server_.dir / "world/level.dat"), "current");
}

// The listing is oldest first, with the filename, kind, RFC 3339 UTC time and size on disk of each
// archive. A restore up to a time applies every archive taken at or before it, and the count comes
// back in the answer.
TEST_F(BackupRoutes, ListsAndRestoresUpToTheChosenTime) {
  add_chain();
  auto listed = call("GET", path_);
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.header("content-type"), "application/json");
  const auto listing = json::parse(listed.body).as_array();
  ASSERT_EQ(listing.size(), 4u);
  // The size is read from the archive on disk, so the expected listing entry does not depend on
  // the zip writer's output.
  const auto size = fs::file_size(server_.dir / "backups/delta-20240101-000100.zip");
  EXPECT_EQ(json::serialize(listing[1]), R"({"filename":"delta-20240101-000100.zip","kind":"delta",)"
                                         R"("taken_at":"2024-01-01T00:01:00Z","size_bytes":)" +
                                             std::to_string(size) + "}");
  EXPECT_EQ(listing[0].at("kind"), "base");
  EXPECT_EQ(listing[2].at("kind"), "emergency");
  EXPECT_EQ(listing[3].at("taken_at"), "2024-01-01T00:03:00Z");
  // Taken from the listing itself, so the time the listing shows is also accepted as a restore
  // bound.
  const std::string delta_time(listing[1].at("taken_at").as_string());

  const struct {
    std::string body;
    std::string answer;
    std::string level;
  } cases[] = {
      {"{}", R"({"archives_applied":4})", "delta 2"},
      {R"({"up_to":null})", R"({"archives_applied":4})", "delta 2"},
      {R"({"up_to":")" + delta_time + R"("})", R"({"archives_applied":2})", "delta 1"},
      {R"({"up_to":"2024-01-01T01:01:00+01:00"})", R"({"archives_applied":2})", "delta 1"},
      {R"({"up_to":"2024-01-01T00:00:59Z"})", R"({"archives_applied":1})", "base"},
      {R"({"up_to":"2024-01-01T00:02:30Z"})", R"({"archives_applied":3})", "emergency"},
  };
  // With no bound, all four archives apply. The delta's own time is inclusive, giving 2.
  // 01:01:00+01:00 is the same instant as 00:01:00Z, so it also gives 2. 00:00:59Z stops before
  // the delta, leaving only the base. 00:02:30Z takes base, delta and emergency, which is 3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto restored = restore(path_ + "/restore", c.body);
    EXPECT_EQ(restored.reply.status, 200) << restored.reply.body;
    EXPECT_EQ(restored.reply.body, c.answer);
    EXPECT_EQ(restored.level, c.level);
    // Every restore moved the "current" world into a pre-restore folder before writing the
    // restored one.
    EXPECT_EQ(restored.aside, "current") << "the world in place is kept aside";
  }

  // The emergency restore stops at the newest emergency archive; a body is
  // ignored.
  const auto emergency = restore(path_ + "/restore-emergency", R"({"up_to":"whatever"})");
  // Base, first delta and the emergency archive give 3 applied. The unparsable up_to in the body
  // changes nothing on this route.
  EXPECT_EQ(emergency.reply.status, 200) << emergency.reply.body;
  EXPECT_EQ(emergency.reply.body, R"({"archives_applied":3})");
  EXPECT_EQ(emergency.level, "emergency");

  // The archives themselves are left as they were.
  EXPECT_EQ(call("GET", path_).body, listed.body);
  EXPECT_FALSE(events_->try_recv());
  EXPECT_FALSE(status_->try_recv());
}

// A running server can still be listed, but both restore routes refuse it before touching the
// world. Starting, set by hand through `upsert`, is refused in the same way; offline lets the
// restore through.
TEST_F(BackupRoutes, ARunningServerIsListedButNotRestored) {
  add_chain();
  // The status message of this start is drained on the next line, so later checks are not confused
  // by it.
  auto started = run(runtime_, state_->manager()->start(server_.id));
  ASSERT_TRUE(started) << started.error().message;
  (void)status_->try_recv();

  EXPECT_EQ(call("GET", path_).status, 200);
  for (const char* target : {"/restore", "/restore-emergency"}) {
    SCOPED_TRACE(target);
    auto refused = call("POST", path_ + target, "{}");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "stop the server before restoring a backup");
  }
  EXPECT_TRUE(pre_restore_folders(server_.dir).empty());
  EXPECT_EQ(read_file(server_.dir / "world/level.dat"), "current");
  // The refused restores left the server running.
  EXPECT_TRUE(state_->manager()->is_running_now(server_.id));

  // A start still preparing its launch has no process yet, but is refused too.
  ASSERT_TRUE(run(runtime_, state_->manager()->stop(server_.id)));
  // `get` yields a copy of the registered instance; only its status is edited before it is
  // upserted back.
  auto starting = *run(runtime_, state_->manager()->get(server_.id));
  starting.status = server::ServerStatus::starting;
  run(runtime_, state_->manager()->upsert(starting));
  EXPECT_EQ(call("POST", path_ + "/restore", "{}").body, "stop the server before restoring a backup");
  EXPECT_TRUE(pre_restore_folders(server_.dir).empty());

  // Once stopped, the same restore goes through.
  starting.status = server::ServerStatus::offline;
  run(runtime_, state_->manager()->upsert(starting));
  const auto restored = restore(path_ + "/restore", "{}");
  EXPECT_EQ(restored.reply.body, R"({"archives_applied":4})");
  EXPECT_EQ(restored.level, "delta 2");
}


using World = std::map<std::string, std::string>;
using server::backup::BackupEntry;
using server::backup::BackupKind;

// Chains of archives as the program, its earlier versions, a user's hand in
// backups/ and a plugin leave them. Each case builds one from an empty server
// folder; then every listed point is restored through the route up to its
// time (and the newest emergency archive through its own route), and must
// give back exactly the world it was taken of, or be refused with its
// sentence.
class BackupChains : public BackupRoutes {
 protected:
  // Backs up the registered server's folder as a Java edition world; the other two values are
  // passed as they stand.
  server::backup::BackupTarget target() const {
    return server::backup::BackupTarget{server_.dir, server::backup::BackupEdition::java, true, 100};
  }

  // The world folders hold `world` alone: files it lacks go (with the
  // folders they leave empty), and files it changes are written with a time
  // of their own step, so that a backup sees what changed and only that.
  void set_world(const World& world) {
    // Each call bumps `step_`, and the files it writes get access and modification times of step_
    // * 100 seconds after the epoch. For example, the third call stamps its changed files at 300.
    // Untouched files keep their older times.
    ++step_;
    // Removes every file the new world lacks. It then walks up that file's folders, removing each
    // until one is not empty or cannot be removed. Doing this first lets a path that was a folder
    // be written as a file in the same call.
    for (const auto& [name, bytes] : this->world()) {
      if (world.contains(name)) continue;
      std::error_code ignored;
      fs::remove(server_.dir / name, ignored);
      for (fs::path folder = fs::path(name).parent_path(); !folder.empty(); folder = folder.parent_path()) {
        if (!fs::remove(server_.dir / folder, ignored)) break;  // not empty
      }
    }
    // Read after the removals, so the comparison sees what is really left on disk.
    const World current = this->world();
    for (const auto& [name, bytes] : world) {
      const auto known = current.find(name);
      // A file whose bytes are unchanged is skipped, so its time stays that of the step that last
      // wrote it.
      if (known != current.end() && known->second == bytes) continue;
      write_file(server_.dir / name, bytes);
      const timeval times[2] = {{static_cast<time_t>(step_ * 100), 0}, {static_cast<time_t>(step_ * 100), 0}};
      ::utimes((server_.dir / name).c_str(), times);
    }
  }

  // Only regular files under the three world folders count, keyed by paths relative to the server
  // folder with forward slashes. The jar, the backups folder and pre-restore folders are never
  // part of it, and a missing world folder is skipped.
  World world() const {
    World files;
    for (const char* top : {"world", "world_nether", "world_the_end"}) {
      if (!fs::is_directory(server_.dir / top)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(server_.dir / top)) {
        if (entry.is_regular_file()) files[fs::relative(entry.path(), server_.dir).generic_string()] = read_file(entry.path());
      }
    }
    return files;
  }

  // The next stamp of the case ("20240101-000001", ...): archives are named
  // as if taken a second apart, so that making one never waits for the clock.
  std::string next_stamp() {
    // With `stamps_` at 0 the first call gives "20240101-000001", the next "20240101-000002".
    // `start_case` resets the counter, so each case's names begin again at one second.
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "20240101-0000%02d", ++stamps_);
    return stamp;
  }

  // Renames the archives made since the last call to the next stamps, in
  // listing order.
  std::vector<BackupEntry> name_new_archives() {
    // Archives whose names are already in `known_` are left alone, as are files planted by hand
    // and recorded there. For example, with two known archives, a crash that makes a base and an
    // emergency archive gets the stamps 000003 and 000004, in listing order.
    std::vector<BackupEntry> made;
    const auto listing = server::backup::list_backups(server_.dir);
    for (const auto& entry : *listing) {
      if (known_.contains(entry.filename)) continue;
      BackupEntry renamed = entry;
      const std::string stamp = next_stamp();
      renamed.filename = std::string(server::backup::to_string(entry.kind)) + "-" + stamp + ".zip";
      renamed.path = entry.path.parent_path() / renamed.filename;
      // The entry's time is parsed from the new stamp, so it matches what the listing will show
      // after the rename.
      renamed.taken_at = *server::backup::parse_name_stamp(stamp);
      fs::rename(entry.path, renamed.path);
      known_.insert(renamed.filename);
      made.push_back(renamed);
    }
    return made;
  }

  // A backup as a stop takes it (`crash`: as a crash takes it); the archives
  // it made must be of `kinds`, and each is a point of the world as it is.
  std::vector<BackupEntry> take(const std::vector<BackupKind>& kinds, bool crash = false) {
    // A single call can make more than one archive, so every archive it made is recorded as a
    // point of the current world, and their kinds are compared in listing order.
    const auto made = server::backup::create_backup_archive_now(target(), crash);
    // Fails both when the call errs and when it makes nothing. The message shown is the error in
    // the first case and "nothing made" in the second.
    EXPECT_TRUE(made && made->has_value()) << (made ? "nothing made" : made.error().message);
    auto named = name_new_archives();
    std::vector<BackupKind> got;
    for (const auto& entry : named) {
      got.push_back(entry.kind);
      expected_[entry.filename] = world();
    }
    EXPECT_EQ(got, kinds);
    return named;
  }

  // The archive as an earlier version wrote it: the same entries, no list.
  void without_list(const BackupEntry& entry) {
    // The entries are rewritten from the files on disk by name. This is only the same content if
    // no `set_world` has run since the `take` that made `entry`.
    auto opened = server::backup::ZipArchive::open(entry.path);
    ASSERT_TRUE(opened);
    const auto entries = server::backup::entry_names(*opened);
    ASSERT_TRUE(entries);
    std::vector<std::string> names;
    for (const auto& named : *entries) {
      std::string name;
      // Entry names are stored as parts and joined with "/"; the file list entry is dropped so the
      // rewritten archive carries none.
      for (const auto& part : named.parts) name += (name.empty() ? "" : "/") + part;
      if (name != server::backup::kFileListEntry) names.push_back(name);
    }
    // Written beside the archive and renamed over it, so the archive under its listed name is
    // never half written.
    const fs::path earlier = entry.path.string() + ".earlier";
    ASSERT_TRUE(server::backup::write_zip(earlier, server_.dir, names, server::backup::ZipWriteOptions{}));
    fs::rename(earlier, entry.path);
    // And the manifest as an earlier version wrote it, naming no archive.
    auto manifest = server::backup::load_manifest(server_.dir);
    // The manifest keeps its file records but no longer names the archive.
    manifest.archive.reset();
    ASSERT_TRUE(server::backup::save_manifest(server_.dir, manifest));
  }

  // The archive as the version before ids wrote it: the same entries and a
  // list of the first form naming what the manifest names, and the manifest
  // naming no archive.
  void with_first_form_list(const BackupEntry& entry) {
    // Like `without_list`, this depends on the world on disk still being the one `entry` was taken
    // of. Here each source pairs an entry name with the file it is read from.
    auto opened = server::backup::ZipArchive::open(entry.path);
    ASSERT_TRUE(opened);
    const auto entries = server::backup::entry_names(*opened);
    ASSERT_TRUE(entries);
    std::vector<server::backup::ZipSource> sources;
    for (const auto& named : *entries) {
      std::string name;
      for (const auto& part : named.parts) name += (name.empty() ? "" : "/") + part;
      if (name != server::backup::kFileListEntry) sources.push_back({name, server_.dir / name});
    }
    auto manifest = server::backup::load_manifest(server_.dir);
    const fs::path list = temp_.path() / "first-form-list";
    // The list is built from the manifest's file records with an empty second argument. It is
    // written outside the server folder so that it never appears in the world.
    write_file(list, server::backup::file_list_bytes(server::backup::all_backup_paths(manifest.files), {}));
    sources.push_back({std::string(server::backup::kFileListEntry), list});
    const fs::path earlier = entry.path.string() + ".earlier";
    // The list goes in under the same entry name the current form uses.
    ASSERT_TRUE(server::backup::write_zip(earlier, sources, server::backup::ZipWriteOptions{}));
    fs::rename(earlier, entry.path);
    manifest.archive.reset();
    ASSERT_TRUE(server::backup::save_manifest(server_.dir, manifest));
  }

  // An archive of nothing but its end record, as earlier versions wrote a
  // crash that changed nothing.
  BackupEntry bare(BackupKind kind, const std::string& stamp) {
    // A zip with no entries consists only of its 22-byte end-of-central-directory record, which
    // the size check confirms.
    const std::string name = std::string(server::backup::to_string(kind)) + "-" + stamp + ".zip";
    const fs::path path = server_.dir / "backups" / name;
    EXPECT_TRUE(server::backup::write_zip(path, std::vector<server::backup::ZipSource>{},
                                          server::backup::ZipWriteOptions{}));
    EXPECT_EQ(fs::file_size(path), 22u);
    // Recorded as known so that `name_new_archives` never renames it. The entry is built by hand
    // with the same name, kind, time, size and path the listing will report.
    known_.insert(name);
    return BackupEntry{name, kind, *server::backup::parse_name_stamp(stamp), 22, path};
  }

  // The refusal text is stored without its status; `check_every_point` adds the "400 " prefix
  // before comparing.
  void refused(const BackupEntry& point, const std::string& sentence) { expected_[point.filename] = sentence; }

  // What a restore through `target` with `body` answered, and the world it
  // left; the world set aside goes, so that the next restore starts anew.
  std::variant<World, std::string> restored(const std::string& target, const std::string& body) {
    // The pre-restore folders are removed because `world` never reads them, and so that the next
    // restore within the same second can make its own. The world is left as restored; because the
    // next restore is compared exactly, it must replace the world wholly.
    const auto reply = call("POST", path_ + target, body);
    for (const auto& folder : pre_restore_folders(server_.dir)) fs::remove_all(folder);
    if (reply.status == 200) return world();
    return std::to_string(reply.status) + " " + reply.body;
  }

  // Formats either side of a comparison for a failure message: a refusal as its text, a world
  // through gtest's printer.
  static std::string shown(const std::variant<World, std::string>& answer) {
    if (const auto* refusal = std::get_if<std::string>(&answer)) return *refusal;
    return ::testing::PrintToString(std::get<World>(answer));
  }

  // Each listed archive that has an expectation is restored up to its own time, which is
  // inclusive. Then the newest emergency archive is restored through its own route, provided it
  // has an expectation.
  void check_every_point() {
    const auto listing = server::backup::list_backups(server_.dir);
    ASSERT_TRUE(listing);
    for (const auto& entry : *listing) {
      const auto expected = expected_.find(entry.filename);
      // Archives with no expectation are not points of the case, but they still sit in the
      // listing, so every other restore must ignore them.
      if (expected == expected_.end()) continue;  // put there by hand: no point of the case
      SCOPED_TRACE(entry.filename);
      auto want = expected->second;
      if (auto* refusal = std::get_if<std::string>(&want)) *refusal = "400 " + *refusal;
      // The bound is the archive's own time in RFC 3339 form, for example 2024-01-01T00:00:03Z for
      // the third stamp of a case.
      const auto got = restored("/restore", R"({"up_to":")" + server::backup::format_rfc3339(entry.taken_at) + R"("})");
      EXPECT_EQ(got, want) << "got " << shown(got) << "\nwanted " << shown(want);
    }
    // Searched from the end because the listing is oldest first.
    const auto newest_crash = std::find_if(listing->rbegin(), listing->rend(),
                                           [](const BackupEntry& entry) { return entry.kind == BackupKind::emergency; });
    if (newest_crash == listing->rend() || !expected_.contains(newest_crash->filename)) return;
    SCOPED_TRACE("restore-emergency");
    auto want = expected_.at(newest_crash->filename);
    if (auto* refusal = std::get_if<std::string>(&want)) *refusal = "400 " + *refusal;
    const auto got = restored("/restore-emergency", "");
    EXPECT_EQ(got, want) << "got " << shown(got) << "\nwanted " << shown(want);
  }

  // Removes the archives and the world folders and forgets every name and expectation. `step_` is
  // kept, so file times keep rising from case to case.
  void start_case() {
    fs::remove_all(server_.dir / "backups");
    for (const char* top : {"world", "world_nether", "world_the_end"}) fs::remove_all(server_.dir / top);
    expected_.clear();
    known_.clear();
    stamps_ = 0;
  }

  // Each value is either the world an archive must restore or the sentence its refusal must carry.
  std::map<std::string, std::variant<World, std::string>> expected_;  // by archive name
  // Names that `name_new_archives` must not rename: archives already stamped and files planted by
  // hand.
  std::set<std::string> known_;
  int stamps_ = 0;
  int step_ = 0;
};

// Each case starts empty, builds a history of backups, damages or mixes it as a user, earlier
// versions or a plugin might, and then has every point checked. A case may also mark points as
// refused with the exact sentence the route must give.
TEST_F(BackupChains, EveryPointRestoresItsOwnWorldOrIsRefused) {
  using server::backup::base_gone_text;
  // Matches the sentence for an archive whose chain lost a member, with the point's time in RFC
  // 3339 form.
  const auto chain_broken_text = [](server::backup::TimePoint point) {
    return "the backup of " + server::backup::format_rfc3339(point) +
           " can no longer be restored: an archive it builds on is missing or damaged";
  };
  // Four files across two world folders, so that deletions and the nether folder are both
  // exercised.
  const World first = {{"world/level.dat", "level 1"},
                       {"world/region/r.0.0.mca", "region 1"},
                       {"world/region/r.5.5.mca", "far region"},
                       {"world_nether/DIM-1/region/r.0.0.mca", "nether"}};
  // Applies changes to a copy: a value replaces or adds a file, and nullopt removes it. For
  // example, with(first, {{"world/region/r.5.5.mca", nullopt}}) leaves three files.
  const auto with = [](World world, const std::map<std::string, std::optional<std::string>>& changes) {
    for (const auto& [name, bytes] : changes) {
      if (bytes) {
        world[name] = *bytes;
      } else {
        world.erase(name);
      }
    }
    return world;
  };
  // Matches the sentence for an archive whose file list cannot be read.
  const auto damaged = [](const BackupEntry& point) {
    return "the backup of " + server::backup::format_rfc3339(point.taken_at) +
           " cannot be restored: its list of files is damaged";
  };

  const struct {
    const char* what;
    std::function<void()> build;
  } cases[] = {
      {"an earlier version's base and its bare mark of a crash that changed nothing",
       [&] {
         // The bare mark changed nothing, so restoring up to it must give `first`. The delta after
         // it builds on the mark.
         set_world(first);
         without_list(take({BackupKind::base})[0]);
         const auto mark = bare(BackupKind::emergency, next_stamp());
         expected_[mark.filename] = first;
         // The bare mark is read like any archive: the next backup builds on it.
         set_world(with(first, {{"world/level.dat", "level 2"}}));
         take({BackupKind::delta});
       }},
      {"an earlier version's base and deltas, then deltas with lists",
       [&] {
         // Three archives without lists, then archives with lists on top. The removals of
         // r.5.5.mca and of the nether region must come out right across that boundary.
         set_world(first);
         without_list(take({BackupKind::base})[0]);
         set_world(with(first, {{"world/level.dat", "level 2"}, {"world/data/raids.dat", "raids"}}));
         without_list(take({BackupKind::delta})[0]);
         set_world(with(first, {{"world/level.dat", "level 3"}, {"world/data/raids.dat", "raids"}}));
         without_list(take({BackupKind::emergency}, true)[0]);
         set_world(with(first, {{"world/level.dat", "level 4"}, {"world/region/r.5.5.mca", std::nullopt}}));
         take({BackupKind::delta});
         set_world(with(first, {{"world/level.dat", "level 5"}, {"world/region/r.5.5.mca", std::nullopt}}));
         take({BackupKind::emergency}, true);
         set_world(with(first, {{"world/level.dat", "level 6"}, {"world_nether/DIM-1/region/r.0.0.mca", std::nullopt}}));
         take({BackupKind::delta});
       }},
      {"the previous version's base and deltas with lists of the first form, then deltas with ids, capped to one",
       [&] {
         // Three archives with first-form lists, then current ones. Every point is checked before
         // the cap, since the cap merges them all away.
         set_world(first);
         with_first_form_list(take({BackupKind::base})[0]);
         set_world(with(first, {{"world/level.dat", "level 2"}, {"world/data/raids.dat", "raids"}}));
         with_first_form_list(take({BackupKind::delta})[0]);
         set_world(with(first, {{"world/level.dat", "level 3"}, {"world/region/r.5.5.mca", std::nullopt}}));
         with_first_form_list(take({BackupKind::emergency}, true)[0]);
         set_world(with(first, {{"world/level.dat", "level 4"}, {"world/region/r.5.5.mca", std::nullopt}}));
         take({BackupKind::delta});
         set_world(with(first, {{"world/level.dat", "level 5"}, {"world_nether/DIM-1/region/r.0.0.mca", std::nullopt}}));
         take({BackupKind::emergency}, true);
         check_every_point();
         // The cap merges the whole history into one base of the newest point.
         auto capped = target();
         capped.max_backups = 1;
         // With a cap of one, the only archive left is a base whose restore must give the current
         // world; it becomes the case's only point.
         const auto base = server::backup::enforce_backup_cap_now(capped);
         ASSERT_TRUE(base && base->has_value()) << (base ? "no base" : base.error().message);
         ASSERT_EQ(server::backup::list_backups(server_.dir)->size(), 1U);
         expected_.clear();
         expected_[(*base)->filename] = world();
       }},
      {"a bare base put into backups/",
       [&] {
         // The planted bare base sorts after the delta and is refused as damaged. The next backup
         // still builds on the delta the manifest names.
         set_world(first);
         take({BackupKind::base});
         set_world(with(first, {{"world/level.dat", "level 2"}}));
         take({BackupKind::delta});
         const auto planted = bare(BackupKind::base, next_stamp());
         refused(planted, damaged(planted));
         // The manifest names the delta, whose chain is whole: the next backup builds on it.
         set_world(with(first, {{"world/level.dat", "level 3"}}));
         take({BackupKind::delta});
       }},
      {"the base deleted, then a backup",
       [&] {
         // Without its base the delta is refused, and the next backup starts over as a base that
         // restores on its own.
         set_world(first);
         const auto base = take({BackupKind::base})[0];
         set_world(with(first, {{"world/level.dat", "level 2"}}));
         const auto delta = take({BackupKind::delta})[0];
         fs::remove(base.path);
         expected_.erase(base.filename);
         refused(delta, base_gone_text(delta.taken_at));
         set_world(with(first, {{"world/level.dat", "level 3"}, {"world/region/r.5.5.mca", std::nullopt}}));
         take({BackupKind::base});
       }},
      {"the base deleted, then a crash",
       [&] {
         // A crash with no usable chain produces a new base and an emergency archive, both points
         // of the same world.
         set_world(first);
         const auto base = take({BackupKind::base})[0];
         set_world(with(first, {{"world/level.dat", "level 2"}}));
         const auto delta = take({BackupKind::delta})[0];
         fs::remove(base.path);
         expected_.erase(base.filename);
         refused(delta, base_gone_text(delta.taken_at));
         set_world(with(first, {{"world/level.dat", "level 3"}}));
         take({BackupKind::base, BackupKind::emergency}, true);
       }},
      {"a delta moved out that holds a file no later archive holds",
       [&] {
         // The moved delta alone held raids.dat as first written, so the later delta and the crash
         // can no longer be rebuilt. The next backup is a fresh base.
         set_world(first);
         take({BackupKind::base});
         set_world(with(first, {{"world/level.dat", "level 2"}, {"world/data/raids.dat", "raids"}}));
         const auto moved = take({BackupKind::delta})[0];
         set_world(with(first, {{"world/level.dat", "level 3"}, {"world/data/raids.dat", "raids"}}));
         const auto later = take({BackupKind::delta})[0];
         set_world(with(first, {{"world/level.dat", "level 4"}, {"world/data/raids.dat", "raids"}}));
         const auto crash = take({BackupKind::emergency}, true)[0];
         // Moved into the temporary folder, outside backups/, so the listing no longer shows it.
         fs::rename(moved.path, temp_.path() / moved.filename);
         expected_.erase(moved.filename);
         refused(later, chain_broken_text(later.taken_at));
         refused(crash, chain_broken_text(crash.taken_at));
         set_world(with(first, {{"world/level.dat", "level 5"}, {"world/data/raids.dat", "raids"}}));
         take({BackupKind::base});
       }},
      {"a base of one file put between the points",
       [&] {
         set_world(first);
         take({BackupKind::base});
         set_world(with(first, {{"world/level.dat", "level 2"}}));
         take({BackupKind::delta});
         // The stamp is reserved before the next backup, so the planted base sorts between the two
         // deltas. It has no expectation, so only the points around it are checked.
         const std::string planted_at = next_stamp();
         set_world(with(first, {{"world/level.dat", "level 3"}}));
         // The later point names the archive it builds on: the planted base is no part of it.
         take({BackupKind::delta});
         write_file(temp_.path() / "level.dat", "a level of its own");
         ASSERT_TRUE(server::backup::write_zip(server_.dir / "backups" / ("base-" + planted_at + ".zip"),
                                               {server::backup::ZipSource{"world/level.dat", temp_.path() / "level.dat"}},
                                               server::backup::ZipWriteOptions{}));
       }},
      {"an empty file named like a delta put into backups/",
       [&] {
         // The empty file is known, so it is not renamed, and it has no expectation. Because it
         // cannot be read, the next backup must be a base.
         set_world(first);
         take({BackupKind::base});
         set_world(with(first, {{"world/level.dat", "level 2"}}));
         take({BackupKind::delta});
         const std::string planted = "delta-" + next_stamp() + ".zip";
         write_file(server_.dir / "backups" / planted, "");
         known_.insert(planted);
         // An archive of the chain that cannot be read: the next backup is a base.
         set_world(with(first, {{"world/level.dat", "level 3"}}));
         take({BackupKind::base});
       }},
      {"an empty file named like a delta of a later year",
       [&] {
         // The year-2099 name sorts after every point. Since no point comes after it in time, the
         // backups continue as deltas.
         set_world(first);
         take({BackupKind::base});
         const std::string planted = "delta-20991231-235959.zip";
         write_file(server_.dir / "backups" / planted, "");
         known_.insert(planted);
         // No point taken before that year builds on it: the backups go on as deltas.
         set_world(with(first, {{"world/level.dat", "level 2"}}));
         take({BackupKind::delta});
       }},
      {"a file that became a folder, and a folder that became a file",
       [&] {
         // thing turns from a file into a folder and back, while other turns from a folder into a
         // file. Both kinds of change must survive delta, emergency and delta restores.
         const World files = {{"world/level.dat", "level 1"}, {"world/data/thing", "a file"},
                              {"world/data/other/x.dat", "in a folder"}};
         set_world(files);
         take({BackupKind::base});
         set_world({{"world/level.dat", "level 2"}, {"world/data/thing/inner.dat", "in a folder now"},
                    {"world/data/other", "a file now"}});
         take({BackupKind::delta});
         set_world({{"world/level.dat", "level 3"}, {"world/data/thing", "a file again"},
                    {"world/data/other", "a file now"}});
         take({BackupKind::emergency}, true);
         set_world(files);
         take({BackupKind::delta});
       }},
  };
  // The cases share one server folder; `start_case` clears it between them, and the points are
  // checked only after each case is fully built.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_case();
    c.build();
    check_every_point();
  }
}


// What a user does by hand in backups/ through the Files tab: every later
// point restores the world it was taken of or is refused with its sentence,
// and the next backup after each action restores too.
TEST_F(BackupChains, HandActionsInTheBackupsFolderNeverGiveAnotherWorld) {
  // Matches the sentence for an archive whose chain lost a member, with the point's time in RFC
  // 3339 form.
  const auto chain_broken_text = [](server::backup::TimePoint point) {
    return "the backup of " + server::backup::format_rfc3339(point) +
           " can no longer be restored: an archive it builds on is missing or damaged";
  };
  // once.dat is rewritten in a delta and never again, so deleting that delta loses its only copy
  // of the new text.
  const World first = {{"world/level.dat", "level 1"},
                       {"world/data/once.dat", "once, first"},
                       {"world/region/r.0.0.mca", "region 1"}};
  // Only adds or replaces; these cases never remove a file.
  const auto with = [](World world, const World& changes) {
    for (const auto& [name, bytes] : changes) world[name] = bytes;
    return world;
  };
  // The Files routes take paths relative to the server folder, so "backups/<name>" names an
  // archive.
  const std::string files = "/" + server_.id.to_string() + "/files";
  // Deletes through the Files route exactly as a user would; the archive stops being a point of
  // the case.
  const auto delete_by_hand = [&](const BackupEntry& archive) {
    const auto reply = call("DELETE", files + "?path=backups/" + archive.filename);
    ASSERT_EQ(reply.status, 204) << reply.body;
    expected_.erase(archive.filename);
  };
  // Uploads a one-part multipart form into backups/. The name is recorded as known so it keeps
  // that name, and any expectation under it is dropped, since the bytes there are no longer this
  // server's point.
  const auto upload_by_hand = [&](const std::string& name, const std::string& bytes) {
    const std::string boundary = "hqHandBoundary";
    const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                             "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + boundary +
                             "--\r\n";
    const auto reply = call("POST", files + "/upload?dir=backups", body, "multipart/form-data; boundary=" + boundary);
    ASSERT_EQ(reply.status, 204) << reply.body;
    known_.insert(name);
    expected_.erase(name);
  };
  // The base of another server's world of the same file names.
  const auto foreign_base = [&] {
    test::TempDir other;
    write_file(other.path() / "world/level.dat", "the other server's level");
    write_file(other.path() / "world/data/once.dat", "the other server's once");
    write_file(other.path() / "world/region/r.0.0.mca", "the other server's region");
    const server::backup::BackupTarget elsewhere{other.path(), server::backup::BackupEdition::java, true, 100};
    const auto made = server::backup::create_backup_archive_now(elsewhere, false);
    EXPECT_TRUE(made && made->has_value());
    return std::make_pair((*made)->entry.filename, read_file((*made)->entry.path));  // name, bytes
  };

  const struct {
    const char* what;
    std::function<void()> build;
  } cases[] = {
      {"the newest delta deleted after a rewrite",
       [&] {
         // The deleted delta held the only rewrite of once.dat, so the next backup must be a base.
         set_world(first);
         take({BackupKind::base});
         set_world(with(first, {{"world/data/once.dat", "once, rewritten"}}));
         delete_by_hand(take({BackupKind::delta})[0]);
         set_world(with(first, {{"world/data/once.dat", "once, rewritten"}, {"world/level.dat", "level 2"}}));
         take({BackupKind::base});
       }},
      {"a middle delta deleted",
       [&] {
         // Without the middle delta, the later one would restore the first once.dat, so it is
         // refused, and the next backup is a base.
         set_world(first);
         take({BackupKind::base});
         set_world(with(first, {{"world/data/once.dat", "once, rewritten"}}));
         const auto middle = take({BackupKind::delta})[0];
         set_world(with(first, {{"world/data/once.dat", "once, rewritten"}, {"world/level.dat", "level 2"}}));
         const auto later = take({BackupKind::delta})[0];
         delete_by_hand(middle);
         refused(later, chain_broken_text(later.taken_at));
         set_world(with(first, {{"world/data/once.dat", "once, rewritten"}, {"world/level.dat", "level 3"}}));
         take({BackupKind::base});
       }},
      {"a base copied in from another server under its own name",
       [&] {
         // The foreign base is named earlier than every point. No point may pick up its files, and
         // the next backup is still a delta.
         set_world(first);
         take({BackupKind::base});
         // Named as the other server named it, a year earlier.
         upload_by_hand("base-20231231-235959.zip", foreign_base().second);
         set_world(with(first, {{"world/level.dat", "level 2"}}));
         take({BackupKind::delta});
       }},
      {"a base copied in from another server under a name newer than every archive",
       [&] {
         // The foreign base is named newer than every archive. The next backup is still a delta of
         // this server's chain, and every point ignores the foreign one.
         set_world(first);
         take({BackupKind::base});
         set_world(with(first, {{"world/level.dat", "level 2"}}));
         take({BackupKind::delta});
         upload_by_hand("base-" + next_stamp() + ".zip", foreign_base().second);
         set_world(with(first, {{"world/level.dat", "level 3"}}));
         take({BackupKind::delta});
       }},
      {"an archive uploaded over a delta's name",
       [&] {
         // The delta's name now holds another server's base. The next backup is a base, and the
         // upload is no point.
         set_world(first);
         take({BackupKind::base});
         set_world(with(first, {{"world/data/once.dat", "once, rewritten"}}));
         const auto replaced = take({BackupKind::delta})[0];
         upload_by_hand(replaced.filename, foreign_base().second);
         set_world(with(first, {{"world/data/once.dat", "once, rewritten"}, {"world/level.dat", "level 2"}}));
         take({BackupKind::base});
       }},
  };
  // After each case's own check, one more backup is taken with a changed level. It must be a
  // delta, and every point is checked again with it in place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_case();
    c.build();
    check_every_point();
    // The next backup restores too.
    set_world(with(world(), {{"world/level.dat", "after the case"}}));
    take({BackupKind::delta});
    check_every_point();
  }
}

}  // namespace
}  // namespace hq::web
