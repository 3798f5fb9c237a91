/*
 * Checks how Java runtimes are installed under a data folder from a local fake of the Adoptium
 * service, covering reuse, replacing broken runtimes, failures, concurrency, permissions and
 * runtimes still in use. The fixture builds a tar.gz runtime, serves it, and serves an assets
 * document whose checksum is taken from that archive, so each rebuilt archive stays consistent
 * with what is published. Each test builds a JavaRuntimes over data() and drives
 * ensure_java_runtime through run. It then inspects the folder, the request counts and the
 * resolved launcher. Tests that change settings must do so before constructing JavaRuntimes.
 */
#include "server/provisioning/java_runtime.hpp"

#include "archive_builders.hpp"
#include "core/http/digest.hpp"
#include "provisioning_fixture.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace hq::server::download {
namespace {

namespace fs = std::filesystem;
using test::FakeHttpServer;
using test::recorded;
using test::Reply;
using test::run;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The launcher the served runtime ships: it answers "-version" with a version line on stderr and
// exit code 0, and exits 1 for anything else. Tests compare an installed bin/java to this text to
// tell the new runtime from an earlier one.
constexpr std::string_view kWorkingJava =
    "#!/bin/sh\n"
    "if [ \"$1\" = -version ]; then echo 'openjdk version \"21.0.5\" 2024-10-15' >&2; exit 0; fi\n"
    "exit 1\n";

// Sorted so that ElementsAre checks do not depend on the order in which the directory lists its
// entries.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class JavaRuntimeTest : public ::testing::Test {
 protected:
  // Members are built before this body runs, so archive and package_path exist when serve_runtime
  // writes and routes them; every test starts with a working runtime served.
  JavaRuntimeTest() : settings(test::settings_for(server)) {
    serve_runtime(std::string(kWorkingJava));
    server.route("GET", package_path, Reply::file(archive, "application/x-gzip"));
  }

  // The published runtime: `java` as its bin/java beside a release file,
  // with the folders' and the launcher's recorded modes, and `more` besides.
  void serve_runtime(const std::string& java, unsigned folder_mode = 0755, unsigned java_mode = 0755,
                     std::vector<test::TarItem> more = {}) {
    using ItemKind = test::TarItem::Kind;
    // The top folder name is the one a real package carries; the install is expected to flatten it
    // into data/jre-21.
    std::vector<test::TarItem> items = {
        {ItemKind::folder, "jdk-21.0.5+11-jre/", "", folder_mode},
        {ItemKind::folder, "jdk-21.0.5+11-jre/bin/", "", folder_mode},
        {ItemKind::file, "jdk-21.0.5+11-jre/bin/java", java, java_mode},
        {ItemKind::file, "jdk-21.0.5+11-jre/release", "JAVA_VERSION=\"21.0.5\"\n", 0644},
    };
    // Extra items go after the standard four, under the same top folder, so a test can add bulk
    // (for example lib/modules) without restating the launcher.
    items.insert(items.end(), more.begin(), more.end());
    test::write_tar_gz(archive, items);
    // The digest of the archive just written is published, so rebuilding the archive with other
    // contents never trips the checksum check unless a test serves a different checksum on
    // purpose.
    serve_assets(*core::file_digest_hex(core::DigestAlgorithm::sha256, archive));
  }

  // An earlier runtime in place whose launcher fails, so that it is installed
  // anew; how it reads.
  std::string place_broken_runtime() {
    // owner_all gives mode 0700, so the launcher can be executed but exits 1, which makes the
    // install treat it as broken; lib/earlier.so marks which runtime survives.
    dir.write("data/jre-21/lib/earlier.so", "earlier");
    fs::permissions(dir.write("data/jre-21/bin/java", "#!/bin/sh\nexit 1\n"), fs::perms::owner_all);
    return "#!/bin/sh\nexit 1\n";
  }

