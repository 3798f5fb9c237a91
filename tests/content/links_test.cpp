// A content folder that is itself a link (mods kept on another disk) works
// as the folder it points to, and a link inside a content folder is neither
// read, replaced through, nor exported.

#include "content/content_fixture.hpp"
#include "core/reserved_names.hpp"
#include "server/backup/work_journal.hpp"
#include "server/mod_resolver/content_folders.hpp"
#include "server/mod_resolver/dependency_pass.hpp"

#include <array>
#include <cstdio>
#include <mutex>
#include <sstream>

namespace hq::content_test {
namespace {

namespace json = boost::json;

std::vector<std::string> archive_entries(const fs::path& archive) {
  std::string out;
  FILE* pipe = ::popen(("unzip -Z1 '" + archive.string() + "'").c_str(), "r");
  if (pipe == nullptr) return {};
  std::array<char, 4096> buffer{};
  for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) out.append(buffer.data(), got);
  ::pclose(pipe);
  std::vector<std::string> names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) names.push_back(line);
  return names;
}

class ContentLinks : public ContentTest {
 protected:
  void SetUp() override {
    ContentTest::SetUp();
    fake_.add_project({"fALzjamp", "chunky", "Chunky", "mod", "required", "required"});
    fake_.add_project({"P7dR8mSH", "fabric-api", "Fabric API"});
    fake_.add_project({"LibLib01", "lib", "Lib"});
    fake_.add_version({"fapi0900", "P7dR8mSH", "0.90.0", {{"fabric-api-0.90.0.jar", fapi_old_}}});
    fake_.add_version({"fapi0907", "P7dR8mSH", "0.90.7", {{"fabric-api-0.90.7.jar", mod_jar("fabric-api", "0.90.7")}}});
    fake_.add_version({"libv0001", "LibLib01", "1.0", {{"lib-1.0.jar", mod_jar("lib", "1.0")}}});
    fake_.add_version({"chunkOld", "fALzjamp", "1.4.15", {{"Chunky-1.4.15.jar", chunky_old_}},
                       {{"P7dR8mSH", std::nullopt, "required"}}});
    fake_.add_version({"dPliWter", "fALzjamp", "1.4.16", {{"Chunky-1.4.16.jar", chunky_new_}},
                       {{"P7dR8mSH", std::nullopt, "required"}, {"LibLib01", std::nullopt, "required"}}});
    outside_ = temp_.path() / "outside";
    fs::create_directories(outside_);
  }

  // The names in the folder outside every server, with their bytes.
  std::map<std::string, std::string> outside_files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(outside_)) {
      files[entry.path().filename().string()] = read(entry.path());
    }
    return files;
  }

  fs::path saved(const web::testing::Reply& reply, const std::string& name) {
    const fs::path path = temp_.path() / name;
    std::ofstream(path, std::ios::binary) << reply.body;
    return path;
  }

  const std::string chunky_old_ = mod_jar("chunky", "1.4.15");
  const std::string chunky_new_ = mod_jar("chunky", "1.4.16");
  const std::string fapi_old_ = mod_jar("fabric-api", "0.90.0");
  fs::path outside_;
};

