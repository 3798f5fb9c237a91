// The modpack and client-mods downloads, checked with Debian's unzip.

#include "content/content_fixture.hpp"
#include "platform/name_rule.hpp"
#include "server/mod_resolver/content_folders.hpp"
#include "server/provisioning/loader_record.hpp"
#include "support/hostile_files.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <regex>

namespace hq::content_test {
namespace {

namespace json = boost::json;
const fs::path kData = fs::path(HQ_SOURCE_DIR) / "tests/content/data";

// The command's standard output; its exit status in `status`.
std::string output_of(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer{};
  for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) out.append(buffer.data(), got);
  const int code = ::pclose(pipe);
  if (status) *status = code;
  return out;
}

class ContentExports : public ContentTest {
 protected:
  void SetUp() override {
    ContentTest::SetUp();
    fake_.add_project({"fALzjamp", "chunky", "Chunky", "mod", "optional", "required"});
    fake_.add_project({"P7dR8mSH", "fabric-api", "Fabric API", "mod", "required", "required"});
    fake_.add_project({"RPack001", "faithful", "Faithful", "resourcepack", "required", "unsupported"});
    fake_.add_project({"Slashed1", "slashed", "Slashed", "mod", "required", "required"});
    fake_.add_version({"dPliWter", "fALzjamp", "1.4.16", {{"Chunky-1.4.16.jar", chunky_}}});
    fake_.add_version({"fapi0907", "P7dR8mSH", "0.90.7", {{"fabric-api-0.90.7.jar", fabric_api_}}});
    fake_.add_version({"faith001", "RPack001", "1.0", {{"faithful.zip", pack_}}});
    fake_.add_version({"slash001", "Slashed1", "1.0", {{"sub/slashed.jar", slashed_}}});
    fake_.add_version({"orphan01", "NoProjct", "1.0", {{"orphan.jar", orphan_}}});
  }

