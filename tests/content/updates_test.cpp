// Updates of one file and of the whole mods folder.

#include "content/content_fixture.hpp"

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
  EXPECT_EQ(all.body, R"({"updated":[]})");
  EXPECT_EQ(names_in(server.dir / "mods"), std::vector<std::string>{"Chunky-1.4.15.jar"});
}

TEST_F(ContentUpdates, UpdateAllReplacesWhatItSafelyCan) {
  const auto server = add_server(server::Loader::fabric);
  put(server, "mods/Chunky-1.4.15.jar", chunky_old_);
  put(server, "mods/lithium-0.6.0.jar", lithium_);
  put(server, "mods/same.jar", same_old_);              // same name: skipped
  put(server, "mods/taken-1.jar", taken_old_);          // new name taken: skipped
  put(server, "mods/taken-2.jar", "the user's file");
  put(server, "mods/old.jar.disabled", chunky_old_);    // disabled: not taken
  put(server, "mods/UPPER.JAR", chunky_old_);           // not taken
  const auto reply = call("POST", server, "/modrinth/update-all");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"updated":[{"old_name":"Chunky-1.4.15.jar","new_name":"Chunky-1.4.16.jar"}]})");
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
  EXPECT_EQ(nothing.body, R"({"updated":[]})");
  EXPECT_TRUE(fake_.requests().empty());

  const auto missing = call("POST", add_server(server::Loader::fabric), "/modrinth/update-all");
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(missing.body, "No such file or directory (os error 2)");
  const auto unknown = call("POST", server::ServerId::random().to_string(), "/modrinth/update-all");
  EXPECT_EQ(unknown.status, 502);
  EXPECT_EQ(unknown.body, "no such server");
}

TEST_F(ContentUpdates, AnOldCopyBesideTheNewestIsRemovedAndReported) {
  const std::string updated = R"({"old_name":"Chunky-1.4.15.jar","new_name":"Chunky-1.4.16.jar"})";
  struct Case {
    std::string route;
    std::string body;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"/modrinth/update-all", "", R"({"updated":[)" + updated + "]}"},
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
  EXPECT_EQ(call("POST", server, "/modrinth/update-all").body, R"({"updated":[]})");
  EXPECT_EQ(names_in(server.dir / "mods"), std::vector<std::string>{"ctrl-1.jar"});
  EXPECT_EQ(fake_.count("GET", "/files/"), 0U);
}

}  // namespace
}  // namespace hq::content_test
