// What is answered as done is on disk. With registry.json that cannot be
// written (immutable, a read-only mount on it alone, a full disk, or an
// unreadable one kept at start) a settings change, a LAN-mode switch and a
// creation are refused with the cause, server.properties keeps its lines and
// a restart finds the server as it was, or never made. A deletion on a full
// disk gives its room back at once, and the next start finishes it.

#include "content/fake_modrinth.hpp"
#include "disk/small_disk.hpp"
#include "routes/file_routes_fixture.hpp"
#include "server/manager/unfinished_work.hpp"
#include "support/fake_http_server.hpp"
#include "support/immutable.hpp"
#include "web/routes_create.hpp"
#include "web/routes_servers.hpp"
#include "web/routes_settings.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hq::disk_test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using server::Edition;
using web::testing::Reply;

constexpr std::string_view kNotSaved = "the change was not saved: ";

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Writes `name` in `folder` until the disk has no room left.
void fill(const fs::path& folder, const std::string& name) {
  const int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string chunk(64 * 1024, 'x');
  // Short writes at the end, then none.
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  ::close(fd);
}

std::uint64_t free_bytes(const fs::path& at) {
  struct statvfs info {};
  if (::statvfs(at.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

// A bind mount of a file on itself, read-only, for as long as it lives.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(fs::path file) : file_(std::move(file)) {
    mounted_ = ::mount(file_.c_str(), file_.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
               ::mount(nullptr, file_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }
  ~ReadOnlyFile() { release(); }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  bool mounted() const noexcept { return mounted_; }
  void release() {
    if (mounted_) ::umount2(file_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

 private:
  fs::path file_;
  bool mounted_ = false;
};

class UnsavedChanges : public web::testing::StandinRoutes {
 protected:
  void SetUp() override {
    if (!own_mount_namespace()) {
      if (::geteuid() == 0) FAIL() << "no mount namespace of its own, though running as root";
      GTEST_SKIP() << "needs a mount namespace of its own (root)";
    }
    // Creation's outside service: a Bedrock package on loopback.
    links_.route("GET", "/api/v1.0/download/links",
                 hq::test::Reply::json(R"({"result":{"links":[{"downloadType":"serverBedrockLinux","downloadUrl":")" +
                                       links_.url("/bedrock-server.zip") + R"("}]}})"));
    links_.route("GET", "/bedrock-server.zip",
                 hq::test::Reply::text(200, content_test::zip_of({{"bedrock_server", "\x7f" "ELF stand-in"}}),
                                       "application/zip"));
    services_->settings.endpoints.bedrock_links = links_.base_url();
  }
  void TearDown() override {
    stop_web();
    disk_.reset();
  }

  fs::path servers() const { return temp_.path() / "servers"; }

  void start() {
    fs::create_directories(servers());
    auto services = services_;
    start_web([services](web::Router& api, std::shared_ptr<server::AppState> state) {
      web::routes::add_server_routes(api, state);
      web::routes::add_settings_routes(api, state);
      web::routes::add_create_route(api, state, services);
    });
  }
  void stop_web() {
    StandinRoutes::TearDown();
    let_go_of_state();  // the servers folder's lock goes with it
  }
  void restart() {
    stop_web();
    start();
  }
  std::optional<server::ServerInstance> record(const server::ServerId& id) { return manager_run(manager().get(id)); }

  hq::test::FakeHttpServer links_;
  std::shared_ptr<server::CreateServices> services_ = std::make_shared<server::CreateServices>();
  std::unique_ptr<SmallDisk> disk_;
};

TEST_F(UnsavedChanges, ARegistryThatCannotBeWrittenRefusesEveryChangeAndKeepsWhatWas) {
  enum class Change { settings, lan, creation };
  enum class Unwritable { immutable, read_only_mount, full_disk, kept_unreadable };
  struct Row {
    Change change;
    Unwritable how;
    std::string cause;  // after "the change was not saved: "
  };
  const std::string cannot_write = "registry.json could not be written (";
  const std::vector<Row> rows = {
      {Change::settings, Unwritable::immutable, cannot_write + "Operation not permitted)"},
      {Change::settings, Unwritable::read_only_mount, cannot_write + "Device or resource busy)"},
      // server.properties is staged before registry.json is written: on a full disk it is the first refused.
      {Change::settings, Unwritable::full_disk, "server.properties could not be written (No space left on device)"},
      {Change::settings, Unwritable::kept_unreadable, "registry.json was unreadable at start and is kept"},
      {Change::lan, Unwritable::immutable, cannot_write + "Operation not permitted)"},
      {Change::lan, Unwritable::read_only_mount, cannot_write + "Device or resource busy)"},
      {Change::creation, Unwritable::immutable, cannot_write + "Operation not permitted)"},
      {Change::creation, Unwritable::read_only_mount, cannot_write + "Device or resource busy)"},
      {Change::creation, Unwritable::kept_unreadable, "registry.json was unreadable at start and is kept"},
  };
  const std::string lines = "server-port=0\nmotd=A\nserver-ip=\nview-distance=10\nwhite-list=true\n";
  const std::string unreadable = "{ cut off";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE("row " + std::to_string(i));
    stop_web();
    disk_.reset();
    fs::remove_all(servers());
    fs::create_directories(servers());
    if (row.how == Unwritable::full_disk) disk_ = std::make_unique<SmallDisk>(servers(), "4m", 1000);
    const bool kept_unreadable = row.how == Unwritable::kept_unreadable;
    std::optional<hq::test::Immutable> pinned;
    if (kept_unreadable) {
      // Unreadable, and not to be moved aside: saves must never replace it.
      std::ofstream(servers() / "registry.json") << unreadable;
      pinned.emplace(servers() / "registry.json");
      ASSERT_TRUE(pinned->pinned());
    }
    start();
    const auto server = add_server(Edition::java, lines, [](server::ServerInstance& s) {
      s.config.private_mode = true;
      s.pending_join_requests = {"Alex"};
    });
    if (!kept_unreadable) {
      ASSERT_TRUE(manager_run(manager().save_registry()));
    }
    const auto before = *record(server.id);
    const std::string on_disk = read_bytes(servers() / "registry.json");

    std::unique_ptr<ReadOnlyFile> read_only;
    switch (row.how) {
      case Unwritable::immutable:
        pinned.emplace(servers() / "registry.json");
        ASSERT_TRUE(pinned->pinned());
        break;
      case Unwritable::read_only_mount:
        read_only = std::make_unique<ReadOnlyFile>(servers() / "registry.json");
        ASSERT_TRUE(read_only->mounted());
        break;
      case Unwritable::full_disk: fill(servers(), "filler"); break;
      case Unwritable::kept_unreadable: break;
    }

    const std::string id = server.id.to_string();
    Reply reply;
    switch (row.change) {
      case Change::settings:
        reply = call("PATCH", "/" + id + "/settings", R"({"view_distance":12,"private_mode":false,"max_backups":3})");
        break;
      case Change::lan: reply = call("POST", "/" + id + "/lan", R"({"enabled":false})"); break;
      case Change::creation:
        reply = call("POST", "",
                     R"({"name":"Never made","edition":"bedrock","version":"1.21.1","loader":"vanilla",)"
                     R"("ram_mb":1024,"port":19300})");
        break;
    }
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, std::string(kNotSaved) + row.cause);
    EXPECT_EQ(properties(server), lines);
    EXPECT_EQ(record(server.id), before);
    const auto listed = manager_run(manager().list());
    EXPECT_EQ(listed.size(), 1U);
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const auto& one) { return one.id == server.id; }));
    std::vector<std::string> folders;
    for (const auto& name : names_in(servers())) {
      if (fs::is_directory(fs::symlink_status(servers() / name))) folders.push_back(name);
    }
    EXPECT_EQ(folders, std::vector<std::string>{id});
    EXPECT_EQ(read_bytes(servers() / "registry.json"), on_disk);

    // The disk can be written again; the program starts anew.
    if (read_only) read_only->release();
    if (row.how == Unwritable::full_disk) fs::remove(servers() / "filler");
    if (pinned) pinned->release();
    restart();
    EXPECT_EQ(properties(server), lines);
    if (kept_unreadable) {
      // Unreadable still: kept aside at this start, the registry empty.
      EXPECT_TRUE(manager_run(manager().list()).empty());
      continue;
    }
    const auto after = record(server.id);
    EXPECT_TRUE(after);
    if (after) {
      EXPECT_EQ(after->config, before.config);
      EXPECT_EQ(after->pending_join_requests, before.pending_join_requests);
    }
    EXPECT_EQ(manager_run(manager().list()).size(), 1U);
    EXPECT_EQ(names_in(servers()), (std::vector<std::string>{id, "registry.json"}));
  }
}

