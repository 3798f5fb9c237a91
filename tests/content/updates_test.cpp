// Updates of one file and of the whole mods folder.

#include "content/content_fixture.hpp"

#include <algorithm>
#include <array>
#include <map>

namespace hq::content_test {
namespace {

namespace json = boost::json;

class ContentUpdates : public ContentTest {
 protected:
  void SetUp() override {
    ContentTest::SetUp();
    for (const char* id : {"fALzjamp", "gvQqBUqZ", "SameName", "TakenNam"}) fake_.add_project({id, id, id});
    fake_.add_version({"chunkOld", "fALzjamp", "1.4.15", {{"Chunky-1.4.15.jar", chunky_old_}}});
    fake_.add_version({"dPliWter", "fALzjamp", "1.4.16", {{"Chunky-1.4.16.jar", chunky_new_}}});
    fake_.add_version({"lith0600", "gvQqBUqZ", "0.6.0", {{"lithium-0.6.0.jar", lithium_}}});
    fake_.add_version({"same0001", "SameName", "1", {{"same.jar", same_old_}}});
    fake_.add_version({"same0002", "SameName", "2", {{"same.jar", same_new_}}});
    fake_.add_version({"take0001", "TakenNam", "1", {{"taken-1.jar", taken_old_}}});
    fake_.add_version({"take0002", "TakenNam", "2", {{"taken-2.jar", mod_jar("taken", "2")}}});
  }

  std::string update_one(const server::ServerInstance& server, const std::string& path, int* status = nullptr) {
    const auto reply = call("POST", server, "/modrinth/update-one", R"({"path":")" + path + R"("})");
    if (status) *status = reply.status;
    return reply.body;
  }

  const std::string chunky_old_ = mod_jar("chunky", "1.4.15");
  const std::string chunky_new_ = mod_jar("chunky", "1.4.16");
  const std::string lithium_ = mod_jar("lithium", "0.6.0");
  const std::string same_old_ = mod_jar("same", "1");
  const std::string same_new_ = mod_jar("same", "2");
  const std::string taken_old_ = mod_jar("taken", "1");
};

TEST_F(ContentUpdates, UpdateOneTable) {
  const auto server = add_server(server::Loader::fabric);
  put(server, "mods/Chunky-1.4.15.jar", chunky_old_);
  put(server, "mods/lithium-0.6.0.jar", lithium_);
  put(server, "mods/same.jar", same_old_);
  put(server, "mods/taken-1.jar", taken_old_);
  put(server, "mods/taken-2.jar", "another file the user named so");
  put(server, "resourcepacks/Chunky-1.4.15.jar.disabled", chunky_old_);
  put(server, "server.properties", "motd=x\n");
  put(server, "world/Chunky-1.4.15.jar", chunky_old_);
  fs::create_directories(temp_.path() / "outside");
  std::ofstream(temp_.path() / "outside/Chunky-1.4.15.jar", std::ios::binary) << chunky_old_;

  struct Case {
    std::string path;
    int status;
    std::string body;  // the whole answer, or the start of the error
  };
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
    EXPECT_TRUE(body.starts_with(c.body)) << body;
  }
  EXPECT_EQ(names_in(server.dir / "mods"),
            (std::vector<std::string>{"Chunky-1.4.16.jar", "lithium-0.6.0.jar", "same.jar", "taken-1.jar",
                                      "taken-2.jar"}));
  EXPECT_EQ(read(server.dir / "mods/Chunky-1.4.16.jar"), chunky_new_);
  EXPECT_EQ(read(server.dir / "mods/same.jar"), same_new_);
  EXPECT_EQ(read(server.dir / "mods/taken-1.jar"), taken_old_);
  EXPECT_EQ(read(server.dir / "mods/taken-2.jar"), "another file the user named so");
  EXPECT_EQ(names_in(server.dir / "resourcepacks"), std::vector<std::string>{"Chunky-1.4.16.jar.disabled"});
  EXPECT_EQ(read(server.dir / "world/Chunky-1.4.15.jar"), chunky_old_);
  EXPECT_EQ(read(temp_.path() / "outside/Chunky-1.4.15.jar"), chunky_old_);
}

TEST_F(ContentUpdates, DigestMismatchLeavesTheOldFileAndNothingElse) {
  const auto server = add_server(server::Loader::fabric);
  put(server, "mods/Chunky-1.4.15.jar", chunky_old_);
  CatalogueFile bad{"Chunky-1.4.17.jar", "served bytes"};
  bad.listed_sha512 = core::sha512_hex("what the version lists");
  fake_.add_version({"chunk017", "fALzjamp", "1.4.17", {bad}});
  int status = 0;
  const std::string body = update_one(server, "mods/Chunky-1.4.15.jar", &status);
  EXPECT_EQ(status, 502);
  EXPECT_EQ(body, "the download of Chunky-1.4.17.jar does not match its SHA-512 digest");
  EXPECT_EQ(names_in(server.dir / "mods"), std::vector<std::string>{"Chunky-1.4.15.jar"});

  const auto all = call("POST", server, "/modrinth/update-all");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.body,
            R"({"updated":[],"failed":[{"file":"Chunky-1.4.15.jar","message":"the download of Chunky-1.4.17.jar )"
            R"(does not match its SHA-512 digest"}],"message":"1 of 1 mods could not be updated: Chunky-1.4.15.jar )"
            R"x((the download of Chunky-1.4.17.jar does not match its SHA-512 digest)"})x");
  EXPECT_EQ(names_in(server.dir / "mods"), std::vector<std::string>{"Chunky-1.4.15.jar"});
}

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
  EXPECT_EQ(names_in(server.dir / "mods"),
            (std::vector<std::string>{"Chunky-1.4.16.jar", "UPPER.JAR", "lithium-0.6.0.jar", "old.jar.disabled",
                                      "same.jar", "taken-1.jar", "taken-2.jar"}));
  EXPECT_EQ(read(server.dir / "mods/same.jar"), same_old_);
  EXPECT_EQ(read(server.dir / "mods/taken-2.jar"), "the user's file");
  EXPECT_EQ(fake_.count("POST", "/v2/version_files"), 1U);

  const auto empty = add_server(server::Loader::fabric);
  put(empty, "mods/readme.txt", "x");
  fake_.clear_requests();
  const auto nothing = call("POST", empty, "/modrinth/update-all");
  EXPECT_EQ(nothing.body, R"({"updated":[],"failed":[],"message":null})");
  EXPECT_TRUE(fake_.requests().empty());

  const auto missing = call("POST", add_server(server::Loader::fabric), "/modrinth/update-all");
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(missing.body, "No such file or directory (os error 2)");
  const auto unknown = call("POST", server::ServerId::random().to_string(), "/modrinth/update-all");
  EXPECT_EQ(unknown.status, 502);
  EXPECT_EQ(unknown.body, "no such server");
}

