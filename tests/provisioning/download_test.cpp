#include "server/provisioning/download.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace hq::server::download {
namespace {

using test::FakeHttpServer;
using test::Reply;

core::Status run(core::Task<core::Status> task) {
  core::Runtime runtime(1);
  return *runtime.block_on([&]() -> core::Task<std::optional<core::Status>> { co_return co_await std::move(task); }());
}

TEST(DownloadToFile, StoresTheFinalBodyOrReportsTheStatus) {
  FakeHttpServer server;
  server.redirect_chain("/server.jar", 2, Reply::file(HQ_SOURCE_DIR "/tests/provisioning/data/tiny.jar"));
  server.route("GET", "/gone.jar", Reply::text(503, "<html>maintenance</html>", "text/html"));
  test::TempDir dir;

  ASSERT_TRUE(run(download_to_file(server.url("/server.jar"), dir / "server.jar")).ok());
  EXPECT_EQ(dir.read("server.jar"), dir.read(HQ_SOURCE_DIR "/tests/provisioning/data/tiny.jar"));
  EXPECT_FALSE(server.requests().front().header("User-Agent").has_value());

  const auto failed = run(download_to_file(server.url("/gone.jar"), dir / "server.jar"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message,
            "HTTP status server error (503 Service Unavailable) for url (" + server.url("/gone.jar") + ")");
  EXPECT_EQ(dir.read("server.jar"), dir.read(HQ_SOURCE_DIR "/tests/provisioning/data/tiny.jar"));
}

}  // namespace
}  // namespace hq::server::download
