// The installed-content listing: files identified by their digests in one
// batched look-up, update flags, and a Modrinth that is down.

#include "content/content_fixture.hpp"

#include <map>

namespace hq::content_test {
namespace {

namespace json = boost::json;

class ContentListing : public ContentTest {
 protected:
  void SetUp() override {
    ContentTest::SetUp();
    fake_.add_project({"fALzjamp", "chunky", "Chunky", "mod", "optional", "required"});
    fake_.add_project({"P7dR8mSH", "fabric-api", "Fabric API", "mod", "required", "required"});
    fake_.add_project({"gvQqBUqZ", "lithium", "Lithium", "mod", "optional", "optional"});
    fake_.add_project({"RPack001", "faithful", "Faithful", "resourcepack", "required", "unsupported"});
    fake_.add_version({"chunkOld", "fALzjamp", "1.4.15", {{"Chunky-1.4.15.jar", chunky_old_}}});
    fake_.add_version({"dPliWter", "fALzjamp", "1.4.16", {{"Chunky-1.4.16.jar", mod_jar("chunky", "1.4.16")}}});
    fake_.add_version({"fapi0907", "P7dR8mSH", "0.90.7", {{"fabric-api-0.90.7.jar", fabric_api_}}});
    fake_.add_version({"lith0501", "gvQqBUqZ", "0.5.1", {{"lithium-0.5.1.jar", lithium_old_}}});
    fake_.add_version({"lith0600", "gvQqBUqZ", "0.6.0", {{"lithium-0.6.0.jar", mod_jar("lithium", "0.6.0")}}});
    fake_.add_version({"faith001", "RPack001", "1.0", {{"faithful.zip", pack_}}});
  }

  static std::map<std::string, json::object> by_name(const std::string& body) {
    std::map<std::string, json::object> out;
    const json::value parsed = json::parse(body);
    for (const auto& entry : parsed.as_array()) {
      out[std::string(entry.at("filename").as_string())] = entry.as_object();
    }
    return out;
  }

