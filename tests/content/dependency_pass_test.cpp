// The pass before a start: a Fabric server started through the real start
// path gets the library its mods require; other servers cost no request.

#include "content/content_fixture.hpp"
#include "core/log.hpp"
#include "server/fakes.hpp"
#include "server/manager/real_services.hpp"
#include "server/mod_resolver/dependency_pass.hpp"
#include "support/hostile_files.hpp"

#include <stop_token>
#include <thread>
#include <utility>

namespace hq::content_test {
namespace {

class DependencyPass : public ContentTest {
 protected:
  void SetUp() override {
    ContentTest::SetUp();
    fake_.add_project({"fALzjamp", "chunky", "Chunky"});
    fake_.add_project({"P7dR8mSH", "fabric-api", "Fabric API"});
    fake_.add_project({"HomeMade", "homemade", "Home-made"});
    fake_.add_version({"fapi0907", "P7dR8mSH", "0.90.7", {{"fabric-api-0.90.7.jar", mod_jar("fabric-api", "0.90.7")}}});
    fake_.add_version({"dPliWter", "fALzjamp", "1.4.16", {{"Chunky-1.4.16.jar", chunky_}},
                       {{"P7dR8mSH", std::nullopt, "required"}}});
    fake_.add_version({"home0001", "HomeMade", "1", {{"homemade-1.jar", homemade_}},
                       {{"P7dR8mSH", std::nullopt, "required"}}});
  }

  std::vector<std::string> pass(const server::ServerInstance& server) {
    const auto client = fake_.client();
    return run(server::mod_resolver::install_missing_dependencies(*client, server, *manager_->journal(server)));
  }

  // The pass over `server` with a stop requested 300 ms in; what it wrote and
  // how long it took.
  std::pair<std::vector<std::string>, std::chrono::steady_clock::duration> pass_stopped_early(
      const server::ServerInstance& server) {
    std::stop_source stop;
    std::thread stopper([&stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop.request_stop();
    });
    const auto client = fake_.client();
    const auto started = std::chrono::steady_clock::now();
    const auto journal = manager_->journal(server);
    auto written = run(server::mod_resolver::install_missing_dependencies(*client, server, *journal, stop.get_token()));
    const auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    return {std::move(written), took};
  }