TEST_F(ContentLinks, AModsFolderThatIsALinkWorksAsTheFolderItPointsTo) {
  const auto server = add_server(server::Loader::fabric);
  put(server, "server.jar", zip_of({{"install.properties", "fabric-loader-version=0.16.5\ngame-version=1.21.1\n"}}));
  std::ofstream(outside_ / "Chunky-1.4.15.jar", std::ios::binary) << chunky_old_;
  std::ofstream(outside_ / "fabric-api-0.90.0.jar", std::ios::binary) << fapi_old_;
  // Written with a separator at its end, which names the same folder.
  fs::create_directory_symlink(outside_.string() + "/", server.dir / "mods");
  // While each file downloads, its temporary file out there is recorded in
  // the server's journal, under the name the start-up check accepts.
  const fs::path journal = server::backup::journal_path(temp_.path() / "servers", server.id.to_string());
  std::mutex seen_mutex;
  std::vector<std::vector<fs::path>> recorded;
  std::vector<std::vector<fs::path>> made;
  const auto serve = [&](std::string bytes) {
    return [&, bytes](const test::RecordedRequest&) {
      std::vector<fs::path> temporaries;
      if (const auto entries = server::backup::parse_journal(read(journal))) {
        for (const auto& entry : *entries) {
          temporaries.insert(temporaries.end(), entry.temporaries.begin(), entry.temporaries.end());
        }
      }
      std::vector<fs::path> there;
      for (const auto& name : names_in(outside_)) {
        if (core::reserved::is_reserved(name)) there.push_back(outside_ / name);
      }
      const std::lock_guard lock(seen_mutex);
      recorded.push_back(std::move(temporaries));
      made.push_back(std::move(there));
      return test::Reply::text(200, bytes, "application/java-archive");
    };
  };
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"fabric-api-0.90.7.jar", mod_jar("fabric-api", "0.90.7")},
           {"Chunky-1.4.16.jar", chunky_new_},
           {"lib-1.0.jar", mod_jar("lib", "1.0")}}) {
    fake_.server().route("GET", "/files/" + name, serve(bytes));
  }

  // Listed with what Modrinth knows of each file.
  const auto listing = json::parse(call("GET", server, "/content").body).as_array();
  ASSERT_EQ(listing.size(), 2U);
  for (const auto& entry : listing) {
    EXPECT_FALSE(entry.at("project_id").is_null()) << json::serialize(entry);
    EXPECT_TRUE(entry.at("update_available").as_bool()) << json::serialize(entry);
  }

  // Updated, one file and all.
  EXPECT_EQ(call("POST", server, "/modrinth/update-one", R"({"path":"mods/fabric-api-0.90.0.jar"})").body,
            R"({"updated":{"old_name":"fabric-api-0.90.0.jar","new_name":"fabric-api-0.90.7.jar"}})");
  EXPECT_EQ(call("POST", server, "/modrinth/update-all").body,
            R"({"updated":[{"old_name":"Chunky-1.4.15.jar","new_name":"Chunky-1.4.16.jar"}],"failed":[],"message":null})");
  // Installed into, and the missing library fetched before a start.
  fs::remove(outside_ / "Chunky-1.4.16.jar");
  const auto installed = call("POST", server, "/modrinth/install", R"({"project_type":"mod","version_id":"dPliWter"})");
  EXPECT_EQ(installed.status, 200) << installed.body;
  fs::remove(outside_ / "lib-1.0.jar");
  EXPECT_EQ(run(server::mod_resolver::install_missing_dependencies(*fake_.client(), server,
                                                                   *manager_->journal(server))),
            std::vector<std::string>{"lib-1.0.jar"});
  EXPECT_EQ(read(outside_ / "Chunky-1.4.16.jar"), chunky_new_);
  EXPECT_EQ(names_in(outside_), (std::vector<std::string>{"Chunky-1.4.16.jar", "fabric-api-0.90.7.jar", "lib-1.0.jar"}));

  // Exported.
  const auto pack = call("GET", server, "/content/export/mrpack");
  ASSERT_EQ(pack.status, 200) << pack.body;
  EXPECT_EQ(archive_entries(saved(pack, "pack.mrpack")), std::vector<std::string>{"modrinth.index.json"});
  const auto client_mods = call("GET", server, "/content/export/client-mods");
  ASSERT_EQ(client_mods.status, 200) << client_mods.body;
  auto carried = archive_entries(saved(client_mods, "client.zip"));
  std::sort(carried.begin(), carried.end());
  EXPECT_EQ(carried, (std::vector<std::string>{"Chunky-1.4.16.jar", "fabric-api-0.90.7.jar", "lib-1.0.jar"}));

  // Disabled, enabled and deleted through the file browser's operations.
  auto disabled = run(manager_->set_file_enabled(server.id, "mods/Chunky-1.4.16.jar", false));
  ASSERT_TRUE(disabled) << disabled.error().message;
  EXPECT_EQ(*disabled, "Chunky-1.4.16.jar.disabled");
  EXPECT_TRUE(fs::exists(outside_ / "Chunky-1.4.16.jar.disabled"));
  auto enabled = run(manager_->set_file_enabled(server.id, "mods/Chunky-1.4.16.jar.disabled", true));
  ASSERT_TRUE(enabled) << enabled.error().message;
  EXPECT_TRUE(fs::exists(outside_ / "Chunky-1.4.16.jar"));
  const auto deleted = run(manager_->delete_file(server.id, "mods/lib-1.0.jar"));
  EXPECT_TRUE(deleted) << deleted.error().message;
  EXPECT_FALSE(fs::exists(outside_ / "lib-1.0.jar"));
  // The folder itself is a folder to the file browser; the link stays.
  EXPECT_EQ(run(manager_->set_file_enabled(server.id, "mods", false)).error().message, "that's a folder, not a file");
  EXPECT_TRUE(fs::is_symlink(server.dir / "mods"));

  // Every download made its temporary file out there, recorded before it
  // was made; the journal went once they were placed.
  {
    const std::lock_guard lock(seen_mutex);
    ASSERT_EQ(made.size(), 5U);
    for (std::size_t i = 0; i < made.size(); ++i) {
      EXPECT_EQ(made[i].size(), 1U) << i;
      EXPECT_EQ(recorded[i], made[i]) << i;
    }
  }
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(names_in(outside_), (std::vector<std::string>{"Chunky-1.4.16.jar", "fabric-api-0.90.7.jar"}));
}

