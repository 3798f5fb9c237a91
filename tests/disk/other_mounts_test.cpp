// Another file system mounted inside a server folder (a tmpfs here; a disk or
// a shared folder bound there alike) keeps all it holds: a world import, a
// restore, Delete World and the files route's delete of a folder that would
// set it aside or remove it are refused up front with a sentence that names
// it, and change nothing; the start-up sweeps remove the rest of a leftover
// of the program's own form (and of an unfinished creation) that holds one,
// and leave the mount byte for byte, also what it holds under the program's
// own form. A world folder that is itself a mount point is imported as before.

#include "disk/small_disk.hpp"
#include "routes/file_routes_fixture.hpp"
#include "server/backup/backup_create.hpp"
#include "server/manager/unfinished_work.hpp"
#include "web/routes_backups.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace hq::disk_test {
namespace {

namespace fs = std::filesystem;
using web::testing::FormPart;
using web::testing::kBoundary;
using web::testing::Reply;
using Files = std::map<std::string, std::string>;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class OtherMounts : public web::testing::StandinRoutes {
 protected:
  void SetUp() override {
    if (!own_mount_namespace()) {
      if (::geteuid() == 0) FAIL() << "no mount namespace of its own, though running as root";
      GTEST_SKIP() << "needs a mount namespace of its own (root)";
    }
    start_web([](web::Router& api, std::shared_ptr<server::AppState> state) {
      web::routes::add_file_routes(api, state);
      web::routes::add_world_routes(api, state);
      web::routes::add_backup_routes(api, state);
    });
    server_ = add_server();
    base_ = "/api/servers/" + server_.id.to_string();
    web::testing::write_bytes(server_.dir / "world/level.dat", "my level");
    web::testing::write_bytes(server_.dir / "world/region/r.0.0.mca", "my region");
    // A world to import, and a base backup to restore, before anything is mounted.
    const Reply exported = web::testing::send(web_->port(), "GET", base_ + "/world/download");
    ASSERT_EQ(exported.status, 200) << exported.body;
    archive_ = exported.body;
    server::backup::BackupTarget target;
    target.dir = server_.dir;
    const auto base = server::backup::create_backup_archive_now(target, false);
    ASSERT_TRUE(base && base->has_value());
  }
  void TearDown() override {
    StandinRoutes::TearDown();
    while (!mounts_.empty()) mounts_.pop_back();
  }

  // A tmpfs mounted at `at` (made when missing) holding `files`.
  void mount_with(const fs::path& at, const Files& files) {
    mounts_.push_back(std::make_unique<SmallDisk>(at, "4m", 100));
    for (const auto& [name, content] : files) web::testing::write_bytes(at / name, content);
  }

  Reply import() {
    return web::testing::send(web_->port(), "POST", base_ + "/world/upload",
                              {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}},
                              web::testing::multipart_body({FormPart{"world.zip", archive_}}));
  }
  Reply restore() {
    return web::testing::send(web_->port(), "POST", base_ + "/backups/restore", {{"Content-Type", "application/json"}},
                              "{}");
  }
  Reply delete_world() { return web::testing::send(web_->port(), "DELETE", base_ + "/world"); }
  Reply delete_file(const std::string& path) {
    return web::testing::send(web_->port(), "DELETE", base_ + "/files?path=" + path);
  }

  server::ServerInstance server_;
  std::string base_;
  std::string archive_;
  std::vector<std::unique_ptr<SmallDisk>> mounts_;
};

TEST_F(OtherMounts, ChangesThatWouldTakeAMountAlongAreRefusedUpFront) {
  const Files shared = {{"shared.zip", "a data pack of several servers"},
                        {".hollowquill~upload~0123456789abcdef", "another server's upload"}};
  mount_with(server_.dir / "world/datapacks", shared);
  const auto before = web::testing::snapshot(server_.dir);
  const std::string in_the_world =
      "world/datapacks is another file system mounted inside the world; unmount it first (nothing was changed)";
  struct Case {
    const char* what;
    std::function<Reply()> ask;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"a world import", [&] { return import(); }, in_the_world},
      {"a restore", [&] { return restore(); }, in_the_world},
      {"Delete World", [&] { return delete_world(); }, in_the_world},
      {"the files route's delete of the world folder", [&] { return delete_file("world"); },
       "world/datapacks is another file system mounted inside world; unmount it first (nothing was changed)"},
      {"the files route's delete of a folder above it, named loosely", [&] { return delete_file("./world/../world/"); },
       "world/datapacks is another file system mounted inside world; unmount it first (nothing was changed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply reply = c.ask();
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, c.sentence);
    EXPECT_EQ(web::testing::snapshot(server_.dir), before);
  }
  // A folder whose name is not UTF-8 is named as its row shows it.
  mount_with(server_.dir / "D\xe9p\xf4t/sh\xe4red", shared);
  const Reply latin_1 = delete_file("D%E9p%F4t");
  EXPECT_EQ(latin_1.status, 400);
  EXPECT_EQ(latin_1.body,
            "D\\xE9p\\xF4t/sh\\xE4red is another file system mounted inside D\\xE9p\\xF4t; unmount it first (nothing "
            "was changed)");
  EXPECT_EQ(web::testing::snapshot(server_.dir / "D\xe9p\xf4t/sh\xe4red"), shared);
  // What lies beside the mount is still the user's to delete.
  EXPECT_EQ(delete_file("world/region").status, 204);
  EXPECT_EQ(web::testing::snapshot(server_.dir / "world/datapacks"), shared);
}