  // Re-routing replaces the assets answer, so tests can publish a wrong checksum by calling this
  // alone.
  void serve_assets(const std::string& checksum) {
    server.route("GET", "/v3/assets/latest/21/hotspot",
                 Reply::json(recorded("adoptium_assets_latest_jre.json",
                                      {{"{BASE}", server.base_url()},
                                       {"{ARCH}", std::string(adoptium_architecture())},
                                       {"{CHECKSUM}", checksum}})));
  }

  fs::path data() const { return dir / "data"; }

  FakeHttpServer server;
  test::TempDir dir;
  Settings settings;
  fs::path archive = dir / "served.tar.gz";
  // Built from the host architecture, matching the architecture put into the assets document, so
  // request counts for the package are taken on the path the install downloads.
  std::string package_path = "/releases/OpenJDK21U-jre_" + std::string(adoptium_architecture()) +
                             "_linux_hotspot_21.0.5_11.tar.gz";
};

TEST_F(JavaRuntimeTest, InstalledOnceThenReused) {
  JavaRuntimes runtimes(data(), settings);
  // Before any install there is no managed runtime, so resolving falls back to the bare name
  // "java".
  EXPECT_EQ(runtimes.resolve_java_binary(21), fs::path("java"));

  ASSERT_TRUE(run(runtimes.ensure_java_runtime(21)).ok());
  const fs::path java = data() / "jre-21" / "bin" / "java";
  EXPECT_EQ(runtimes.managed_java_binary(21), java);
  EXPECT_EQ(runtimes.resolve_java_binary(21), java);
  EXPECT_NE(fs::status(java).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_TRUE(fs::exists(data() / "jre-21" / "release"));
  // Only jre-21 remains: no archive or staging folder is left behind in data().
  EXPECT_THAT(folder_names(data()), ElementsAre("jre-21"));  // nothing left of the install

  // The first request is the assets query, which must name the platform, the image type and the
  // host architecture.
  const std::string query = server.requests().front().query;
  EXPECT_THAT(query, HasSubstr("os=linux"));
  EXPECT_THAT(query, HasSubstr("image_type=jre"));
  EXPECT_THAT(query, HasSubstr("architecture=" + std::string(adoptium_architecture())));

  // The second call finds a runtime that answers -version and downloads nothing: both counts stay
  // at 1.
  ASSERT_TRUE(run(runtimes.ensure_java_runtime(21)).ok());
  EXPECT_EQ(server.request_count(package_path), 1U);
  EXPECT_EQ(server.request_count("/v3/assets/latest/21/hotspot"), 1U);
}

TEST_F(JavaRuntimeTest, BrokenRuntimeIsReplacedWhole) {
  struct Case {
    std::string name;
    std::optional<std::string> java;  // none: no launcher at all
  };
  const Case cases[] = {
      {"fails", "#!/bin/sh\nexit 1\n"},
      {"hangs", "#!/bin/sh\nexec sleep 30\n"},
      {"missing", std::nullopt},
      {"not a program", "plain text"},
  };
  // Shortens the probe from the fixture's 10 s so the "hangs" case, which would sleep 30 s, is cut
  // off after 500 ms.
  settings.java_probe_timeout = std::chrono::milliseconds(500);
  for (const auto& c : cases) {
    fs::remove_all(data());
    // A leftover under lib shows whether the old folder is replaced whole: a merge would keep
    // lib/leftover.so and fail the lib check below.
    dir.write("data/jre-21/lib/leftover.so", "old");
    if (c.java) {
      const fs::path java = dir.write("data/jre-21/bin/java", *c.java);
      fs::permissions(java, fs::perms::owner_all);
    }
    // Cleared per case so the package count of 1 belongs to this case's install alone.
    server.clear_requests();
    JavaRuntimes runtimes(data(), settings);
    ASSERT_TRUE(run(runtimes.ensure_java_runtime(21)).ok()) << c.name;
    EXPECT_EQ(server.request_count(package_path), 1U) << c.name;
    EXPECT_EQ(dir.read("data/jre-21/bin/java"), kWorkingJava) << c.name;
    EXPECT_FALSE(fs::exists(data() / "jre-21" / "lib")) << c.name;
    EXPECT_THAT(folder_names(data()), ElementsAre("jre-21")) << c.name;
  }
}

TEST_F(JavaRuntimeTest, FailedInstallsKeepNothing) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string error;
  };
  // The same message is expected whether the assets list is a 404, an empty list, or the package
  // itself is gone.
  const std::string unavailable = "no Adoptium Temurin 21 build available for linux/" +
                                  std::string(adoptium_architecture());
  // 64 hex characters of 'a' form a well-shaped SHA-256 that differs from the archive's real
  // digest.
  const Case cases[] = {
      {"checksum", [&] { serve_assets(std::string(64, 'a')); },
       "the Java runtime downloaded from Adoptium does not match its published checksum"},
      {"no release",
       [&] {
         server.route("GET", "/v3/assets/latest/21/hotspot",
                      Reply::text(404, test::read_file(test::kData / "adoptium_no_releases.json"), "application/json"));
       },
       unavailable},
      {"empty list", [&] { server.route("GET", "/v3/assets/latest/21/hotspot", Reply::json("[]")); }, unavailable},
      {"package gone", [&] { server.route("GET", package_path, Reply::text(404, "Not Found")); }, unavailable},
  };
  for (const auto& c : cases) {
    fs::remove_all(data());
    // Recreated empty so folder_names can list it and prove that a failed install leaves nothing,
    // not even a partial jre-21.
    fs::create_directories(data());
    c.setup();
    JavaRuntimes runtimes(data(), settings);
    auto status = run(runtimes.ensure_java_runtime(21));
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.error().message, c.error) << c.name;
    EXPECT_THAT(folder_names(data()), IsEmpty()) << c.name;
  }
}