TEST_F(ContentLinks, ALinkInsideAContentFolderIsNeverFollowed) {
  const auto server = add_server(server::Loader::fabric);
  put(server, "server.jar", zip_of({{"install.properties", "fabric-loader-version=0.16.5\ngame-version=1.21.1\n"}}));
  put(server, "mods/homemade.jar", "home-made mod bytes");
  // One link to a mod Modrinth knows, one to a private file.
  std::ofstream(outside_ / "secret.jar", std::ios::binary) << chunky_old_;
  std::ofstream(outside_ / "private.txt", std::ios::binary) << "private bytes";
  fs::create_symlink(outside_ / "secret.jar", server.dir / "mods/linked.jar");
  fs::create_symlink(outside_ / "private.txt", server.dir / "mods/stolen.jar");
  const auto before = outside_files();

  // Neither listed as the mod it points to nor updated through.
  const auto listing = json::parse(call("GET", server, "/content").body).as_array();
  ASSERT_EQ(listing.size(), 3U);
  for (const auto& entry : listing) EXPECT_TRUE(entry.at("project_id").is_null()) << json::serialize(entry);
  EXPECT_EQ(call("POST", server, "/modrinth/update-all").body, R"({"updated":[],"failed":[],"message":null})");
  EXPECT_TRUE(
      run(server::mod_resolver::install_missing_dependencies(*fake_.client(), server, *manager_->journal(server)))
          .empty());
  const auto one = call("POST", server, "/modrinth/update-one", R"({"path":"mods/linked.jar"})");
  EXPECT_EQ(one.status, 502);
  EXPECT_EQ(one.body, "path escapes the server directory");

  // Neither carried in the modpack's overrides nor listed in its index, nor
  // exported as a client mod.
  const auto pack = call("GET", server, "/content/export/mrpack");
  ASSERT_EQ(pack.status, 200) << pack.body;
  const fs::path archive = saved(pack, "pack.mrpack");
  EXPECT_EQ(archive_entries(archive),
            (std::vector<std::string>{"modrinth.index.json", "overrides/mods/homemade.jar"}));
  const auto client_mods = call("GET", server, "/content/export/client-mods");
  EXPECT_EQ(client_mods.status, 400);
  EXPECT_EQ(client_mods.body, "No installed mod is marked client-required on Modrinth");

  // No look-up ever carried the digest of what a link points to.
  for (const auto& request : fake_.requests()) {
    if (request.path != "/v2/version_files") continue;
    EXPECT_EQ(request.body.find(FakeModrinth::sha1(chunky_old_)), std::string::npos);
    EXPECT_EQ(request.body.find(FakeModrinth::sha1("private bytes")), std::string::npos);
  }
  EXPECT_TRUE(fs::is_symlink(server.dir / "mods/linked.jar"));
  EXPECT_EQ(outside_files(), before);
  EXPECT_EQ(fake_.count("GET", "/files/"), 0U);
}

}  // namespace
}  // namespace hq::content_test
