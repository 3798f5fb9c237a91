// Updates of one file and of the whole mods folder.

#include "content/content_fixture.hpp"
#include "platform/unique_fd.hpp"
#include "server/files/content_turn.hpp"
#include "support/eventually.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <map>

namespace hq::content_test {
namespace {

namespace json = boost::json;

// Adds a Modrinth catalogue on top of the base fixture: Chunky with an older and a newer version,
// Lithium with one, SameName whose two versions use the same file name, and TakenNam whose newer
// file name is one the tests fill with the user's own bytes. The tests put old files into a
// server's folders and check both the answers and what is left on disk.
class ContentUpdates : public ContentTest {
 protected:
  // The base SetUp runs first, then the projects and versions are added to its fake catalogue.
  void SetUp() override {
    ContentTest::SetUp();
    // Each of these projects uses its id as its slug and its title.
    for (const char* id : {"fALzjamp", "gvQqBUqZ", "SameName", "TakenNam"}) fake_.add_project({id, id, id});
    // The 1.4.15 file is what the tests put in mods; 1.4.16 is the version that update replaces it
    // with.
    fake_.add_version({"chunkOld", "fALzjamp", "1.4.15", {{"Chunky-1.4.15.jar", chunky_old_}}});
    fake_.add_version({"dPliWter", "fALzjamp", "1.4.16", {{"Chunky-1.4.16.jar", chunky_new_}}});
    fake_.add_version({"lith0600", "gvQqBUqZ", "0.6.0", {{"lithium-0.6.0.jar", lithium_}}});
    // Both versions name their file same.jar, so updating it keeps the name: old_name and new_name
    // are equal in the answer.
    fake_.add_version({"same0001", "SameName", "1", {{"same.jar", same_old_}}});
    fake_.add_version({"same0002", "SameName", "2", {{"same.jar", same_new_}}});
    // Version 2 wants the name taken-2.jar. The tests put other bytes under that name, so the
    // update runs into a file it must not overwrite. Version 2's bytes are built inline because no
    // test reads them back.
    fake_.add_version({"take0001", "TakenNam", "1", {{"taken-1.jar", taken_old_}}});
    fake_.add_version({"take0002", "TakenNam", "2", {{"taken-2.jar", mod_jar("taken", "2")}}});
  }

  // Posts to update-one. The path is placed into the JSON text as it is, so it must not contain a
  // quote or a backslash. The status is written only when a pointer is passed; the body is
  // returned either way.
  std::string update_one(const server::ServerInstance& server, const std::string& path, int* status = nullptr) {
    const auto reply = call("POST", server, "/modrinth/update-one", R"({"path":")" + path + R"("})");
    if (status) *status = reply.status;
    return reply.body;
  }