// A world folder that is a link: an import and a restore set its target
// aside, so a mount inside the target refuses them; Delete World removes
// only the link.
TEST_F(OtherMounts, InsideALinkedWorldsTarget) {
  const fs::path target = temp_.path() / "worlds/survival";
  fs::create_directories(target.parent_path());
  fs::rename(server_.dir / "world", target);
  fs::create_directory_symlink(target, server_.dir / "world");
  const Files shared = {{"shared.zip", "a data pack of several servers"}};
  mount_with(target / "datapacks", shared);
  const auto before = web::testing::snapshot(target);
  const std::string sentence =
      "world/datapacks is another file system mounted inside the world; unmount it first (nothing was changed)";
  for (const auto& ask : {std::function<Reply()>([&] { return import(); }), std::function<Reply()>([&] { return restore(); })}) {
    const Reply reply = ask();
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, sentence);
    EXPECT_EQ(web::testing::snapshot(target), before);
    EXPECT_TRUE(fs::is_symlink(server_.dir / "world"));
  }
  EXPECT_EQ(delete_world().status, 204);
  EXPECT_FALSE(fs::exists(fs::symlink_status(server_.dir / "world")));
  EXPECT_EQ(web::testing::snapshot(target), before);
}

TEST_F(OtherMounts, StartsRemoveTheRestOfALeftoverAndLeaveWhatIsMountedInside) {
  const fs::path servers = temp_.path() / "servers";
  const fs::path leftover = server_.dir / ".hollowquill~world-import~0123456789abcdef";
  web::testing::write_bytes(leftover / "world/level.dat", "staged level");
  web::testing::write_bytes(leftover / "b.dat", "staged");
  mount_with(leftover / "world/datapacks", {{"keep.dat", "the mount's own"}, {"deep/keep.dat", "the mount's own too"}});
  const auto in_leftover = web::testing::snapshot(leftover / "world/datapacks");
  // Another server's upload under way in a folder bound into this world.
  mount_with(server_.dir / "world/datapacks", {{".hollowquill~upload~0123456789abcdef", "another server's upload"}});
  const auto in_world = web::testing::snapshot(server_.dir / "world/datapacks");
  // A creation cut off by a kill, with the user's shared plugins mounted in.
  const fs::path created = servers / server::ServerId::random().to_string();
  web::testing::write_bytes(created / server::registry::kCreationMarker, "");
  web::testing::write_bytes(created / "server.jar", "downloaded");
  mount_with(created / "plugins", {{"Shared.jar", "a plugin of several servers"}});
  const auto in_created = web::testing::snapshot(created / "plugins");

  ASSERT_TRUE(manager_run(manager().save_registry()));
  web_.reset();
  let_go_of_state();  // the servers folder's lock goes with it
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1));
    server::testing::make_manager(runtime_, servers);
    EXPECT_EQ(web::testing::snapshot(leftover / "world/datapacks"), in_leftover);
    EXPECT_EQ(names_in(leftover), std::vector<std::string>{"world"});
    EXPECT_EQ(names_in(leftover / "world"), std::vector<std::string>{"datapacks"});
    EXPECT_EQ(web::testing::snapshot(server_.dir / "world/datapacks"), in_world);
    EXPECT_EQ(web::testing::read_bytes(server_.dir / "world/level.dat"), "my level");
    EXPECT_EQ(web::testing::snapshot(created / "plugins"), in_created);
    EXPECT_EQ(names_in(created), std::vector<std::string>{"plugins"});
  }
}

TEST_F(OtherMounts, AWorldThatIsItselfAMountPointIsImportedAsBefore) {
  const Files world = {{"level.dat", "my level on its own disk"}};
  fs::remove_all(server_.dir / "world");
  mount_with(server_.dir / "world", world);
  const Reply reply = import();
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "Device or resource busy (os error 16)");
  EXPECT_EQ(web::testing::snapshot(server_.dir / "world"), world);
}

}  // namespace
}  // namespace hq::disk_test