TEST_F(JavaRuntimeTest, WithoutDataFolder) {
  JavaRuntimes runtimes(std::nullopt, settings);
  auto status = run(runtimes.ensure_java_runtime(21));
  ASSERT_FALSE(status.ok());
  // The call fails before any network use, and without a data folder neither a managed path nor
  // anything but the bare "java" can be resolved.
  EXPECT_EQ(status.error().message, "could not resolve app data directory");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(runtimes.managed_java_binary(21), std::nullopt);
  EXPECT_EQ(runtimes.resolve_java_binary(21), fs::path("java"));
}

TEST_F(JavaRuntimeTest, ConcurrentInstallsOfOneMajorDownloadOnce) {
  auto slow = Reply::file(archive, "application/x-gzip");
  // The 300 ms delay keeps the first download in progress while the second call starts, so both
  // calls overlap on the same major version.
  slow.delay_before_body = std::chrono::milliseconds(300);
  server.route("GET", package_path, slow);
  JavaRuntimes runtimes(data(), settings);
  auto both = [&]() -> core::Task<std::pair<core::Status, core::Status>> {
    using namespace boost::asio::experimental::awaitable_operators;
    // The && operator runs both calls concurrently and yields both results once both end; only one
    // package download may happen.
    auto [first, second] = co_await (runtimes.ensure_java_runtime(21) && runtimes.ensure_java_runtime(21));
    co_return std::pair(first, second);
  };
  auto [first, second] = run(both());
  EXPECT_TRUE(first.ok());
  EXPECT_TRUE(second.ok());
  EXPECT_EQ(server.request_count(package_path), 1U);
}