  // Each is built once by mod_jar, so the tests can compare a file on disk byte for byte with the
  // version it should be.
  const std::string chunky_old_ = mod_jar("chunky", "1.4.15");
  const std::string chunky_new_ = mod_jar("chunky", "1.4.16");
  const std::string lithium_ = mod_jar("lithium", "0.6.0");
  const std::string same_old_ = mod_jar("same", "1");
  const std::string same_new_ = mod_jar("same", "2");
  const std::string taken_old_ = mod_jar("taken", "1");
};

// Runs one server through update-one for each row: a real update, an up-to-date file, an update
// that keeps its name, a clash with the user's file, a disabled file in resourcepacks, a file
// outside the content folders, a nested folder, and escapes by relative and absolute path. It then
// checks that only the allowed files changed.
TEST_F(ContentUpdates, UpdateOneTable) {
  const auto server = add_server(server::Loader::fabric);
  put(server, "mods/Chunky-1.4.15.jar", chunky_old_);
  put(server, "mods/lithium-0.6.0.jar", lithium_);
  put(server, "mods/same.jar", same_old_);
  put(server, "mods/taken-1.jar", taken_old_);
  // The name that taken-1's update wants, already holding different bytes.
  put(server, "mods/taken-2.jar", "another file the user named so");
  // Same bytes as Chunky 1.4.15 but disabled. The update keeps the .disabled suffix on the new
  // name.
  put(server, "resourcepacks/Chunky-1.4.15.jar.disabled", chunky_old_);
  put(server, "server.properties", "motd=x\n");
  // Chunky's bytes in a folder that is not a content folder, so the file must be refused and stay
  // as it is.
  put(server, "world/Chunky-1.4.15.jar", chunky_old_);
  // A copy outside the server directory. The two escape rows aim at it, and the last check proves
  // it was not touched.
  fs::create_directories(temp_.path() / "outside");
  std::ofstream(temp_.path() / "outside/Chunky-1.4.15.jar", std::ios::binary) << chunky_old_;

  struct Case {
    std::string path;
    int status;
    // A prefix match lets error rows list only the start of their sentence.
    std::string body;  // the whole answer, or the start of the error
  };
  // All rows share one server and run in order, so each row sees what the earlier rows left. The
  // Chunky row runs before anything else depends on mods/Chunky-1.4.15.jar.
  const std::vector<Case> cases = {
      {"mods/Chunky-1.4.15.jar", 200, R"({"updated":{"old_name":"Chunky-1.4.15.jar","new_name":"Chunky-1.4.16.jar"}})"},
      {"mods/lithium-0.6.0.jar", 200, R"({"updated":null})"},
      {"mods/same.jar", 200, R"({"updated":{"old_name":"same.jar","new_name":"same.jar"}})"},
      {"mods/taken-1.jar", 502, "a different file named taken-2.jar is already in the folder"},
      {"resourcepacks/Chunky-1.4.15.jar.disabled", 200,
       R"({"updated":{"old_name":"Chunky-1.4.15.jar.disabled","new_name":"Chunky-1.4.16.jar.disabled"}})"},
      {"server.properties", 502, "only files directly inside mods, resourcepacks or shaderpacks can be updated"},
      {"world/Chunky-1.4.15.jar", 502, "only files directly inside"},
      {"../../outside/Chunky-1.4.15.jar", 502, "path escapes the server directory"},
      {(temp_.path() / "outside/Chunky-1.4.15.jar").string(), 502, "path escapes the server directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    int status = 0;
    const std::string body = update_one(server, c.path, &status);
    EXPECT_EQ(status, c.status);
    // starts_with checks the whole answer for 200 rows and the start of the sentence for 502 rows.
    EXPECT_TRUE(body.starts_with(c.body)) << body;
  }
  // Chunky-1.4.15.jar is gone and replaced, and taken-1.jar stays because its update clashed.
  // names_in sorts, so the order is byte order.
  EXPECT_EQ(names_in(server.dir / "mods"),
            (std::vector<std::string>{"Chunky-1.4.16.jar", "lithium-0.6.0.jar", "same.jar", "taken-1.jar",
                                      "taken-2.jar"}));
  EXPECT_EQ(read(server.dir / "mods/Chunky-1.4.16.jar"), chunky_new_);
  EXPECT_EQ(read(server.dir / "mods/same.jar"), same_new_);
  EXPECT_EQ(read(server.dir / "mods/taken-1.jar"), taken_old_);
  EXPECT_EQ(read(server.dir / "mods/taken-2.jar"), "another file the user named so");
  // The disabled pack was renamed to the new version and stayed disabled.
  EXPECT_EQ(names_in(server.dir / "resourcepacks"), std::vector<std::string>{"Chunky-1.4.16.jar.disabled"});
  // The refused rows left their files as they were.
  EXPECT_EQ(read(server.dir / "world/Chunky-1.4.15.jar"), chunky_old_);
  EXPECT_EQ(read(temp_.path() / "outside/Chunky-1.4.15.jar"), chunky_old_);
}

// A download whose bytes do not match the listed SHA-512 must fail, and must leave neither the new
// file nor a partial one next to the old file.
TEST_F(ContentUpdates, DigestMismatchLeavesTheOldFileAndNothingElse) {
  const auto server = add_server(server::Loader::fabric);
  put(server, "mods/Chunky-1.4.15.jar", chunky_old_);
  // The served bytes differ from the ones whose digest is listed, so the check after download must
  // fail.
  CatalogueFile bad{"Chunky-1.4.17.jar", "served bytes"};
  bad.listed_sha512 = core::sha512_hex("what the version lists");
  // This version is newer than 1.4.16, and the answer below names its file, so the update picks it
  // and meets the bad digest.
  fake_.add_version({"chunk017", "fALzjamp", "1.4.17", {bad}});
  int status = 0;
  const std::string body = update_one(server, "mods/Chunky-1.4.15.jar", &status);
  EXPECT_EQ(status, 502);
  EXPECT_EQ(body, "the download of Chunky-1.4.17.jar does not match its SHA-512 digest");
  EXPECT_EQ(names_in(server.dir / "mods"), std::vector<std::string>{"Chunky-1.4.15.jar"});

  // Update-all reports the same failure with status 200: the file goes into failed, and the
  // sentence reads "1 of 1 mods could not be updated:" followed by the file and its reason in
  // brackets.
  const auto all = call("POST", server, "/modrinth/update-all");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.body,
            R"({"updated":[],"failed":[{"file":"Chunky-1.4.15.jar","message":"the download of Chunky-1.4.17.jar )"
            R"(does not match its SHA-512 digest"}],"message":"1 of 1 mods could not be updated: Chunky-1.4.15.jar )"
            R"x((the download of Chunky-1.4.17.jar does not match its SHA-512 digest)"})x");
  EXPECT_EQ(names_in(server.dir / "mods"), std::vector<std::string>{"Chunky-1.4.15.jar"});
}

// Update-all replaces only what it can without harm. A same-name update is skipped, unlike in
// update-one. A clash is reported. Disabled files and an upper-case .JAR are not taken. The count
// covers only Chunky and taken-1, giving "1 of 2".
TEST_F(ContentUpdates, UpdateAllReplacesWhatItSafelyCan) {
  const auto server = add_server(server::Loader::fabric);
  put(server, "mods/Chunky-1.4.15.jar", chunky_old_);
  put(server, "mods/lithium-0.6.0.jar", lithium_);
  put(server, "mods/same.jar", same_old_);              // same name: skipped
  put(server, "mods/taken-1.jar", taken_old_);          // new name taken: told
  put(server, "mods/taken-2.jar", "the user's file");
  put(server, "mods/old.jar.disabled", chunky_old_);    // disabled: not taken
  put(server, "mods/UPPER.JAR", chunky_old_);           // not taken
  const auto reply = call("POST", server, "/modrinth/update-all");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string taken = "a different file named taken-2.jar is already in the folder, so the update was not made";
  EXPECT_EQ(reply.body, R"({"updated":[{"old_name":"Chunky-1.4.15.jar","new_name":"Chunky-1.4.16.jar"}],)"
                        R"("failed":[{"file":"taken-1.jar","message":")" + taken + R"("}],)"
                        R"("message":"1 of 2 mods could not be updated: taken-1.jar ()" + taken + R"x()"})x");
  // The listing is sorted by byte, so UPPER.JAR comes before lithium: 'U' sorts below every
  // lower-case letter.
  EXPECT_EQ(names_in(server.dir / "mods"),
            (std::vector<std::string>{"Chunky-1.4.16.jar", "UPPER.JAR", "lithium-0.6.0.jar", "old.jar.disabled",
                                      "same.jar", "taken-1.jar", "taken-2.jar"}));
  EXPECT_EQ(read(server.dir / "mods/same.jar"), same_old_);
  EXPECT_EQ(read(server.dir / "mods/taken-2.jar"), "the user's file");
  // The hashes of every mod file are looked up in a single batched request, not one per file.
  EXPECT_EQ(fake_.count("POST", "/v2/version_files"), 1U);

  // A mods folder with no .jar files sends no request at all and answers with empty lists and a
  // null message.
  const auto empty = add_server(server::Loader::fabric);
  put(empty, "mods/readme.txt", "x");
  fake_.clear_requests();
  const auto nothing = call("POST", empty, "/modrinth/update-all");
  EXPECT_EQ(nothing.body, R"({"updated":[],"failed":[],"message":null})");
  EXPECT_TRUE(fake_.requests().empty());

  // A server with no mods folder answers 502 with the operating system's own error text.
  const auto missing = call("POST", add_server(server::Loader::fabric), "/modrinth/update-all");
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(missing.body, "No such file or directory (os error 2)");
  // An id that no server has answers 502 with "no such server".
  const auto unknown = call("POST", server::ServerId::random().to_string(), "/modrinth/update-all");
  EXPECT_EQ(unknown.status, 502);
  EXPECT_EQ(unknown.body, "no such server");
}

