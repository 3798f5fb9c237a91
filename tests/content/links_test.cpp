// Content is read and written only inside the server folder and never
// through a link: a content folder that is a link is refused, and a link
// inside one is neither read, replaced through, nor exported.

#include "content/content_fixture.hpp"
#include "server/mod_resolver/dependency_pass.hpp"

#include <array>
#include <cstdio>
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
    fake_.add_version({"fapi0907", "P7dR8mSH", "0.90.7", {{"fabric-api-0.90.7.jar", mod_jar("fabric-api", "0.90.7")}}});
    fake_.add_version({"chunkOld", "fALzjamp", "1.4.15", {{"Chunky-1.4.15.jar", chunky_old_}},
                       {{"P7dR8mSH", std::nullopt, "required"}}});
    fake_.add_version({"dPliWter", "fALzjamp", "1.4.16", {{"Chunky-1.4.16.jar", chunky_new_}},
                       {{"P7dR8mSH", std::nullopt, "required"}}});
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
  fs::path outside_;
};

TEST_F(ContentLinks, AContentFolderThatIsALinkIsRefusedAndNothingIsWrittenOutside) {
  const auto server = add_server(server::Loader::fabric);
  std::ofstream(outside_ / "Chunky-1.4.15.jar", std::ios::binary) << chunky_old_;
  fs::create_directory_symlink(outside_, server.dir / "mods");
  const auto before = outside_files();

  struct Case {
    std::string method;
    std::string path;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"POST", "/modrinth/install", R"({"project_type":"mod","version_id":"dPliWter"})", 502},
      {"POST", "/modrinth/update-all", "", 502},
      {"POST", "/modrinth/update-one", R"({"path":"mods/Chunky-1.4.15.jar"})", 502},
      {"GET", "/content/export/mrpack", "", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto reply = call(c.method, server, c.path, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, "path escapes the server directory");
  }
  // The pass before a start leaves the folder alone, and the listing does
  // not read through it.
  EXPECT_TRUE(run(server::mod_resolver::install_missing_dependencies(*fake_.client(), server)).empty());
  EXPECT_EQ(call("GET", server, "/content").body, "[]");

  EXPECT_EQ(outside_files(), before);
  EXPECT_EQ(fake_.count("GET", "/files/"), 0U);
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
  EXPECT_EQ(call("POST", server, "/modrinth/update-all").body, R"({"updated":[]})");
  EXPECT_TRUE(run(server::mod_resolver::install_missing_dependencies(*fake_.client(), server)).empty());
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