TEST_F(JavaRuntimeTest, ARuntimeThatCannotRunIsRemovedAndTheEarlierOneStays) {
  struct Case {
    std::string name;
    std::string java;
    unsigned mode;
    std::string why;
  };
  const Case cases[] = {
      {"a text file", "this is not a program\n", 0644, "its bin/java could not be started: "},
      {"an executable text file", "this is not a program\n", 0755, "its bin/java could not be started: "},
      {"a launcher that fails", "#!/bin/sh\nexit 3\n", 0755, "its bin/java ended \"-version\" with exit code 3"},
      {"a launcher that hangs", "#!/bin/sh\nexec sleep 30\n", 0755,
       "its bin/java gave no answer to \"-version\" within 500 ms"},
  };
  settings.java_probe_timeout = std::chrono::milliseconds(500);
  for (const auto& c : cases) {
    // Each case runs over an earlier broken runtime and over an empty folder; the message ending
    // and what is left differ between the two.
    for (const bool earlier : {true, false}) {
      SCOPED_TRACE(c.name + (earlier ? " over an earlier runtime" : ""));
      fs::remove_all(data());
      fs::create_directories(data());
      // Placed before the install so the earlier runtime fails its probe and a new one is fetched,
      // which then also fails.
      const std::string earlier_java = earlier ? place_broken_runtime() : "";
      // Re-serves the archive with the case's launcher text and mode; the published checksum
      // follows the new archive.
      serve_runtime(c.java, 0755, c.mode);
      JavaRuntimes runtimes(data(), settings);
      auto status = run(runtimes.ensure_java_runtime(21));
      ASSERT_FALSE(status.ok());
      const std::string& message = status.error().message;
      // Only the start is fixed for the "could not be started" cases, since the system's reason
      // for the failed start follows it.
      EXPECT_THAT(message, ::testing::StartsWith("the Java 21 runtime downloaded from Adoptium does not run on this "
                                                 "machine: " + c.why));
      EXPECT_THAT(message, ::testing::EndsWith(earlier ? ". It was not installed; the runtime installed before stays"
                                                       : ". It was not installed"));
      if (earlier) {
        EXPECT_THAT(folder_names(data()), ElementsAre("jre-21"));
        EXPECT_EQ(dir.read("data/jre-21/bin/java"), earlier_java);
        EXPECT_EQ(dir.read("data/jre-21/lib/earlier.so"), "earlier");
        EXPECT_EQ(runtimes.resolve_java_binary(21), data() / "jre-21" / "bin" / "java");
      } else {
        EXPECT_THAT(folder_names(data()), IsEmpty());
        EXPECT_EQ(runtimes.resolve_java_binary(21), fs::path("java"));
      }
    }
  }
}

TEST_F(JavaRuntimeTest, ARuntimePastTheSizeCeilingIsRefused) {
  // 2 << 20 is 2097152 bytes (2 MiB); the extra 3 << 20 = 3145728 zero bytes compress to little,
  // so the refusal must come from the unpacked size, not the download size.
  settings.archive_expanded_limit = std::uint64_t{2} << 20;
  serve_runtime(std::string(kWorkingJava), 0755, 0755,
                {{.name = "jdk-21.0.5+11-jre/lib/modules", .data = std::string(std::size_t{3} << 20, '\0')}});
  const std::string earlier_java = place_broken_runtime();
  JavaRuntimes runtimes(data(), settings);
  auto status = run(runtimes.ensure_java_runtime(21));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message,
            "the Java 21 runtime from Adoptium would unpack to more than 2 MiB, which no server package needs, so it "
            "was refused and nothing of it was kept");
  // The earlier runtime, though broken, is left in place when the new one is refused.
  EXPECT_THAT(folder_names(data()), ElementsAre("jre-21"));
  EXPECT_EQ(dir.read("data/jre-21/bin/java"), earlier_java);
}

TEST_F(JavaRuntimeTest, NoOtherUserCanChangeTheInstalledRuntime) {
  // The archive records world-writable folders (0777) and a setuid, world-writable launcher
  // (04777).
  serve_runtime(std::string(kWorkingJava), 0777, 04777);
  JavaRuntimes runtimes(data(), settings);
  ASSERT_TRUE(run(runtimes.ensure_java_runtime(21)).ok());
  for (const fs::path& place : {data() / "jre-21", data() / "jre-21" / "bin", data() / "jre-21" / "bin" / "java"}) {
    struct stat info {};
    // lstat reads the entry itself rather than anything it might link to.
    ASSERT_EQ(::lstat(place.c_str(), &info), 0);
    // Masked with 07777, so setuid, setgid and sticky bits count too: each path must end as
    // exactly 0755.
    EXPECT_EQ(info.st_mode & 07777, 0755U) << place;
  }
}