// The content_failed events sent since `events` subscribed, as sent.
template <class Receiver>
std::vector<std::string> told(Receiver& events) {
  // Drains only what is already queued, without waiting. A second call returns only events sent
  // after the first one.
  std::vector<std::string> sent;
  for (auto event = events.try_recv(); event; event = events.try_recv()) sent.push_back(*event);
  return sent;
}

// The exact text of a content_failed event. The tests compare whole strings, so the key order
// message, server_id, type must match what the program sends.
std::string content_failed(const server::ServerInstance& server, const std::string& message) {
  return json::serialize(
      json::object{{"message", message}, {"server_id", server.id.to_string()}, {"type", "content_failed"}});
}

// What update-all's answer lists as failed, by file, and the failures as its
// sentence names them, in the answer's order.
struct FailedList {
  // Keyed by file, so it loses the answer's order; that order is kept in named.
  std::map<std::string, std::string> by_file;
  // Each entry reads "file (message)", the form the answer's sentence joins with "; ".
  std::vector<std::string> named;
};
// Reads the failed array of an update-all answer into both views in one pass. A repeated file
// would overwrite its by_file entry but still appear twice in named.
FailedList failed_in(const json::object& answer) {
  FailedList list;
  for (const auto& entry : answer.at("failed").as_array()) {
    const std::string file(entry.at("file").as_string());
    const std::string message(entry.at("message").as_string());
    list.by_file[file] = message;
    list.named.push_back(file + " (" + message + ")");
  }
  return list;
}

// Keys in the object's own order, used to check that the answer lists updated, failed and message
// in that order.
std::vector<std::string> keys_of(const json::object& object) {
  std::vector<std::string> keys;
  for (const auto& member : object) keys.emplace_back(member.key());
  return keys;
}

// Three mods per round, each served a newer file, a 500 or bytes that fail the digest. The test
// checks that update-all lists each failing file once, with its sentence, sends exactly one event
// carrying the whole message, and keeps the old bytes of each failing mod.
TEST_F(ContentUpdates, UpdateAllTellsEachFileItCouldNotUpdateOnceAndUpdatesTheRest) {
  enum class Served { newer_file, status_500, other_bytes };
  struct Case {
    const char* what;
    std::array<Served, 3> served;
  };
  // Every row has at least one failing mod, which the update-one step at the end relies on.
  const std::vector<Case> cases = {
      {"downloads answering 500", {Served::status_500, Served::status_500, Served::status_500}},
      {"bytes that fail the digest", {Served::other_bytes, Served::other_bytes, Served::other_bytes}},
      {"one good file and two failing", {Served::newer_file, Served::status_500, Served::other_bytes}},
  };
  // Ids start with the round number, for example r2mod0, so projects from earlier rounds in the
  // shared fake catalogue never collide with this round's.
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++round;
    const auto server = add_server(server::Loader::fabric);
    std::map<std::string, std::string> failures;  // old name to its sentence
    std::vector<std::string> updated;             // new names
    std::vector<std::string> after;               // what mods/ then holds
    std::map<std::string, std::string> kept;      // old name to its bytes
    for (std::size_t mod = 0; mod < c.served.size(); ++mod) {
      const std::string id = "r" + std::to_string(round) + "mod" + std::to_string(mod);
      const std::string old_name = id + "-1.jar";
      const std::string new_name = id + "-2.jar";
      fake_.add_project({id, id, id});
      fake_.add_version({id + "v1", id, "1", {{old_name, mod_jar(id, "1")}}});
      CatalogueFile newer{new_name, mod_jar(id, "2")};
      // Lists a digest for bytes other than the ones served, so this download fails the check.
      if (c.served[mod] == Served::other_bytes) newer.listed_sha512 = core::sha512_hex("what the version lists");
      fake_.add_version({id + "v2", id, "2", {newer}});
      put(server, "mods/" + old_name, mod_jar(id, "1"));
      switch (c.served[mod]) {
        case Served::newer_file:
          updated.push_back(new_name);
          after.push_back(new_name);
          break;
        case Served::status_500:
          // Overrides the download of the new file alone; the version look-up still answers
          // normally.
          fake_.server().route("GET", "/files/" + new_name, test::Reply::text(500, "boom"));
          failures[old_name] =
              "the download of " + new_name + " from Modrinth answered with HTTP status 500 (Internal Server Error)";
          after.push_back(old_name);
          kept[old_name] = mod_jar(id, "1");
          break;
        case Served::other_bytes:
          failures[old_name] = "the download of " + new_name + " does not match its SHA-512 digest";
          after.push_back(old_name);
          kept[old_name] = mod_jar(id, "1");
          break;
      }
    }
    // names_in returns a sorted list, so the expected list is sorted too.
    std::sort(after.begin(), after.end());

    // Subscribes before the call, so the event sent during update-all is queued for told().
    auto events = manager_->events().subscribe();
    const auto reply = call("POST", server, "/modrinth/update-all");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto answer = json::parse(reply.body).as_object();
    EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"updated", "failed", "message"}));
    std::vector<std::string> replaced;
    for (const auto& entry : answer.at("updated").as_array()) replaced.emplace_back(entry.at("new_name").as_string());
    EXPECT_EQ(replaced, updated);
    const FailedList failed = failed_in(answer);
    EXPECT_EQ(failed.by_file, failures);
    ASSERT_EQ(failed.named.size(), failures.size());
    std::string named;
    // Joins the failures in the answer's order with "; ". Two failures give "a (x); b (y)".
    for (const auto& one : failed.named) named += (named.empty() ? "" : "; ") + one;
    // Every round has three mods, so the count reads, for example, "2 of 3 mods could not be
    // updated: ..." in the mixed round.
    const std::string message = std::to_string(failures.size()) + " of 3 mods could not be updated: " + named;
    EXPECT_EQ(answer.at("message"), json::value(message));
    // The sentences must not expose the fake server's address.
    EXPECT_EQ(reply.body.find(fake_.server().base_url()), std::string::npos) << reply.body;
    // One event per update-all, holding the same sentence as the answer's message.
    EXPECT_EQ(told(events), std::vector<std::string>{content_failed(server, message)});
    EXPECT_EQ(names_in(server.dir / "mods"), after);
    for (const auto& [name, bytes] : kept) EXPECT_EQ(read(server.dir / "mods" / name), bytes) << name;

    // Update-one of a file that failed answers its sentence, as its event.
    const auto& [first, why] = *failures.begin();
    int status = 0;
    EXPECT_EQ(update_one(server, "mods/" + first, &status), why);
    EXPECT_EQ(status, 502);
    // The earlier told() drained the update-all event, so only update-one's event remains.
    EXPECT_EQ(told(events), std::vector<std::string>{content_failed(server, why)});
  }
}