  const std::string chunky_old_ = mod_jar("chunky", "1.4.15");
  const std::string fabric_api_ = mod_jar("fabric-api", "0.90.7");
  const std::string lithium_old_ = mod_jar("lithium", "0.5.1");
  const std::string pack_ = zip_of({{"pack.mcmeta", R"({"pack":{"pack_format":34}})"}});
};

// Each of the two Chunky copies is identified by its digest alone, so a file with any name is
// still matched to its project and version.
TEST_F(ContentListing, IdentifiesAModsFolderInOneBatchedLookUp) {
  const auto server = add_server(server::Loader::fabric);
  put(server, "mods/Chunky-1.4.15.jar", chunky_old_);
  put(server, "mods/chunky-copy.jar", chunky_old_);
  put(server, "mods/fabric-api-0.90.7.jar", fabric_api_);
  put(server, "mods/lithium-0.5.1.jar.disabled", lithium_old_);
  put(server, "mods/unknown.zip", mod_jar("homemade", "1"));
  // Every one of these is left out of the listing: an upper-case extension, a text file, a bare
  // ".disabled" with no archive name before it, and a file nested in a folder that is itself named
  // like a jar.
  for (const char* skipped : {"mods/A.JAR", "mods/notes.txt", "mods/a.disabled", "mods/x.jar/inner.txt"}) {
    put(server, skipped, "not content");
  }
  put(server, "resourcepacks/faithful.zip", pack_);

  const auto reply = call("GET", server, "/content");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto entries = by_name(reply.body);
  // The six are the two Chunky copies, Fabric API, the disabled Lithium, unknown.zip and
  // faithful.zip; none of the four skipped files adds an entry.
  ASSERT_EQ(entries.size(), 6U) << reply.body;
  // Folder by folder: every mods entry before the resource pack.
  EXPECT_EQ(json::parse(reply.body).as_array().back().at("filename"), "faithful.zip");

  EXPECT_EQ(entries.at("Chunky-1.4.15.jar").at("update_available"), true);
  EXPECT_EQ(entries.at("chunky-copy.jar").at("update_available"), true);
  EXPECT_EQ(entries.at("Chunky-1.4.15.jar").at("version_number"), "1.4.15");
  EXPECT_EQ(entries.at("Chunky-1.4.15.jar").at("title"), "Chunky");
  // Fabric API has only the 0.90.7 version in the fake, so its installed file is already the
  // newest.
  EXPECT_EQ(entries.at("fabric-api-0.90.7.jar").at("update_available"), false);
  EXPECT_EQ(entries.at("fabric-api-0.90.7.jar").at("client_side"), "required");
  const auto& disabled = entries.at("lithium-0.5.1.jar.disabled");
  EXPECT_EQ(disabled.at("disabled"), true);
  EXPECT_EQ(disabled.at("slug"), "lithium");
  // Lithium 0.6.0 exists, yet the flag stays false, because a disabled file gets no versions
  // request to compare against.
  EXPECT_EQ(disabled.at("update_available"), false);
  EXPECT_EQ(entries.at("faithful.zip").at("content_dir"), "resourcepacks");
  EXPECT_EQ(entries.at("faithful.zip").at("project_type"), "resourcepack");
  const std::string unknown = json::serialize(entries.at("unknown.zip"));
  // A file no look-up recognises still carries its size and an id of its content folder plus its
  // name, with every Modrinth field set to null; the string also fixes the order of the keys.
  EXPECT_EQ(unknown, R"({"filename":"unknown.zip","content_dir":"mods","disabled":false,"size":)" +
                         std::to_string(mod_jar("homemade", "1").size()) +
                         R"(,"project_id":null,"slug":null,"project_type":null,"client_side":null,"title":null,)"
                         R"("icon_url":null,"version_number":null,"update_available":false,)"
                         R"("id":"mods/unknown.zip"})");

  // One look-up for all digests, one for the projects, one versions request
  // per enabled project (none for the disabled file's).
  EXPECT_EQ(fake_.count("POST", "/v2/version_files"), 1U);
  EXPECT_EQ(fake_.count("GET", "/v2/projects"), 1U);
  EXPECT_EQ(fake_.count("GET", "/v2/project/fALzjamp/version"), 1U);
  EXPECT_EQ(fake_.count("GET", "/v2/project/gvQqBUqZ/version"), 0U);
  // The three requests are one each for Chunky (asked once despite two copies), Fabric API and
  // Faithful.
  EXPECT_EQ(fake_.count("GET", "/v2/project/"), 3U);
  for (const auto& request : fake_.requests()) {
    if (!request.path.ends_with("/version")) continue;
    // The query sends the loader and game version as URL-encoded JSON arrays.
    EXPECT_EQ(request.query, "loaders=%5B%22fabric%22%5D&game_versions=%5B%221.21.1%22%5D");
  }
}

TEST_F(ContentListing, ServiceDownStillListsEveryFile) {
  const auto server = add_server(server::Loader::fabric);
  put(server, "mods/Chunky-1.4.15.jar", chunky_old_);
  put(server, "shaderpacks/shader.zip", "bytes");
  // Every request to the fake now fails, but the listing is still answered with 200, built from
  // the files on disk alone.
  fake_.fail_everything(503);
  const auto reply = call("GET", server, "/content");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto entries = by_name(reply.body);
  ASSERT_EQ(entries.size(), 2U);
  for (const auto& [name, entry] : entries) {
    for (const char* key : {"project_id", "slug", "project_type", "client_side", "title", "icon_url", "version_number"}) {
      EXPECT_TRUE(entry.at(key).is_null()) << name << " " << key;
    }
    EXPECT_EQ(entry.at("update_available"), false);
  }
}

TEST_F(ContentListing, VanillaAsksWithoutLoaderAndUnknownServersAnswer502) {
  // A server with no content folders answers an empty array, not an error.
  const auto empty = add_server(server::Loader::paper);
  const auto none = call("GET", empty, "/content");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]");