// A program started from inside a runtime folder, as a running server is;
// ended when the keeper goes.
class RunningFrom {
 public:
  // Copies /bin/sleep into the runtime folder and forks a child that executes it for 60 s; if exec
  // fails the child exits with 127.
  explicit RunningFrom(const fs::path& program) {
    fs::create_directories(program.parent_path());
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait until the child runs the copied program, not our own image.
    const fs::path exe = "/proc/" + std::to_string(pid_) + "/exe";
    std::error_code error;
    // Polls /proc/<pid>/exe for up to 500 × 10 ms = 5 s until it names the copied program, so the
    // runtime folder is in use before the test goes on.
    for (int i = 0; i < 500 && fs::read_symlink(exe, error) != program; ++i) ::usleep(10'000);
  }
  // SIGKILL, then waitpid reaps the child so nothing outlives the keeper.
  ~RunningFrom() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Copying would make two keepers kill and reap the same pid.
  RunningFrom(const RunningFrom&) = delete;
  RunningFrom& operator=(const RunningFrom&) = delete;

 private:
  // -1 until fork returns.
  pid_t pid_ = -1;
};

// While a process runs from jre-21, the install must leave that folder alone and install beside it
// as jre-21-2, which new resolves then point to.
TEST_F(JavaRuntimeTest, ARuntimeInUseStaysAndNewStartsTakeTheNewOne) {
  dir.write("data/jre-21/lib/in-use.so", "loaded");
  const fs::path broken = dir.write("data/jre-21/bin/java", "#!/bin/sh\nexit 1\n");
  fs::permissions(broken, fs::perms::owner_all);
  JavaRuntimes runtimes(data(), settings);
  {
    const RunningFrom server_process(data() / "jre-21" / "bin" / "keeper");
    ASSERT_TRUE(run(runtimes.ensure_java_runtime(21)).ok());
    EXPECT_EQ(dir.read("data/jre-21/lib/in-use.so"), "loaded");
    EXPECT_EQ(dir.read("data/jre-21/bin/java"), "#!/bin/sh\nexit 1\n");
    EXPECT_EQ(runtimes.resolve_java_binary(21), data() / "jre-21-2" / "bin" / "java");
    EXPECT_EQ(dir.read("data/jre-21-2/bin/java"), kWorkingJava);
    EXPECT_THAT(folder_names(data()), ElementsAre("jre-21", "jre-21-2"));
    // The second call probes jre-21-2, finds it working and downloads nothing more.
    ASSERT_TRUE(run(runtimes.ensure_java_runtime(21)).ok());
    EXPECT_EQ(server.request_count(package_path), 1U) << "the new runtime is the one probed";
  }

  // Once nothing runs from it, the next install clears the old runtime away.
  fs::permissions(dir.write("data/jre-21-2/bin/java", "#!/bin/sh\nexit 1\n"), fs::perms::owner_all);
  // With the keeper gone and jre-21-2 broken, the next install removes jre-21 and puts the fresh
  // runtime at jre-21-2, which resolving keeps returning.
  ASSERT_TRUE(run(runtimes.ensure_java_runtime(21)).ok());
  EXPECT_THAT(folder_names(data()), ElementsAre("jre-21-2"));
  EXPECT_EQ(runtimes.resolve_java_binary(21), data() / "jre-21-2" / "bin" / "java");
  EXPECT_EQ(dir.read("data/jre-21-2/bin/java"), kWorkingJava);
}

}  // namespace
}  // namespace hq::server::download
