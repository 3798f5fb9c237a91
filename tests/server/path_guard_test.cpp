// resolve_path: the one guard of paths that come from outside.

#include "core/codec/codec.hpp"
#include "manager_fixture.hpp"
#include "server/manager/path_guard.hpp"

#include <gtest/gtest.h>

namespace hq::server {
namespace {

namespace fs = std::filesystem;
using testing::run;

// Every case resolves against the folder as given and compares with its canonical form, so a
// refused case must fail with the one escape message and no other error.
TEST(ResolvePath, StaysInsideTheServerFolder) {
  test::TempDir temp;
  const fs::path dir = temp / "server";
  temp.write("server/world/level.dat", "x");
  // The sibling "server-old" starts with the folder's name, so a guard that compared strings
  // rather than path components would let it through.
  temp.write("server-old/secret.txt", "x");
  temp.write("outside/secret.txt", "x");
  // There are three links inside the folder: one to a folder outside, one to a target that does
  // not exist, and a relative one to "world" that stays inside. Only the last may be followed.
  fs::create_symlink(temp / "outside", dir / "escape");
  fs::create_symlink(temp / "nowhere", dir / "dangling");
  fs::create_symlink("world", dir / "inner");
  const fs::path real = fs::canonical(dir);

  struct Case {
    std::string relative;
    std::optional<fs::path> expected;  // none: refused
  };
  // A path that does not exist yet is accepted when it would land inside, as "new/folder" does,
  // and refused when it would land outside. The last case is built with length 20, so its NUL byte
  // after "world" stays in the string.
  const std::vector<Case> cases = {
      {"", real},
      {".", real},
      {"world/level.dat", real / "world/level.dat"},
      {"world/../server.properties", real / "server.properties"},
      {"new/folder/file.txt", real / "new/folder/file.txt"},
      {"%2e%2e/x", real / "%2e%2e/x"},  // a literal name, not a climb
      {"inner/level.dat", real / "world/level.dat"},
      {(dir / "world").string(), real / "world"},
      {"..", std::nullopt},
      {"../server-old/secret.txt", std::nullopt},
      {"../outside/not-yet.txt", std::nullopt},
      {"world/../../outside", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {(temp / "server-old").string(), std::nullopt},  // a sibling sharing the prefix
      {"escape/secret.txt", std::nullopt},
      {"escape/not-yet.txt", std::nullopt},
      {"dangling/file.txt", std::nullopt},
      {std::string("world\0/../../outside", 20), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto resolved = resolve_within(dir, c.relative);
    if (c.expected) {
      ASSERT_TRUE(resolved.ok()) << resolved.error().message;
      EXPECT_EQ(*resolved, *c.expected);
    } else {
      // On a wrong success the resolved path is printed, showing where the escape led.
      ASSERT_FALSE(resolved.ok()) << *resolved;
      EXPECT_EQ(resolved.error().message, "path escapes the server directory");
    }
  }
}

TEST(RegistryOperations, LookUpFoldersAndRestartAdvice) {
  core::Runtime runtime(2);
  test::TempDir temp;
  auto manager = testing::make_manager(runtime, temp.path());
  const auto unknown = ServerId::random();
  EXPECT_TRUE(run(runtime, manager->list()).empty());
  EXPECT_EQ(run(runtime, manager->ensure_server_dir(unknown)).error().message, "no such server");
  EXPECT_EQ(run(runtime, manager->resolve_path(unknown, "x")).error().message, "no such server");

  auto server = testing::make_server(temp.path(), "A");
  run(runtime, manager->upsert(server));
  auto dir = run(runtime, manager->ensure_server_dir(server.id));
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_EQ(*run(runtime, manager->resolve_path(server.id, "")), fs::canonical(*dir));

  // Content changes only matter while the server is online.
  run(runtime, manager->on_content_changed(server.id, "mods/a.jar"));
  EXPECT_FALSE(run(runtime, manager->get(server.id))->restart_recommended);

  server.status = ServerStatus::online;
  run(runtime, manager->upsert(server));
  // Matching is case-sensitive: "Mods/a.jar" leaves the advice off, as data packs and config files
  // do.
  for (const char* path : {"Mods/a.jar", "world/datapacks/x.zip", "config/a.toml"}) {
    run(runtime, manager->on_content_changed(server.id, path));
    EXPECT_FALSE(run(runtime, manager->get(server.id))->restart_recommended) << path;
  }
  for (const char* path : {"mods\\a.jar", "plugins/b.jar", "shaderpacks"}) {
    // Upserting the unchanged copy first resets restart_recommended to false, so each path is
    // judged on its own.
    run(runtime, manager->upsert(server));
    run(runtime, manager->on_content_changed(server.id, path));
    auto after = run(runtime, manager->get(server.id));
    EXPECT_TRUE(after->restart_recommended) << path;
    EXPECT_EQ(after->restart_reason, "A mod/plugin change needs a restart to take effect.");
  }
  // Advice for an unknown id is dropped without adding a record.
  run(runtime, manager->recommend_restart(unknown, "ignored"));
  EXPECT_EQ(run(runtime, manager->list()).size(), 1U);
}

}  // namespace
}  // namespace hq::server