  const auto server = add_server(server::Loader::vanilla);
  put(server, "datapacks/faithful.zip", pack_);
  const auto reply = call("GET", server, "/content");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // On vanilla the datapacks folder is listed as a content folder.
  EXPECT_EQ(by_name(reply.body).at("faithful.zip").at("content_dir"), "datapacks");
  for (const auto& request : fake_.requests()) {
    if (request.path.ends_with("/version")) {
      // A vanilla server has no loader, so only the game version is sent.
      EXPECT_EQ(request.query, "game_versions=%5B%221.21.1%22%5D");
    }
  }

  // A random id matches no server, and the error comes back as 502 with a plain-text body.
  const auto missing = call("GET", server::ServerId::random().to_string(), "/content");
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(missing.body, "no such server");
}


// A plugin's pair of ISO-8859-1 names that both show as "M\uFFFDller.jar":
// two entries, each with the id of its own bytes, and an update given one
// of them by its id replaces that file only.
TEST_F(ContentListing, NamesThatAreNotUtf8AreListedByTheIdsOfTheirBytes) {
  const auto server = add_server(server::Loader::fabric);
  // The two names differ in only one raw byte, and each holds a different mod so the entries can
  // be told apart by title.
  put(server, "mods/M\xFCller.jar", chunky_old_);
  put(server, "mods/M\xE4ller.jar", lithium_old_);
  const auto reply = call("GET", server, "/content");
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::map<std::string, std::string> ids;  // id to title
  for (const auto& entry : json::parse(reply.body).as_array()) {
    // Both names show the same replacement character in UTF-8, so by_name, which keys on the
    // filename, would keep just one; the raw array is walked instead.
    EXPECT_EQ(entry.at("filename"), "M\xEF\xBF\xBDller.jar");
    ids[std::string(entry.at("id").as_string())] = entry.at("title").as_string();
  }
  // The ids percent-encode each raw byte, so the two files get distinct ids even though their
  // shown names are the same.
  EXPECT_EQ(ids, (std::map<std::string, std::string>{{"mods/M%E4ller.jar", "Lithium"}, {"mods/M%FCller.jar", "Chunky"}}));

  // Only the id picks the file here; a path would be ambiguous between the two.
  const auto updated = call("POST", server, "/modrinth/update-one", R"({"id":"mods/M%FCller.jar"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(json::parse(updated.body).at("updated").at("new_name"), "Chunky-1.4.16.jar");
  EXPECT_EQ(names_in(server.dir / "mods"), (std::vector<std::string>{"Chunky-1.4.16.jar", "M\xE4ller.jar"}));
  // The other file keeps its name and its bytes.
  EXPECT_EQ(read(server.dir / "mods/M\xE4ller.jar"), lithium_old_);
  // The content folder is told by what it is: reached through a link of the
  // server folder, it is the mods folder still.
  fs::create_directory_symlink("mods", server.dir / "shortcut");
  // Through the shortcut, the Lithium file is still treated as mods content and is replaced by
  // 0.6.0.
  const auto linked = call("POST", server, "/modrinth/update-one", R"({"id":"shortcut/M%E4ller.jar"})");
  ASSERT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(names_in(server.dir / "mods"), (std::vector<std::string>{"Chunky-1.4.16.jar", "lithium-0.6.0.jar"}));
  // Sending path and id together is refused with 400 before any file is looked up.
  const auto both = call("POST", server, "/modrinth/update-one", R"({"path":"mods/a.jar","id":"mods/a.jar"})");
  EXPECT_EQ(both.status, 400);
  EXPECT_EQ(both.body, "give either path or id, not both");
}

}  // namespace
}  // namespace hq::content_test
