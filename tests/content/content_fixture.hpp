/*
 * A test base that serves the content routes under /api over a real server manager, with fake
 * Modrinth clients and server folders inside a temporary folder. SetUp builds the manager, mounts
 * the routes and starts a loopback TestServer. Tests then add servers, place files with put, and
 * send requests with call. Coroutine work runs through run on the shared runtime_.
 */
#pragma once
// The content routes over a real server manager and web server on loopback,
// with the fake Modrinth behind both Modrinth clients and server folders in a
// temporary folder.

#include "content/fake_modrinth.hpp"
#include "server/files/upload_source.hpp"
#include "server/manager_fixture.hpp"
#include "support/temp_dir.hpp"
#include "web/access.hpp"
#include "web/routes_content.hpp"
#include "web/web_test_support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

namespace hq::content_test {

namespace fs = std::filesystem;

// An upload's content, given whole.
class WholeUpload final : public server::files::UploadContent {
 public:
  explicit WholeUpload(std::string bytes) : bytes_(std::move(bytes)) {}
  // The first call yields the whole content as one chunk, and every later call yields nullopt,
  // which ends the upload. An empty content still yields one empty chunk first.
  core::Task<core::Result<std::optional<std::string>>> next_chunk() override {
    std::optional<std::string> chunk;
    if (!sent_) chunk = bytes_;
    sent_ = true;
    co_return chunk;
  }

 private:
  std::string bytes_;
  bool sent_ = false;
};

class ContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // manager_options_ is read here, so a derived fixture sets it before calling
    // ContentTest::SetUp.
    manager_ = server::testing::make_manager(runtime_, temp_.path() / "servers", {}, manager_options_);
    manager_->set_modrinth(fake_.client());
    web::Router api;
    web::routes::add_content_routes(api, manager_, fake_.client());
    web::Router root;
    root.nest("/api", api);
    auto access = std::make_shared<web::AccessControl>(web::AccessKey::generate(), temp_.path(), nullptr);
    web_ = std::make_unique<web::testing::TestServer>(root, access, std::nullopt);
  }
  void TearDown() override { web_.reset(); }

  server::ServerInstance add_server(server::Loader loader, std::string name = "Content Server") {
    auto server = server::testing::make_server(temp_.path() / "servers", std::move(name));
    server.config.loader = loader;
    fs::create_directories(server.dir);
    // run blocks until the upsert finishes, so the server is registered when add_server returns.
    server::testing::run(runtime_, manager_->upsert(server));
    return server;
  }

  // Parent folders are made as needed, and an existing file is replaced.
  static fs::path put(const server::ServerInstance& server, const std::string& relative, const std::string& bytes) {
    const fs::path path = server.dir / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing file gives an empty string, not an error.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code form ends the walk on any error, so a missing folder gives an empty list
    // instead of throwing. Names are sorted because directory order is unspecified.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  web::testing::Reply call(const std::string& method, const server::ServerInstance& server, const std::string& path,
                           const std::string& body = {}) {
    return call(method, server.id.to_string(), path, body);
  }
  // Taking the id as text lets a test address an id that no server holds.
  web::testing::Reply call(const std::string& method, const std::string& id, const std::string& path,
                           const std::string& body = {}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return web::testing::send(web_->port(), method, "/api/servers/" + id + path, headers, body);
  }

  // An upload through the Files tab.
  core::Status upload(const server::ServerInstance& server, const std::string& dir, const std::string& name,
                      const std::string& bytes) {
    WholeUpload content(bytes);
    return run(manager_->upload_file(server.id, dir, name, content));
  }

  template <class T>
  T run(core::Task<T> task) {
    return server::testing::run(runtime_, std::move(task));
  }

  // Declared first, runtime_ is destroyed last, after manager_ and web_, which run tasks on it.
  // temp_ likewise outlives manager_.
  core::Runtime runtime_{4};
  // Set before SetUp to give the manager other bounds.
  server::ManagerOptions manager_options_;
  test::TempDir temp_;
  FakeModrinth fake_;
  std::shared_ptr<server::ServerManager> manager_;
  std::unique_ptr<web::testing::TestServer> web_;
};

}  // namespace hq::content_test