// The content_failed events sent since `events` subscribed, as sent.
template <class Receiver>
std::vector<std::string> told(Receiver& events) {
  std::vector<std::string> sent;
  for (auto event = events.try_recv(); event; event = events.try_recv()) sent.push_back(*event);
  return sent;
}

std::string content_failed(const server::ServerInstance& server, const std::string& message) {
  return json::serialize(
      json::object{{"message", message}, {"server_id", server.id.to_string()}, {"type", "content_failed"}});
}

// What update-all's answer lists as failed, by file, and the failures as its
// sentence names them, in the answer's order.
struct FailedList {
  std::map<std::string, std::string> by_file;
  std::vector<std::string> named;
};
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

std::vector<std::string> keys_of(const json::object& object) {
  std::vector<std::string> keys;
  for (const auto& member : object) keys.emplace_back(member.key());
  return keys;
}

TEST_F(ContentUpdates, UpdateAllTellsEachFileItCouldNotUpdateOnceAndUpdatesTheRest) {
  enum class Served { newer_file, status_500, other_bytes };
  struct Case {
    const char* what;
    std::array<Served, 3> served;
  };
  const std::vector<Case> cases = {
      {"downloads answering 500", {Served::status_500, Served::status_500, Served::status_500}},
      {"bytes that fail the digest", {Served::other_bytes, Served::other_bytes, Served::other_bytes}},
      {"one good file and two failing", {Served::newer_file, Served::status_500, Served::other_bytes}},
  };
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
      if (c.served[mod] == Served::other_bytes) newer.listed_sha512 = core::sha512_hex("what the version lists");
      fake_.add_version({id + "v2", id, "2", {newer}});
      put(server, "mods/" + old_name, mod_jar(id, "1"));
      switch (c.served[mod]) {
        case Served::newer_file:
          updated.push_back(new_name);
          after.push_back(new_name);
          break;
        case Served::status_500:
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
    std::sort(after.begin(), after.end());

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
    for (const auto& one : failed.named) named += (named.empty() ? "" : "; ") + one;
    const std::string message = std::to_string(failures.size()) + " of 3 mods could not be updated: " + named;
    EXPECT_EQ(answer.at("message"), json::value(message));
    EXPECT_EQ(reply.body.find(fake_.server().base_url()), std::string::npos) << reply.body;
    EXPECT_EQ(told(events), std::vector<std::string>{content_failed(server, message)});
    EXPECT_EQ(names_in(server.dir / "mods"), after);
    for (const auto& [name, bytes] : kept) EXPECT_EQ(read(server.dir / "mods" / name), bytes) << name;

    // Update-one of a file that failed answers its sentence, as its event.
    const auto& [first, why] = *failures.begin();
    int status = 0;
    EXPECT_EQ(update_one(server, "mods/" + first, &status), why);
    EXPECT_EQ(status, 502);
    EXPECT_EQ(told(events), std::vector<std::string>{content_failed(server, why)});
  }
}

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
  fake_.server().route("GET", "/v2/project/" + lookup + "/version", test::Reply::text(503, "down"));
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
  const std::string message = "5 of 6 mods could not be updated: " + failed.named[0] + "; " + failed.named[1] + "; " +
                              failed.named[2] + "; and 2 more";
  EXPECT_EQ(answer.at("message"), json::value(message));
  EXPECT_EQ(told(events), std::vector<std::string>{content_failed(server, message)});
  EXPECT_EQ(names_in(server.dir / "mods"),
            (std::vector<std::string>{"Chunky-1.4.16.jar", "dl1-1.jar", "dl2-1.jar", "dl3-1.jar", "dl4-1.jar",
                                      "homemade.jar", "lithium-0.6.0.jar", "look-1.jar", "same.jar"}));
}