// With five failures, the sentence names the first three in the answer's order and counts the rest
// as "and 2 more". The up-to-date, unknown and same-name files do not count, so the total is 6.
TEST_F(ContentUpdates, UpdateAllNamesThreeFailuresAndCountsTheOthers) {
  const auto server = add_server(server::Loader::fabric);
  put(server, "mods/Chunky-1.4.15.jar", chunky_old_);  // updated
  put(server, "mods/lithium-0.6.0.jar", lithium_);     // up to date: no failure
  put(server, "mods/homemade.jar", "home-made");       // unknown to Modrinth: no failure
  put(server, "mods/same.jar", same_old_);             // the new file has its name: no failure
  const std::string lookup = "LookFail";
  fake_.add_project({lookup, lookup, lookup});
  fake_.add_version({"look0001", lookup, "1", {{"look-1.jar", mod_jar("look", "1")}}});
  put(server, "mods/look-1.jar", mod_jar("look", "1"));
  // The look-up of this project's versions answers 503, so its failure comes from the look-up, not
  // from a download.
  fake_.server().route("GET", "/v2/project/" + lookup + "/version", test::Reply::text(503, "down"));
  // Four mods whose newer file answers 500, making four download failures beside the look-up
  // failure.
  for (int mod = 1; mod <= 4; ++mod) {
    const std::string id = "dl" + std::to_string(mod);
    fake_.add_project({id, id, id});
    fake_.add_version({id + "v1", id, "1", {{id + "-1.jar", mod_jar(id, "1")}}});
    fake_.add_version({id + "v2", id, "2", {{id + "-2.jar", mod_jar(id, "2")}}});
    fake_.server().route("GET", "/files/" + id + "-2.jar", test::Reply::text(500, "boom"));
    put(server, "mods/" + id + "-1.jar", mod_jar(id, "1"));
  }

  auto events = manager_->events().subscribe();
  const auto reply = call("POST", server, "/modrinth/update-all");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto answer = json::parse(reply.body).as_object();
  EXPECT_EQ(json::serialize(answer.at("updated")), R"([{"old_name":"Chunky-1.4.15.jar","new_name":"Chunky-1.4.16.jar"}])");
  const FailedList failed = failed_in(answer);
  ASSERT_EQ(failed.by_file.size(), 5U) << reply.body;
  // A look-up keeps the client's own words.
  EXPECT_TRUE(failed.by_file.at("look-1.jar").starts_with("HTTP status server error (503 Service Unavailable) for url ("))
      << failed.by_file.at("look-1.jar");
  for (int mod = 1; mod <= 4; ++mod) {
    const std::string id = "dl" + std::to_string(mod);
    EXPECT_EQ(failed.by_file.at(id + "-1.jar"),
              "the download of " + id + "-2.jar from Modrinth answered with HTTP status 500 (Internal Server Error)");
  }
  // named[0] to named[2] follow the answer's order, so the test does not assume which three come
  // first.
  const std::string message = "5 of 6 mods could not be updated: " + failed.named[0] + "; " + failed.named[1] + "; " +
                              failed.named[2] + "; and 2 more";
  EXPECT_EQ(answer.at("message"), json::value(message));
  EXPECT_EQ(told(events), std::vector<std::string>{content_failed(server, message)});
  // Only Chunky was replaced; every failing mod keeps its old file.
  EXPECT_EQ(names_in(server.dir / "mods"),
            (std::vector<std::string>{"Chunky-1.4.16.jar", "dl1-1.jar", "dl2-1.jar", "dl3-1.jar", "dl4-1.jar",
                                      "homemade.jar", "lithium-0.6.0.jar", "look-1.jar", "same.jar"}));
}