  // The body saved as a file, for unzip.
  fs::path saved(const web::testing::Reply& reply, const std::string& name) {
    const fs::path path = temp_.path() / name;
    std::ofstream(path, std::ios::binary) << reply.body;
    return path;
  }
  static std::vector<std::string> entry_names(const fs::path& archive) {
    std::vector<std::string> names;
    std::istringstream lines(output_of("unzip -Z1 '" + archive.string() + "'"));
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    return names;
  }
  static void expect_sound(const fs::path& archive) {
    int status = -1;
    const std::string report = output_of("unzip -t '" + archive.string() + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << report;
    EXPECT_NE(report.find("No errors detected"), std::string::npos) << report;
  }
  static std::string entry(const fs::path& archive, const std::string& name) {
    return output_of("unzip -p '" + archive.string() + "' '" + name + "'");
  }

  server::ServerInstance fabric_server() {
    auto server = add_server(server::Loader::fabric, "My Server");
    put(server, "server.jar", zip_of({{"install.properties", "fabric-loader-version=0.16.5\ngame-version=1.21.1\n"},
                                      {"net/fabricmc/installer/ServerLauncher.class", "\xCA\xFE\xBA\xBE"}}));
    return server;
  }

  const std::string chunky_ = mod_jar("chunky", "1.4.16");
  const std::string fabric_api_ = mod_jar("fabric-api", "0.90.7");
  const std::string pack_ = zip_of({{"pack.mcmeta", R"({"pack":{"pack_format":34}})"}});
  const std::string slashed_ = mod_jar("slashed", "1.0");
  const std::string orphan_ = mod_jar("orphan", "1.0");
};

TEST_F(ContentExports, ModpackIndexNamesTheLoaderAndCarriesUnknownModsAsOverrides) {
  const auto server = fabric_server();
  put(server, "mods/Chunky-1.4.16.jar", chunky_);
  put(server, "mods/homemade.jar", "home-made mod bytes");
  put(server, "mods/fabric-api-0.90.7.jar.disabled", fabric_api_);

  const auto reply = call("GET", server, "/content/export/mrpack");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/x-modrinth-modpack+zip");
  EXPECT_EQ(reply.header("content-disposition"), R"(attachment; filename="My_Server.mrpack")");
  const fs::path archive = saved(reply, "pack.mrpack");
  expect_sound(archive);
  EXPECT_EQ(entry_names(archive),
            (std::vector<std::string>{"modrinth.index.json", "overrides/mods/homemade.jar"}));
  EXPECT_EQ(entry(archive, "overrides/mods/homemade.jar"), "home-made mod bytes");

  std::string index = entry(archive, "modrinth.index.json");
  const std::regex version_id(R"("versionId": "[0-9a-f-]{36}")");
  ASSERT_TRUE(std::regex_search(index, version_id)) << index;
  index = std::regex_replace(index, version_id, R"("versionId": "VERSION-ID")");
  std::string expected;
  {
    std::ifstream in(kData / "expected_mrpack_index.json", std::ios::binary);
    expected.assign(std::istreambuf_iterator<char>(in), {});
  }
  expected = std::regex_replace(expected, std::regex("FILE_URL"), fake_.file_url("Chunky-1.4.16.jar"));
  expected = std::regex_replace(expected, std::regex("SHA1"), FakeModrinth::sha1(chunky_));
  expected = std::regex_replace(expected, std::regex("SHA512"), core::sha512_hex(chunky_));
  expected = std::regex_replace(expected, std::regex("FILE_SIZE"), std::to_string(chunky_.size()));
  EXPECT_EQ(index, expected);

  // A new pack id every time.
  const auto again = call("GET", server, "/content/export/mrpack");
  const std::string other = entry(saved(again, "again.mrpack"), "modrinth.index.json");
  std::smatch first;
  std::smatch second;
  const std::string first_index = entry(archive, "modrinth.index.json");
  ASSERT_TRUE(std::regex_search(first_index, first, std::regex(R"re("versionId": "([^"]+)")re")));
  ASSERT_TRUE(std::regex_search(other, second, std::regex(R"re("versionId": "([^"]+)")re")));
  EXPECT_NE(first[1].str(), second[1].str());
}

TEST_F(ContentExports, ModpackEdgeCases) {
  // A Modrinth name with a slash and a project Modrinth does not return.
  const auto server = fabric_server();
  put(server, "mods/slashed.jar", slashed_);
  put(server, "mods/orphan.jar", orphan_);
  const auto reply = call("GET", server, "/content/export/mrpack");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const fs::path archive = saved(reply, "edge.mrpack");
  expect_sound(archive);
  EXPECT_EQ(entry_names(archive), (std::vector<std::string>{"modrinth.index.json", "overrides/mods/slashed.jar"}));
  const auto index = json::parse(entry(archive, "modrinth.index.json")).as_object();
  ASSERT_EQ(index.at("files").as_array().size(), 1U);
  const auto& orphan = index.at("files").as_array().at(0).as_object();
  EXPECT_EQ(orphan.at("path"), "mods/orphan.jar");
  // Sides the format knows, also for a project Modrinth did not return.
  EXPECT_EQ(json::serialize(orphan.at("env")), R"({"client":"optional","server":"optional"})");

  // Paper packs list plugins; a failing look-up is the client's text; only
  // disabled files or no folder at all: nothing to export.
  auto paper = add_server(server::Loader::paper);
  put(paper, "plugins/Chunky-1.4.16.jar", chunky_);
  const auto plugins = json::parse(entry(saved(call("GET", paper, "/content/export/mrpack"), "paper.mrpack"),
                                         "modrinth.index.json"));
  EXPECT_EQ(plugins.at("files").at(0).at("path"), "plugins/Chunky-1.4.16.jar");
  EXPECT_EQ(json::serialize(plugins.at("dependencies")), R"({"minecraft":"1.21.1"})");

  auto disabled = add_server(server::Loader::fabric);
  put(disabled, "mods/a.jar.disabled", chunky_);
  const auto only_disabled = call("GET", disabled, "/content/export/mrpack");
  EXPECT_EQ(only_disabled.status, 400);
  EXPECT_EQ(only_disabled.body, "No mods installed to export");
  const auto no_folder = call("GET", add_server(server::Loader::fabric), "/content/export/mrpack");
  EXPECT_EQ(no_folder.status, 400);
  EXPECT_EQ(no_folder.body, "No mods installed to export");
  fake_.fail_everything(503);
  const auto lookup_failed = call("GET", paper, "/content/export/mrpack");
  EXPECT_EQ(lookup_failed.status, 400);
  EXPECT_TRUE(lookup_failed.body.starts_with("HTTP status server error (503")) << lookup_failed.body;
  const auto unknown = call("GET", server::ServerId::random().to_string(), "/content/export/mrpack");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "no such server");
}

TEST_F(ContentExports, ClientModsHoldOnlyClientRequiredContent) {
  const auto server = fabric_server();
  put(server, "mods/Chunky-1.4.16.jar", chunky_);           // client optional
  put(server, "mods/fabric-api-0.90.7.jar", fabric_api_);   // client required
  put(server, "mods/homemade.jar", "unknown");              // not identified
  put(server, "resourcepacks/faithful.zip", pack_);         // client required
  put(server, "shaderpacks/faithful-copy.zip.disabled", pack_);
  const auto reply = call("GET", server, "/content/export/client-mods");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/zip");
  EXPECT_EQ(reply.header("content-disposition"), R"(attachment; filename="My_Server-client_mods.zip")");
  const fs::path archive = saved(reply, "client.zip");
  expect_sound(archive);
  EXPECT_EQ(entry_names(archive), (std::vector<std::string>{"fabric-api-0.90.7.jar", "faithful.zip"}));
  EXPECT_EQ(entry(archive, "faithful.zip"), pack_);

  const auto none = add_server(server::Loader::fabric);
  put(none, "mods/Chunky-1.4.16.jar", chunky_);
  const auto refused = call("GET", none, "/content/export/client-mods");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "No installed mod is marked client-required on Modrinth");
}

// Files in mods/ whose names other systems read as paths, or that do not
// show as they are, put there by hand or by a plugin: neither export carries
// them under those names (a player unzips the client mods into their own
// mods folder); the files Modrinth knows stay in the index by Modrinth's own
// names, and every other file travels as before.
TEST_F(ContentExports, NamesThatAreNotPlainFileNamesStayOutOfBothArchives) {
  const std::vector<std::string> odd = {"..\\..\\..\\evil-backslash.jar", "C:evil-colon.jar", "evil\nline.jar",
                                        "\xE2\x80\xAEraj.evil.jar"};
  const auto server = fabric_server();
  put(server, "mods/fabric-api-0.90.7.jar", fabric_api_);  // client required
  put(server, "mods/homemade.jar", "home-made mod bytes");  // unknown: an override
  std::vector<std::string> known;
  for (std::size_t i = 0; i < odd.size(); ++i) {
    SCOPED_TRACE(odd[i]);
    // Known to Modrinth by its bytes, client required, under a plain name of its own.
    const std::string n = std::to_string(i);
    const std::string bytes = mod_jar("odd", n);
    fake_.add_version({"oddver0" + n, "P7dR8mSH", "odd-" + n, {{"odd-" + n + ".jar", bytes}}});
    put(server, "mods/" + odd[i], bytes);
    known.push_back("mods/odd-" + n + ".jar");
    // And one Modrinth does not know, which would be an override.
    put(server, "mods/unknown-" + odd[i], "unknown bytes " + n);
  }
  const auto below = [](const std::vector<std::string>& names, const std::string& prefix) {
    std::vector<std::string> rest;
    for (const auto& name : names) {
      if (name.starts_with(prefix)) rest.push_back(name.substr(prefix.size()));
    }
    return rest;
  };

  const auto pack = call("GET", server, "/content/export/mrpack");
  ASSERT_EQ(pack.status, 200) << pack.body;
  const fs::path pack_file = saved(pack, "odd.mrpack");
  expect_sound(pack_file);
  const auto pack_names = entry_names(pack_file);
  EXPECT_EQ(pack_names, (std::vector<std::string>{"modrinth.index.json", "overrides/mods/homemade.jar"}));
  for (const auto& name : below(pack_names, "overrides/mods/")) {
    EXPECT_TRUE(server::mod_resolver::is_bare_file_name(name)) << name;
  }
  std::vector<std::string> listed;
  const auto index = json::parse(entry(pack_file, "modrinth.index.json"));
  for (const auto& file : index.at("files").as_array()) {
    listed.emplace_back(file.at("path").as_string());
  }
  std::sort(listed.begin(), listed.end());
  known.push_back("mods/fabric-api-0.90.7.jar");
  std::sort(known.begin(), known.end());
  EXPECT_EQ(listed, known);

  const auto client = call("GET", server, "/content/export/client-mods");
  ASSERT_EQ(client.status, 200) << client.body;
  const fs::path client_file = saved(client, "odd-client.zip");
  expect_sound(client_file);
  const auto client_names = entry_names(client_file);
  EXPECT_EQ(client_names, std::vector<std::string>{"fabric-api-0.90.7.jar"});
  for (const auto& name : client_names) EXPECT_TRUE(server::mod_resolver::is_bare_file_name(name)) << name;
  EXPECT_EQ(entry(client_file, "fabric-api-0.90.7.jar"), fabric_api_);

  // When those are all the client needs, the archive is empty, as when every
  // such file is unreadable. A name that is not UTF-8 is listed by a text
  // that another file may hold as its own plain name: that other file is not
  // carried in its place.
  const std::vector<std::map<std::string, std::string>> only_odd_mods = {
      {{odd[0], mod_jar("odd", "0")}},
      {{"odd\xFF.jar", mod_jar("odd", "0")}, {"odd\xEF\xBF\xBD.jar", "bytes of another file"}},
  };
  for (const auto& mods : only_odd_mods) {
    SCOPED_TRACE(platform::shown_name(mods.begin()->first));
    const auto only_odd = add_server(server::Loader::fabric);
    for (const auto& [name, bytes] : mods) put(only_odd, "mods/" + name, bytes);
    const auto empty = call("GET", only_odd, "/content/export/client-mods");
    ASSERT_EQ(empty.status, 200) << empty.body;
    // An archive of no entries is its end record alone.
    EXPECT_EQ(empty.body.size(), 22U);
    EXPECT_TRUE(empty.body.starts_with(std::string("PK\x05\x06", 4)));
  }
}

TEST(LoaderVersion, IsRecordedOrReadBackFromTheLoadersFiles) {
  test::TempDir dir;
  const auto folder = [&dir](const std::string& name) {
    fs::create_directories(dir / name);
    return dir / name;
  };
  const auto fabric_libraries = folder("fabric-libraries");
  fs::create_directories(fabric_libraries / "libraries/net/fabricmc/fabric-loader/0.15.11");
  fs::create_directories(fabric_libraries / "libraries/net/fabricmc/fabric-loader/0.9.3");
  const auto forge_modern = folder("forge-modern");
  fs::create_directories(forge_modern / "libraries/net/minecraftforge/forge/1.21.1-52.0.16");
  const auto forge_legacy = folder("forge-legacy");
  dir.write("forge-legacy/forge-1.7.10-10.13.4.1614-1.7.10-universal.jar", "jar");
  dir.write("forge-legacy/forge-1.7.10-10.13.4.1614-1.7.10-installer.jar", "jar");
  const auto launcher = folder("fabric-launcher");
  dir.write("fabric-launcher/server.jar", zip_of({{"install.properties", "fabric-loader-version=0.16.5\r\n"}}));

  using server::Loader;
  namespace download = server::download;
  EXPECT_EQ(download::detect_loader_version(fabric_libraries, Loader::fabric, "1.21.1"), "0.15.11");
  EXPECT_EQ(download::detect_loader_version(launcher, Loader::fabric, "1.21.1"), "0.16.5");
  EXPECT_EQ(download::detect_loader_version(forge_modern, Loader::forge, "1.21.1"), "52.0.16");
  EXPECT_EQ(download::detect_loader_version(forge_legacy, Loader::forge, "1.7.10"), "10.13.4.1614");
  EXPECT_EQ(download::detect_loader_version(launcher, Loader::paper, "1.21.1"), std::nullopt);

  // Creation's record wins over what the files say, for the loader it names.
  ASSERT_TRUE(download::record_installed_loader(launcher, Loader::fabric, "1.21.1").ok());
  dir.write("fabric-launcher/server.jar", "replaced");
  EXPECT_EQ(download::installed_loader_version(launcher, Loader::fabric, "1.21.1"), "0.16.5");
  EXPECT_EQ(download::installed_loader_version(launcher, Loader::forge, "1.21.1"), std::nullopt);
}

// A file a game server or plugin left in a Fabric server's folder, and how.
struct HostileFile {
  const char* what;
  std::function<void(const fs::path&)> arrange;
};

// With `file` of `folder` arranged as the case says, the loader version is
// read at once, in little memory, from the loader's library folders.
void expect_libraries_tell_version(const fs::path& folder, const fs::path& file, const HostileFile& hostile) {
  fs::create_directories(folder / "libraries/net/fabricmc/fabric-loader/0.15.11");
  const fs::path path = folder / file;
  hostile.arrange(path);
  test::reset_peak_memory();
  const auto before = test::peak_memory();
  std::optional<std::optional<std::string>> version;
  EXPECT_TRUE(test::finishes_within(
      [&] { version.emplace(server::download::installed_loader_version(folder, server::Loader::fabric, "1.21.1")); },
      std::chrono::seconds(10), {path}))
      << hostile.what << " kept the reader waiting";
  EXPECT_LT(test::peak_memory_growth(before), std::uint64_t{64} << 20) << hostile.what;
  ASSERT_TRUE(version.has_value()) << hostile.what;
  EXPECT_EQ(*version, "0.15.11") << hostile.what;
}

// A record that a game server or plugin replaced is passed over at once, in
// little memory, and never followed out of the folder: the loader's files
// tell the version.
TEST(LoaderVersion, AHostileRecordIsPassedOver) {
  test::TempDir dir;
  dir.write("outside/record.json", R"({"loader":"fabric","version":"6.6.6"})");
  const HostileFile cases[] = {
      {"FIFO", [](const fs::path& file) { test::make_fifo(file); }},
      {"link outside", [&](const fs::path& file) { test::make_link(file, dir / "outside/record.json"); }},
      {"1.5 GB", [](const fs::path& file) {
         test::make_sparse(file, test::kHugeFileSize, R"({"loader":"fabric","version":"6.6.6"})");
       }},
  };
  for (const auto& c : cases) expect_libraries_tell_version(dir / c.what, server::download::kLoaderRecordFile, c);
}

// Without a record the Fabric launcher in server.jar is read; a server.jar a
// game server or plugin replaced with a FIFO, an endless device or a huge
// file whose end record names a huge directory is passed over at once, in
// little memory: the loader's folders tell the version.
TEST(LoaderVersion, AHostileServerJarIsPassedOver) {
  test::TempDir dir;
  // An end-of-central-directory record naming one entry in a directory that
  // fills almost the whole file, from its start.
  std::string end_record("PK\x05\x06", 4);
  end_record += std::string(4, '\0');                                  // disk numbers
  end_record += std::string("\x01\x00\x01\x00", 4);                 // entries here, in all
  end_record += std::string("\x00\x00\x00\x58", 4);                 // directory size: 1.47 GB
  end_record += std::string(4, '\0');                                  // directory offset
  end_record += std::string(2, '\0');                                  // comment length
  const HostileFile cases[] = {
      {"FIFO", [](const fs::path& file) { test::make_fifo(file); }},
      {"link to an endless device", [](const fs::path& file) { test::make_link(file, "/dev/zero"); }},
      {"1.5 GB", [&](const fs::path& file) { test::make_sparse(file, test::kHugeFileSize, {}, end_record); }},
  };
  for (const auto& c : cases) expect_libraries_tell_version(dir / c.what, "server.jar", c);
}

}  // namespace
}  // namespace hq::content_test