// Another update (of the same folder, asked twice) placed the new version
// while this one downloaded it: the update is made, and nothing is told as
// failed.
TEST_F(ContentUpdates, AnUpdateWhoseNewVersionArrivedMeanwhileIsMade) {
  const std::string updated = R"({"old_name":"Chunky-1.4.15.jar","new_name":"Chunky-1.4.16.jar"})";
  for (const bool all : {true, false}) {
    SCOPED_TRACE(all ? "update-all" : "update-one");
    const auto server = add_server(server::Loader::fabric);
    put(server, "mods/Chunky-1.4.15.jar", chunky_old_);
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
    EXPECT_TRUE(told(events).empty());
    EXPECT_EQ(names_in(server.dir / "mods"), std::vector<std::string>{"Chunky-1.4.16.jar"});
    EXPECT_EQ(read(server.dir / "mods/Chunky-1.4.16.jar"), chunky_new_);
  }
}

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
    EXPECT_EQ(fake_.count("GET", "/files/"), 0U);  // nothing to download
    EXPECT_TRUE(run(manager_->get(server.id))->restart_recommended);
  }

  // A disabled old copy beside a disabled newest one; a file of the new name
  // with other bytes still stays, and so does the old copy.
  const auto server = add_server(server::Loader::fabric);
  put(server, "mods/Chunky-1.4.15.jar.disabled", chunky_old_);
  put(server, "mods/Chunky-1.4.16.jar.disabled", chunky_new_);
  put(server, "resourcepacks/Chunky-1.4.15.jar", chunky_old_);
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

TEST_F(ContentUpdates, ANewFileNameWithControlCharactersIsRefused) {
  fake_.add_version({"ctrl0001", "CtrlName", "1", {{"ctrl-1.jar", mod_jar("ctrl", "1")}}});
  fake_.add_version({"ctrl0002", "CtrlName", "2", {{"ctrl\n2\x1b[2J.jar", mod_jar("ctrl", "2")}}});
  fake_.add_project({"CtrlName", "ctrl", "Ctrl"});
  const auto server = add_server(server::Loader::fabric);
  put(server, "mods/ctrl-1.jar", mod_jar("ctrl", "1"));
  int status = 0;
  EXPECT_EQ(update_one(server, "mods/ctrl-1.jar", &status),
            "Modrinth names the file \"ctrl\\x0A2\\x1B[2J.jar\", which holds control characters, so it is not written");
  EXPECT_EQ(status, 502);
  const auto all = json::parse(call("POST", server, "/modrinth/update-all").body).as_object();
  EXPECT_EQ(json::serialize(all.at("failed")),
            json::serialize(json::array{json::object{
                {"file", "ctrl-1.jar"},
                {"message", "Modrinth names the file \"ctrl\\x0A2\\x1B[2J.jar\", which holds control characters, "
                            "so it is not written"}}}));
  EXPECT_EQ(names_in(server.dir / "mods"), std::vector<std::string>{"ctrl-1.jar"});
  EXPECT_EQ(fake_.count("GET", "/files/"), 0U);
}

}  // namespace
}  // namespace hq::content_test