// Another update (of the same folder, asked twice) placed the new version
// while this one downloaded it: the update is made, and nothing is told as
// failed.
TEST_F(ContentUpdates, AnUpdateWhoseNewVersionArrivedMeanwhileIsMade) {
  // Runs the same scene through update-all and update-one.
  const std::string updated = R"({"old_name":"Chunky-1.4.15.jar","new_name":"Chunky-1.4.16.jar"})";
  for (const bool all : {true, false}) {
    SCOPED_TRACE(all ? "update-all" : "update-one");
    const auto server = add_server(server::Loader::fabric);
    put(server, "mods/Chunky-1.4.15.jar", chunky_old_);
    // While the download is served, the handler puts the newest file in place first, as another
    // update would. The route is replaced in each pass, so it uses that pass's server.
    fake_.server().route("GET", "/files/Chunky-1.4.16.jar", [&](const test::RecordedRequest&) {
      put(server, "mods/Chunky-1.4.16.jar", chunky_new_);  // the other update's, placed first
      return test::Reply::text(200, chunky_new_, "application/java-archive");
    });
    auto events = manager_->events().subscribe();
    int status = 0;
    std::string body;
    if (all) {
      const auto reply = call("POST", server, "/modrinth/update-all");
      status = reply.status;
      body = reply.body;
    } else {
      body = update_one(server, "mods/Chunky-1.4.15.jar", &status);
    }
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, all ? R"({"updated":[)" + updated + R"(],"failed":[],"message":null})" : R"({"updated":)" + updated + "}");
    // Finding the new version already in place is not a failure, so no event is sent.
    EXPECT_TRUE(told(events).empty());
    // The old copy is removed and exactly one new copy stays, holding the newest bytes.
    EXPECT_EQ(names_in(server.dir / "mods"), std::vector<std::string>{"Chunky-1.4.16.jar"});
    EXPECT_EQ(read(server.dir / "mods/Chunky-1.4.16.jar"), chunky_new_);
  }
}

// When the newest version already sits next to the old copy, both routes remove the old copy
// without downloading and report it as an update. A copy with other bytes under the new name still
// blocks the update.
TEST_F(ContentUpdates, AnOldCopyBesideTheNewestIsRemovedAndReported) {
  const std::string updated = R"({"old_name":"Chunky-1.4.15.jar","new_name":"Chunky-1.4.16.jar"})";
  struct Case {
    std::string route;
    std::string body;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"/modrinth/update-all", "", R"({"updated":[)" + updated + R"(],"failed":[],"message":null})"},
      {"/modrinth/update-one", R"({"path":"mods/Chunky-1.4.15.jar"})", R"({"updated":)" + updated + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    auto server = add_server(server::Loader::fabric);
    // Marked online and stored, so the check at the end can expect restart_recommended after the
    // removal.
    server.status = server::ServerStatus::online;
    run(manager_->upsert(server));
    put(server, "mods/Chunky-1.4.15.jar", chunky_old_);
    put(server, "mods/Chunky-1.4.16.jar", chunky_new_);  // byte for byte the newest version
    fake_.clear_requests();
    const auto reply = call("POST", server, c.route, c.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.answer);
    EXPECT_EQ(names_in(server.dir / "mods"), std::vector<std::string>{"Chunky-1.4.16.jar"});
    EXPECT_EQ(read(server.dir / "mods/Chunky-1.4.16.jar"), chunky_new_);
    // The newest file was already present, so nothing is fetched.
    EXPECT_EQ(fake_.count("GET", "/files/"), 0U);  // nothing to download
    EXPECT_TRUE(run(manager_->get(server.id))->restart_recommended);
  }

  // A disabled old copy beside a disabled newest one; a file of the new name
  // with other bytes still stays, and so does the old copy.
  const auto server = add_server(server::Loader::fabric);
  // Both copies disabled: the old one goes and the disabled newest one stays.
  put(server, "mods/Chunky-1.4.15.jar.disabled", chunky_old_);
  put(server, "mods/Chunky-1.4.16.jar.disabled", chunky_new_);
  put(server, "resourcepacks/Chunky-1.4.15.jar", chunky_old_);
  // The new name holds the user's own bytes, so the resourcepacks update must clash and keep both
  // files.
  put(server, "resourcepacks/Chunky-1.4.16.jar", "the user's own file");
  int status = 0;
  EXPECT_EQ(update_one(server, "mods/Chunky-1.4.15.jar.disabled", &status),
            R"({"updated":{"old_name":"Chunky-1.4.15.jar.disabled","new_name":"Chunky-1.4.16.jar.disabled"}})");
  EXPECT_EQ(names_in(server.dir / "mods"), std::vector<std::string>{"Chunky-1.4.16.jar.disabled"});
  EXPECT_TRUE(update_one(server, "resourcepacks/Chunky-1.4.15.jar", &status)
                  .starts_with("a different file named Chunky-1.4.16.jar is already in the folder"));
  EXPECT_EQ(status, 502);
  EXPECT_EQ(names_in(server.dir / "resourcepacks"),
            (std::vector<std::string>{"Chunky-1.4.15.jar", "Chunky-1.4.16.jar"}));
}

// A catalogue file name containing a newline and a terminal escape sequence is refused before any
// download. The sentence writes each control byte as \x and two upper-case hex digits.
TEST_F(ContentUpdates, ANewFileNameWithControlCharactersIsRefused) {
  fake_.add_version({"ctrl0001", "CtrlName", "1", {{"ctrl-1.jar", mod_jar("ctrl", "1")}}});
  // "\n" becomes \x0A and ESC becomes \x1B in the sentence below.
  fake_.add_version({"ctrl0002", "CtrlName", "2", {{"ctrl\n2\x1b[2J.jar", mod_jar("ctrl", "2")}}});
  fake_.add_project({"CtrlName", "ctrl", "Ctrl"});
  const auto server = add_server(server::Loader::fabric);
  put(server, "mods/ctrl-1.jar", mod_jar("ctrl", "1"));
  int status = 0;
  EXPECT_EQ(update_one(server, "mods/ctrl-1.jar", &status),
            "Modrinth names the file \"ctrl\\x0A2\\x1B[2J.jar\", which holds control characters, so it is not written");
  EXPECT_EQ(status, 502);
  // Update-all lists the same refusal as its one failure.
  const auto all = json::parse(call("POST", server, "/modrinth/update-all").body).as_object();
  EXPECT_EQ(json::serialize(all.at("failed")),
            json::serialize(json::array{json::object{
                {"file", "ctrl-1.jar"},
                {"message", "Modrinth names the file \"ctrl\\x0A2\\x1B[2J.jar\", which holds control characters, "
                            "so it is not written"}}}));
  EXPECT_EQ(names_in(server.dir / "mods"), std::vector<std::string>{"ctrl-1.jar"});
  // The refusal comes before any download request is sent.
  EXPECT_EQ(fake_.count("GET", "/files/"), 0U);
}