  const std::string chunky_ = mod_jar("chunky", "1.4.16");
  const std::string homemade_ = mod_jar("homemade", "1");
};

TEST_F(DependencyPass, AFabricStartFetchesTheMissingLibraryFirst) {
  server::ManagerServices services = server::testing::standin_state_options(temp_.path()).services;
  services.mod_resolver = server::modrinth_mod_resolver(fake_.client());
  auto manager = server::testing::make_manager(runtime_, temp_.path() / "started", services);
  auto server = server::testing::make_server(temp_.path() / "started", "Modded");
  server.config.loader = server::Loader::fabric;
  server::testing::prepare_standin_folder(server);
  put(server, "mods/Chunky-1.4.16.jar", chunky_);
  run(manager->upsert(server));

  auto console = run(manager->start(server.id));
  ASSERT_TRUE(console.ok()) << console.error().message;
  EXPECT_EQ(read(server.dir / "mods/fabric-api-0.90.7.jar"), mod_jar("fabric-api", "0.90.7"));
  EXPECT_EQ(fake_.count("POST", "/v2/version_files"), 1U);
  EXPECT_TRUE(run(manager->stop(server.id)).ok());
}

TEST_F(DependencyPass, FetchesEachMissingProjectOnceAndLeavesOthersAlone) {
  // Two mods that need one library: one download.
  const auto fabric = add_server(server::Loader::fabric);
  put(fabric, "mods/Chunky-1.4.16.jar", chunky_);
  put(fabric, "mods/homemade-1.jar", homemade_);
  put(fabric, "mods/unknown.jar", "not known");
  EXPECT_EQ(pass(fabric), std::vector<std::string>{"fabric-api-0.90.7.jar"});
  EXPECT_EQ(fake_.count("GET", "/files/"), 1U);
  // Once there, the library counts as installed.
  fake_.clear_requests();
  EXPECT_TRUE(pass(fabric).empty());
  EXPECT_EQ(fake_.count("GET", "/files/"), 0U);

  // A disabled library does not count: it is fetched again, enabled.
  const auto disabled = add_server(server::Loader::fabric);
  put(disabled, "mods/Chunky-1.4.16.jar", chunky_);
  put(disabled, "mods/fabric-api-0.90.7.jar.disabled", mod_jar("fabric-api", "0.90.7"));
  EXPECT_EQ(pass(disabled), std::vector<std::string>{"fabric-api-0.90.7.jar"});

  // No request at all: Paper and vanilla servers, a Fabric server without a
  // mods folder (which is not made), and upper-case .JAR names.
  fake_.clear_requests();
  auto paper = add_server(server::Loader::paper);
  put(paper, "mods/Chunky-1.4.16.jar", chunky_);
  auto vanilla = add_server(server::Loader::vanilla);
  put(vanilla, "mods/Chunky-1.4.16.jar", chunky_);
  const auto bare = add_server(server::Loader::fabric);
  const auto upper = add_server(server::Loader::forge);
  put(upper, "mods/CHUNKY.JAR", chunky_);
  for (const auto& server : {paper, vanilla, bare, upper}) EXPECT_TRUE(pass(server).empty());
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_FALSE(fs::exists(bare.dir / "mods"));

  // Modrinth down: nothing, and no failure.
  fake_.fail_everything(503);
  const auto down = add_server(server::Loader::fabric);
  put(down, "mods/Chunky-1.4.16.jar", chunky_);
  EXPECT_TRUE(pass(down).empty());
}

TEST_F(DependencyPass, AStalledServiceCannotHoldTheStart) {
  test::Reply stalled = test::Reply::json("{");
  stalled.truncate_after = 0;
  stalled.stall = true;
  fake_.server().route("POST", "/v2/version_files", stalled);
  const auto server = add_server(server::Loader::fabric);
  put(server, "mods/Chunky-1.4.16.jar", chunky_);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(pass(server).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(DependencyPass, AStopEndsThePassThatADrippingServiceKeepsAlive) {
  // A byte every 50 ms stays above any stall limit: only the stop ends it.
  test::Reply dripping = test::Reply::json(std::string(100'000, ' ') + "{}");
  dripping.drip_every = std::chrono::milliseconds(50);
  fake_.server().route("POST", "/v2/version_files", dripping);
  const auto server = add_server(server::Loader::fabric);
  put(server, "mods/Chunky-1.4.16.jar", chunky_);

  const auto [written, took] = pass_stopped_early(server);
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(fake_.count("POST", "/v2/version_files"), 1U);
  EXPECT_LT(took, std::chrono::seconds(10));
}

// A game server or mod can leave a huge sparse file in the mods folder (it
// takes no disk): reading it for its digest watches the stop too, so the
// start's bound ends the pass while it reads, not minutes later.
TEST_F(DependencyPass, AStopEndsThePassWhileItReadsAHugeMod) {
  const auto server = add_server(server::Loader::fabric);
  put(server, "mods/Chunky-1.4.16.jar", chunky_);
  test::make_sparse(server.dir / "mods/huge.jar", std::uint64_t{64} << 30);

  const auto [written, took] = pass_stopped_early(server);
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(fake_.count("POST", "/v2/version_files"), 0U);
  EXPECT_LT(took, std::chrono::seconds(10));
}


// Each required mod the pass cannot write is told in the log with why, and the
// others are still written; a failed look-up of the folder's mods is told too.
TEST_F(DependencyPass, WhatItCannotFetchIsTold) {
  fake_.add_project({"NeedyMod", "needy", "Needy"});
  fake_.add_project({"DownList", "down", "Down"});
  fake_.add_project({"NoneHere", "none", "None"});
  fake_.add_project({"BadBytes", "bad", "Bad"});
  fake_.add_version({"bad00001", "BadBytes", "1", {{"bad-1.jar", mod_jar("bad", "1")}}});
  fake_.add_version({"needy001", "NeedyMod", "1", {{"needy-1.jar", mod_jar("needy", "1")}},
                     {{"DownList", std::nullopt, "required"},
                      {"NoneHere", std::nullopt, "required"},
                      {"BadBytes", std::nullopt, "required"},
                      {"P7dR8mSH", std::nullopt, "required"}}});
  fake_.server().route("GET", "/v2/project/DownList/version", test::Reply::text(500, "boom"));
  fake_.server().route("GET", "/v2/project/NoneHere/version", test::Reply::json("[]"));
  fake_.server().route("GET", "/files/bad-1.jar", test::Reply::text(200, "other bytes"));
  const auto server = add_server(server::Loader::fabric);
  put(server, "mods/needy-1.jar", mod_jar("needy", "1"));

  log::Options logging;
  logging.filter = *log::Filter::parse("hollowquill::server::manager=info");
  logging.color = false;
  log::install(logging);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(pass(server), std::vector<std::string>{"fabric-api-0.90.7.jar"});
  std::string logged = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(logged.find("a required mod could not be fetched before the start; the server starts without it, and the "
                        "next start tries again"),
            std::string::npos)
      << logged;
  const std::pair<const char*, std::string> told[] = {
      {"DownList", "Modrinth answered with HTTP status 500 (Internal Server Error)"},
      {"NoneHere", "Modrinth lists no version of it for fabric " + server.config.version},
      {"BadBytes", "the download of bad-1.jar does not match its SHA-512 digest"},
  };
  for (const auto& [project, reason] : told) {
    EXPECT_NE(logged.find(std::string("project=") + project + " reason=" + reason), std::string::npos) << logged;
  }
  EXPECT_FALSE(fs::exists(server.dir / "mods/bad-1.jar"));

  fake_.fail_hash_lookups(503);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(pass(server).empty());
  logged = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(logged.find("the mods' required mods could not be looked up before the start"), std::string::npos) << logged;
}

// A mods.toml as Forge's mods ship it, with `id_line` in its [[mods]] table.
std::string forge_jar(const std::string& id_line) {
  const std::string toml = "modLoader=\"javafml\"\nloaderVersion=\"[47,)\"\nlicense='MIT'\n\n[[mods]]\n" + id_line +
                           "\nversion=\"1.0\"\ndisplayName=\"Hand-made\"\n\n[[dependencies.handmade]]\n"
                           "modId=\"forge\"\nmandatory=true\n";
  return zip_of({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n\r\n"}, {"META-INF/mods.toml", toml}});
}

// A jar the folder holds that declares a required project's mod id provides
// it, whether Modrinth knows the jar or not: nothing of that id is written
// beside it, and once learnt it is not downloaded again.
TEST_F(DependencyPass, AJarThatDeclaresTheModIdProvidesTheProject) {
  const auto server = add_server(server::Loader::fabric);
  put(server, "mods/Chunky-1.4.16.jar", chunky_);
  put(server, "mods/fabric-api-local.jar", mod_jar("fabric-api", "0.90.7+local"));  // built by hand
  const auto pass_of = [&](server::ModResolver& resolver) {
    return run(resolver.install_missing_dependencies(server, *manager_->journal(server), {}));
  };
  const auto resolver = server::modrinth_mod_resolver(fake_.client());
  EXPECT_TRUE(pass_of(*resolver).empty());
  EXPECT_EQ(fake_.count("GET", "/files/"), 1U);  // read, not written
  fake_.clear_requests();
  EXPECT_TRUE(pass_of(*resolver).empty());
  EXPECT_EQ(fake_.count("GET", "/files/"), 0U);
  // The next run of the program reads the candidate once more.
  fake_.clear_requests();
  EXPECT_TRUE(pass_of(*server::modrinth_mod_resolver(fake_.client())).empty());
  EXPECT_EQ(fake_.count("GET", "/files/"), 1U);
  EXPECT_EQ(names_in(server.dir / "mods"), (std::vector<std::string>{"Chunky-1.4.16.jar", "fabric-api-local.jar"}));
  // Another build in its place is read again; without it the library comes.
  fake_.clear_requests();
  put(server, "mods/fabric-api-local.jar", mod_jar("fabric-api", "0.90.8+local"));
  EXPECT_TRUE(pass_of(*resolver).empty());
  EXPECT_EQ(fake_.count("GET", "/files/"), 1U);
  fs::remove(server.dir / "mods/fabric-api-local.jar");
  EXPECT_EQ(pass_of(*resolver), std::vector<std::string>{"fabric-api-0.90.7.jar"});

  const std::string fabric_json = R"({"schemaVersion":1,"id":"my-bundle","version":"1",)";
  struct Case {
    const char* what;
    server::Loader loader;
    std::string jar;  // the hand-made jar beside Chunky
    bool provides;
  };
  const std::vector<Case> cases = {
      {"provided by another mod", server::Loader::fabric,
       zip_of({{"fabric.mod.json", fabric_json + R"("provides":["fabric-api"]})"}}), true},
      {"with comments and a trailing comma", server::Loader::fabric,
       zip_of({{"fabric.mod.json", "// built here\n{\"schemaVersion\":1,/* ours */\"id\":\"fabric-api\",}"}}), true},
      {"metadata that is no JSON", server::Loader::fabric, zip_of({{"fabric.mod.json", R"({"id":"fabric-api")"}}),
       false},
      {"no ZIP archive", server::Loader::fabric, "fabric-api, but not a jar", false},
      {"metadata below the top", server::Loader::fabric, zip_of({{"nested/fabric.mod.json", R"({"id":"fabric-api"})"}}),
       false},
      {"a nested jar only", server::Loader::fabric,
       zip_of({{"fabric.mod.json", fabric_json + R"("jars":[{"file":"META-INF/jars/fabric-api.jar"}]})"},
               {"META-INF/jars/fabric-api.jar", mod_jar("fabric-api", "0.90.7")}}),
       false},
      {"modId in single quotes", server::Loader::forge, forge_jar("modId='fabric-api'"), true},
      {"modId in double quotes", server::Loader::forge, forge_jar("modId = \"fabric-api\" # the library"), true},
      {"another modId", server::Loader::forge, forge_jar("modId=\"handmade\""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto other = add_server(c.loader);
    put(other, "mods/Chunky-1.4.16.jar", chunky_);
    put(other, "mods/hand-made.jar", c.jar);
    const auto written = pass(other);
    EXPECT_EQ(written, c.provides ? std::vector<std::string>{} : std::vector<std::string>{"fabric-api-0.90.7.jar"});
    EXPECT_EQ(read(other.dir / "mods/hand-made.jar"), c.jar);
  }
}

}  // namespace
}  // namespace hq::content_test