// A deletion whose save of registry.json meets a full disk: the room comes
// back at once (a folder mounted inside keeps what it holds), and the next
// start finds the server gone. A server folder that is a link keeps what it
// leads to.
TEST_F(UnsavedChanges, ADeletionOnAFullDiskGivesItsRoomBackAtOnce) {
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "a server folder that is a link" : "a server folder");
    stop_web();
    disk_.reset();
    fs::remove_all(servers());
    fs::create_directories(servers());
    disk_ = std::make_unique<SmallDisk>(servers(), "4m", 1000);
    start();
    const auto server = add_server(Edition::java);
    const fs::path elsewhere = temp_.path() / "elsewhere";
    std::unique_ptr<SmallDisk> shared;
    if (linked) {
      fs::remove_all(elsewhere);
      fs::create_directories(elsewhere);
      fs::remove_all(server.dir);
      fs::create_directory_symlink(elsewhere, server.dir);
      web::testing::write_bytes(elsewhere / "world/level.dat", "kept elsewhere");
    } else {
      web::testing::write_bytes(server.dir / "world/level.dat", "the world");
      shared = std::make_unique<SmallDisk>(server.dir / "plugins", "1m", 100);
      web::testing::write_bytes(server.dir / "plugins/Shared.jar", "a plugin of several servers");
    }
    ASSERT_TRUE(manager_run(manager().save_registry()));
    const auto linked_before = linked ? web::testing::snapshot(elsewhere) : std::map<std::string, std::string>{};
    // What fills the disk: the world itself, or (when the world lies
    // elsewhere) a file beside the server.
    if (linked) {
      fill(servers(), "filler");
    } else {
      fill(server.dir / "world", "r.0.0.mca");
    }
    const std::uint64_t full = free_bytes(servers());

    const Reply deleted = call("DELETE", "/" + server.id.to_string());
    EXPECT_EQ(deleted.status, 204) << deleted.body;
    EXPECT_TRUE(manager_run(manager().list()).empty());
    const fs::path mark = servers() / server::registry::deleted_folder_name(server.id.to_string());
    ASSERT_TRUE(fs::exists(fs::symlink_status(mark)));
    if (linked) {
      EXPECT_TRUE(fs::is_symlink(mark));
      EXPECT_EQ(web::testing::snapshot(elsewhere), linked_before);
      fs::remove(servers() / "filler");
    } else {
      EXPECT_GT(free_bytes(servers()), full + 3 * 1024 * 1024);
      EXPECT_EQ(names_in(mark), std::vector<std::string>{"plugins"});
      EXPECT_EQ(read_bytes(mark / "plugins/Shared.jar"), "a plugin of several servers");
    }

    restart();
    EXPECT_TRUE(manager_run(manager().list()).empty());
    const auto saved = json::parse(read_bytes(servers() / "registry.json")).as_object();
    EXPECT_FALSE(saved.contains(server.id.to_string()));
    if (linked) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(mark)));
      EXPECT_EQ(web::testing::snapshot(elsewhere), linked_before);
    } else {
      // What is mounted inside stays where it was, and nothing else.
      EXPECT_EQ(read_bytes(mark / "plugins/Shared.jar"), "a plugin of several servers");
      EXPECT_EQ(names_in(mark), std::vector<std::string>{"plugins"});
      ::umount2((mark / "plugins").c_str(), MNT_DETACH);
    }
  }
}

}  // namespace
}  // namespace hq::disk_test