// The owner changes a mod while its update downloads the new version (the
// download held by the test): the owner's change stands, and the update
// tells that file as changed and replaces nothing.
class ContentDuringUpdates : public ContentUpdates {
 protected:
  // Downloads are held while each test acts, so the fake's stall window is widened to 30 s before
  // the base SetUp runs, so that a held answer is not treated as a stall.
  void SetUp() override {
    fake_.set_stall_window(std::chrono::seconds(30));  // a held answer is no stall
    ContentUpdates::SetUp();
    fake_.add_project({"AlphaMod", "alpha", "Alpha"});
    fake_.add_version({"alph0009", "AlphaMod", "0.9", {{"alpha-0.9.jar", alpha_09_}}});
    fake_.add_version({"alph0010", "AlphaMod", "1.0", {{"alpha-1.0.jar", alpha_10_}}});
    fake_.add_version({"alph0020", "AlphaMod", "2.0", {{"alpha-2.0.jar", alpha_20_}}});
    fake_.add_project({"SameyMod", "samey", "Samey"});
    fake_.add_version({"samy0001", "SameyMod", "1", {{"samey.jar", samey_1_}}});
    fake_.add_version({"samy0002", "SameyMod", "2", {{"samey.jar", samey_2_}}});
  }

  // An update-one of `path`, or an update-all, under way.
  std::future<web::testing::Reply> begin_update(const server::ServerInstance& server, const std::string& path) {
    // Runs on its own thread so the test can act while the update waits on a held download. The
    // server and path are copied into the task. An empty path means update-all.
    return std::async(std::launch::async, [this, server, path] {
      if (path.empty()) return call("POST", server, "/modrinth/update-all");
      return call("POST", server, "/modrinth/update-one", R"({"path":")" + path + R"("})");
    });
  }

  // Alpha has three versions: 0.9 for switching back, 1.0 to start from and 2.0 as the held
  // update.
  const std::string alpha_09_ = mod_jar("alpha", "0.9");
  const std::string alpha_10_ = mod_jar("alpha", "1.0");
  const std::string alpha_20_ = mod_jar("alpha", "2.0");
  // Samey keeps its file name across versions, for the same-name row.
  const std::string samey_1_ = mod_jar("samey", "1");
  const std::string samey_2_ = mod_jar("samey", "2");
};

// For each row, the update's download is held, the owner acts on the mod, and then the download is
// released. The update must report the file as changed, replace nothing, and send one event. mods
// must hold exactly what the owner left.
TEST_F(ContentDuringUpdates, WhatTheOwnerDoesMeanwhileStands) {
  using Act = std::function<void(const server::ServerInstance&)>;
  // Each act uses the manager or the routes the dashboard uses, not the file system directly.
  const Act disable = [&](const server::ServerInstance& server) {
    ASSERT_TRUE(run(manager_->set_file_enabled(server.id, "mods/alpha-1.0.jar", false)));
  };
  const Act enable = [&](const server::ServerInstance& server) {
    ASSERT_TRUE(run(manager_->set_file_enabled(server.id, "mods/alpha-1.0.jar.disabled", true)));
  };
  const Act remove = [&](const server::ServerInstance& server) {
    ASSERT_TRUE(run(manager_->delete_file(server.id, "mods/alpha-1.0.jar")));
  };
  // Installs 0.9 and then deletes 1.0, leaving only the older version in place.
  const Act switch_back = [&](const server::ServerInstance& server) {  // as the Content tab switches versions
    const auto installed = call("POST", server, "/modrinth/install", R"({"project_type":"mod","version_id":"alph0009"})");
    ASSERT_EQ(installed.status, 200) << installed.body;
    ASSERT_TRUE(run(manager_->delete_file(server.id, "mods/alpha-1.0.jar")));
  };
  const Act own_build = [&](const server::ServerInstance& server) {
    ASSERT_TRUE(upload(server, "mods", "alpha-1.0.jar", "the owner's own build"));
  };
  const Act own_samey = [&](const server::ServerInstance& server) {
    ASSERT_TRUE(upload(server, "mods", "samey.jar", "the owner's own samey"));
  };
  // after maps each file name to its bytes; an empty map means mods ends up empty.
  struct Case {
    const char* what;
    std::string path;  // updated by update-one; empty: update-all
    std::pair<std::string, std::string> before;
    std::string held;  // the download held
    Act act;
    std::map<std::string, std::string> after;  // what mods/ then holds
  };
  const std::pair<std::string, std::string> alpha{"alpha-1.0.jar", alpha_10_};
  const std::string alpha_file = "/files/alpha-2.0.jar";
  const std::vector<Case> cases = {
      {"disabled", "mods/alpha-1.0.jar", alpha, alpha_file, disable, {{"alpha-1.0.jar.disabled", alpha_10_}}},
      {"disabled during update-all", "", alpha, alpha_file, disable, {{"alpha-1.0.jar.disabled", alpha_10_}}},
      {"enabled", "mods/alpha-1.0.jar.disabled", {"alpha-1.0.jar.disabled", alpha_10_}, alpha_file, enable,
       {{"alpha-1.0.jar", alpha_10_}}},
      {"deleted", "mods/alpha-1.0.jar", alpha, alpha_file, remove, {}},
      {"deleted during update-all", "", alpha, alpha_file, remove, {}},
      {"switched to an older version", "mods/alpha-1.0.jar", alpha, alpha_file, switch_back,
       {{"alpha-0.9.jar", alpha_09_}}},
      {"switched during update-all", "", alpha, alpha_file, switch_back, {{"alpha-0.9.jar", alpha_09_}}},
      {"uploaded again with other bytes", "mods/alpha-1.0.jar", alpha, alpha_file, own_build,
       {{"alpha-1.0.jar", "the owner's own build"}}},
      {"uploaded again during update-all", "", alpha, alpha_file, own_build,
       {{"alpha-1.0.jar", "the owner's own build"}}},
      {"a file of the same name uploaded again", "mods/samey.jar", {"samey.jar", samey_1_}, "/files/samey.jar",
       own_samey, {{"samey.jar", "the owner's own samey"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto server = add_server(server::Loader::fabric);
    put(server, "mods/" + c.before.first, c.before.second);
    // The held request for the new file lets the test act while the update is mid-download.
    const auto held = fake_.hold("GET", c.held);
    auto events = manager_->events().subscribe();
    auto update = begin_update(server, c.path);
    // Waits until the update's request has reached the fake, so the act really happens during the
    // download.
    ASSERT_TRUE(held->arrived());
    c.act(server);
    held->let_all_go();
    const auto reply = update.get();

    const std::string file = c.before.first;
    // The sentence both forms use. update-all wraps it as "1 of 1 mods could not be updated: file
    // (sentence)".
    const std::string changed = file + " changed while it was being updated; nothing was replaced";
    if (c.path.empty()) {
      EXPECT_EQ(reply.status, 200);
      const std::string message = "1 of 1 mods could not be updated: " + file + " (" + changed + ")";
      EXPECT_EQ(reply.body, R"({"updated":[],"failed":[{"file":")" + file + R"(","message":")" + changed +
                                R"("}],"message":")" + message + R"("})");
      EXPECT_EQ(told(events), std::vector<std::string>{content_failed(server, message)});
    } else {
      EXPECT_EQ(reply.status, 502);
      EXPECT_EQ(reply.body, changed);
      EXPECT_EQ(told(events), std::vector<std::string>{content_failed(server, changed)});
    }
    // after is a map, so the names come out sorted, matching names_in.
    std::vector<std::string> names;
    for (const auto& [name, bytes] : c.after) {
      names.push_back(name);
      EXPECT_EQ(read(server.dir / "mods" / name), bytes) << name;
    }
    EXPECT_EQ(names_in(server.dir / "mods"), names);
  }
}

