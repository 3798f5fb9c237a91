#pragma once
// A fake Modrinth on 127.0.0.1 for the content tests: a small catalogue of
// projects and versions whose answers are the recorded ones (a real project
// and a real version of tests/content/data) with the ids, files and
// dependencies of the catalogue put in, a file host for the versions' bytes,
// and every request recorded. Jars are real ZIP archives with a mod
// descriptor, so each has its own digest.

#include "core/http/digest.hpp"
#include "modrinth/client.hpp"
#include "support/fake_http_server.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hq::content_test {

struct CatalogueFile {
  std::string filename;
  std::string bytes;
  bool primary = true;
  // What the version lists; by default the bytes' own digests.
  std::optional<std::string> listed_sha1{};
  std::optional<std::string> listed_sha512{};
  bool unlisted_digests = false;
};

struct CatalogueDependency {
  std::optional<std::string> project_id;
  std::optional<std::string> version_id;
  std::string dependency_type = "required";
};

struct CatalogueVersion {
  std::string id;
  std::string project_id;
  std::string version_number;
  std::vector<CatalogueFile> files;
  std::vector<CatalogueDependency> dependencies{};
};

struct CatalogueProject {
  std::string id;
  std::string slug;
  std::string title;
  std::string project_type = "mod";
  std::string client_side = "required";
  std::string server_side = "required";
};

// A small jar: a ZIP with fabric.mod.json naming the mod and its version.
std::string mod_jar(const std::string& mod_id, const std::string& version);
// A ZIP archive of the given entries (stored, no compression).
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries);

// Answers the fake holds until the test lets them go (each after 30 s at
// the latest, so that a failing test still ends).
class HeldAnswers {
 public:
  // Whether `count` requests have come, awaited for up to 30 s.
  bool arrived(std::size_t count = 1);
  void let_one_go();
  void let_all_go();
  // What a held request runs before it is answered.
  void await_turn();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t arrived_ = 0;
  std::size_t let_go_ = 0;
  std::size_t answered_ = 0;
  bool all_ = false;
};

class FakeModrinth {
 public:
  FakeModrinth();
  ~FakeModrinth();

  void add_project(const CatalogueProject& project);
  // A version added later is newer: project version lists give it first.
  void add_version(const CatalogueVersion& version);
  // Every API answer becomes this status (a service that is down).
  void fail_everything(int status) { failing_status_ = status; }
  void fail_projects(int status) { failing_projects_ = status; }
  // Look-ups of files by their digests answer this status.
  void fail_hash_lookups(int status) { failing_hashes_ = status; }

  // Requests of `method` for `path` (an API path, or "/files/<name>") are
  // answered as before, once the test lets each go.
  std::shared_ptr<HeldAnswers> hold(const std::string& method, const std::string& path);
  // How long the clients wait through an answer that does not come.
  void set_stall_window(std::chrono::seconds window) { stall_window_ = window; }

  modrinth::ClientOptions client_options() const;
  std::shared_ptr<modrinth::ModrinthClient> client() const;
  std::string file_url(const std::string& filename) const;

  std::size_t count(const std::string& method, const std::string& path_prefix) const;
  std::vector<test::RecordedRequest> requests() const { return server_.requests(); }
  void clear_requests() { server_.clear_requests(); }
  test::FakeHttpServer& server() { return server_; }

  static std::string sha1(const std::string& bytes) { return core::sha1_hex(bytes); }

 private:
  boost::json::object version_json(const CatalogueVersion& version) const;
  boost::json::object project_json(const CatalogueProject& project) const;
  test::Reply answer(const test::RecordedRequest& request) const;

  boost::json::object project_template_;
  boost::json::object version_template_;
  std::map<std::string, CatalogueProject> projects_;
  std::vector<CatalogueVersion> versions_;
  std::map<std::string, std::string> files_;  // filename to bytes served
  int failing_status_ = 0;
  int failing_projects_ = 0;
  int failing_hashes_ = 0;
  std::chrono::seconds stall_window_{2};
  std::vector<std::shared_ptr<HeldAnswers>> held_;
  mutable test::FakeHttpServer server_;
};

}  // namespace hq::content_test