// Mods whose names a plugin wrote in ISO-8859-1: the sentences of their
// failed updates write each byte out, as their rows show them, so the two
// never read alike.
TEST_F(ContentDuringUpdates, FailuresNameFilesThatAreNotUtf8ByTheirBytes) {
  // File names containing the single bytes 0xFC and 0xE4, which are not valid UTF-8 on their own.
  // Each failure sentence must write them as \xFC and \xE4.
  const auto server = add_server(server::Loader::fabric);
  put(server, "mods/M\xFC" "ller.jar", taken_old_);  // its new name is taken
  put(server, "mods/taken-2.jar", "the user's file");
  CatalogueFile bad{"Chunky-1.4.17.jar", "served bytes"};
  bad.listed_sha512 = core::sha512_hex("what the version lists");
  fake_.add_version({"chunk017", "fALzjamp", "1.4.17", {bad}});
  // Holds Chunky 1.4.15's bytes, so its update targets 1.4.17, whose digest fails.
  put(server, "mods/M\xE4" "ller.jar", chunky_old_);  // its download does not match
  const auto all = json::parse(call("POST", server, "/modrinth/update-all").body).as_object();
  const std::string message(all.at("message").as_string());
  EXPECT_NE(message.find("M\\xFCller.jar (a different file named taken-2.jar"), std::string::npos) << message;
  EXPECT_NE(message.find("M\\xE4ller.jar (the download of Chunky-1.4.17.jar"), std::string::npos) << message;

  // Now holds Alpha 1.0's bytes, so its update downloads alpha-2.0.jar, which is held.
  put(server, "mods/M\xE4" "ller.jar", alpha_10_);  // removed while its update downloads
  const auto held = fake_.hold("GET", "/files/alpha-2.0.jar");
  auto update = std::async(std::launch::async, [this, &server] {
    // This request names the file under an id key, with the byte percent-encoded in the path.
    return call("POST", server, "/modrinth/update-one", R"({"id":"mods/M%E4ller.jar"})");
  });
  ASSERT_TRUE(held->arrived());
  // Deleted while the download is held, so the update finds the file changed.
  ASSERT_TRUE(run(manager_->delete_file(server.id, "mods/M\xE4" "ller.jar")));
  held->let_all_go();
  EXPECT_EQ(update.get().body, "M\\xE4ller.jar changed while it was being updated; nothing was replaced");
}

// The owner removes the whole mods folder while an update downloads: every
// mod the update was to replace is told as left because of that, and no
// folder is made again.
TEST_F(ContentDuringUpdates, AFolderRemovedMeanwhileIsTold) {
  // Alpha and Beta both have a newer version, so update-all has two mods to replace when the
  // folder disappears.
  const std::string beta_10 = mod_jar("beta", "1.0");
  fake_.add_project({"BetaMod", "beta", "Beta"});
  fake_.add_version({"beta0010", "BetaMod", "1.0", {{"beta-1.0.jar", beta_10}}});
  fake_.add_version({"beta0020", "BetaMod", "2.0", {{"beta-2.0.jar", mod_jar("beta", "2.0")}}});
  const std::string gone = "the folder mods was moved or removed meanwhile, so nothing was changed in it";
  // The update-one pass and then the update-all pass.
  for (const std::string path : {"mods/alpha-1.0.jar", ""}) {
    SCOPED_TRACE(path);
    const auto server = add_server(server::Loader::fabric);
    put(server, "mods/alpha-1.0.jar", alpha_10_);
    put(server, "mods/beta-1.0.jar", beta_10);
    fake_.clear_requests();
    const auto alpha = fake_.hold("GET", "/files/alpha-2.0.jar");
    const auto beta = fake_.hold("GET", "/files/beta-2.0.jar");
    auto update = begin_update(server, path);
    // Waits until the first download has been asked for, then removes the folder while every held
    // download is still pending.
    ASSERT_TRUE(test::eventually([&] { return fake_.count("GET", "/files/") == 1; }, std::chrono::seconds(30)));
    ASSERT_TRUE(run(manager_->delete_file(server.id, "mods")));
    alpha->let_all_go();
    beta->let_all_go();
    const auto reply = update.get();
    if (path.empty()) {
      EXPECT_EQ(reply.status, 200);
      const json::value answer = json::parse(reply.body);
      // In update-all, both mods are reported with the folder sentence, not only the one that was
      // downloading.
      ASSERT_EQ(answer.at("failed").as_array().size(), 2U) << reply.body;
      for (const auto& failed : answer.at("failed").as_array()) {
        EXPECT_EQ(std::string(failed.at("message").as_string()), gone);
      }
    } else {
      EXPECT_EQ(reply.status, 502);
      EXPECT_EQ(reply.body, gone);
    }
    // The update must not create the folder again to place its file.
    EXPECT_FALSE(fs::exists(server.dir / "mods"));
  }
}

// Two updates of one mod at once: the second to place counts the first's
// work as its own, and one version stays.
TEST_F(ContentDuringUpdates, TwoUpdatesOfOneModMakeOneVersion) {
  // An update-one and an update-all of the same mod wait on one held download. Whichever places
  // second counts the first one's file as its own result, so both report the update and neither
  // sends an event.
  const std::string updated = R"({"old_name":"alpha-1.0.jar","new_name":"alpha-2.0.jar"})";
  const auto server = add_server(server::Loader::fabric);
  put(server, "mods/alpha-1.0.jar", alpha_10_);
  const auto held = fake_.hold("GET", "/files/alpha-2.0.jar");
  auto events = manager_->events().subscribe();
  auto one = begin_update(server, "mods/alpha-1.0.jar");
  auto all = begin_update(server, "");
  // Both updates have asked for the file before either is released.
  ASSERT_TRUE(held->arrived(2));
  // Releases one download, then waits up to 3000 polls of 10 ms, that is 30 s, for one of the two
  // answers to be ready.
  held->let_one_go();
  const auto ready = [](std::future<web::testing::Reply>& reply) {
    return reply.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  };
  for (int i = 0; i < 3000 && !ready(one) && !ready(all); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(ready(one) || ready(all));
  // Only then is the second download released, so the two placements happen one after the other.
  held->let_one_go();
  const auto first = one.get();
  const auto second = all.get();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"updated":)" + updated + "}");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, R"({"updated":[)" + updated + R"(],"failed":[],"message":null})");
  EXPECT_TRUE(told(events).empty());
  EXPECT_EQ(names_in(server.dir / "mods"), std::vector<std::string>{"alpha-2.0.jar"});
  EXPECT_EQ(read(server.dir / "mods/alpha-2.0.jar"), alpha_20_);
}

// The Files tab's changes of a content folder wait for its turn, also through
// a link to the folder; changes elsewhere do not.
TEST_F(ContentDuringUpdates, TheFilesTabChangesAContentFolderInItsTurn) {
  // Locks the turns of two content folders directly. Deleting, disabling and uploading into them
  // must wait, even when mods is a link to a folder elsewhere, while an upload into world goes
  // through at once.
  const auto server = add_server(server::Loader::fabric);
  const fs::path shared = temp_.path() / "shared-mods";
  fs::create_directories(shared);
  // mods is a link to a folder outside the server directory; its turn is that folder's turn.
  fs::create_directory_symlink(shared, server.dir / "mods");
  put(server, "mods/a.jar", "a");
  put(server, "mods/b.jar", "b");
  fs::create_directories(server.dir / "resourcepacks");
  // Opens the folder and asks for its turn by descriptor, so the link and its target resolve to
  // the same turn.
  const auto turn_of = [](const fs::path& folder) {
    const platform::UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return server::files::content_folder_turn(opened.get());
  };
  const auto mods_turn = turn_of(shared);
  const auto packs_turn = turn_of(server.dir / "resourcepacks");
  // Holding both guards blocks every change to these folders until reset().
  std::optional<core::MutexGuard> mods = run(mods_turn->lock());
  std::optional<core::MutexGuard> packs = run(packs_turn->lock());
  std::vector<std::future<bool>> waiting;
  const auto meanwhile = [&waiting](std::function<bool()> change) {
    waiting.push_back(std::async(std::launch::async, std::move(change)));
  };
  meanwhile([&] { return bool(run(manager_->delete_file(server.id, "mods/a.jar"))); });
  meanwhile([&] { return bool(run(manager_->set_file_enabled(server.id, "mods/b.jar", false))); });
  meanwhile([&] { return bool(upload(server, "resourcepacks", "pack.zip", "pack")); });
  // world is not a content folder, so this upload finishes while the turns are held.
  EXPECT_TRUE(upload(server, "world", "level.dat", "level"));
  // After 300 ms, all three waiting changes are still pending and nothing has changed on disk.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto& change : waiting) EXPECT_EQ(change.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(names_in(shared), (std::vector<std::string>{"a.jar", "b.jar"}));
  EXPECT_FALSE(fs::exists(server.dir / "resourcepacks/pack.zip"));  // its content waits beside it
  // Releasing the turns lets the waiting changes run; each must then succeed.
  mods.reset();
  packs.reset();
  for (auto& change : waiting) EXPECT_TRUE(change.get());
  // a.jar was deleted and b.jar disabled, both inside the linked folder.
  EXPECT_EQ(names_in(shared), std::vector<std::string>{"b.jar.disabled"});
  EXPECT_EQ(names_in(server.dir / "resourcepacks"), std::vector<std::string>{"pack.zip"});
}

}  // namespace
}  // namespace hq::content_test
