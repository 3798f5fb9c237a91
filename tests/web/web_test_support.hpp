#pragma once
// Helpers of the web tests: a temporary folder, the real server on a loopback
// ephemeral port, a raw HTTP/1.1 client, and tokens as the sign-in service
// issues them.

#include "core/runtime.hpp"
#include "web/access.hpp"
#include "web/router.hpp"
#include "web/server.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hq::web::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void write(const std::filesystem::path& relative, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

class TestServer {
 public:
  TestServer(Router router, std::shared_ptr<AccessControl> access, std::optional<std::filesystem::path> frontend,
             std::chrono::milliseconds header_timeout = std::chrono::seconds(30));
  // With the given options, bound to 127.0.0.1 on a free port.
  TestServer(Router router, std::shared_ptr<AccessControl> access, ServerOptions options);
  ~TestServer();
  std::uint16_t port() const { return port_; }
  // Stops the server and waits until every connection and socket is gone;
  // false when that took longer than `limit`. The destructor does it too,
  // before it stops the run time.
  bool stop(std::chrono::milliseconds limit = std::chrono::seconds(5));
  core::Runtime& runtime() { return runtime_; }

 private:
  core::Runtime runtime_{2};
  std::unique_ptr<WebServer> server_;
  std::uint16_t port_ = 0;
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::optional<std::string> header(const std::string& name) const;
};

// Sends the raw request text and reads the answer until the server closes.
Reply exchange(std::uint16_t port, const std::string& raw);

// A request with "Host: 127.0.0.1:<port>" (unless given), "Connection: close"
// and a Content-Length when there is a body.
std::string request_text(std::uint16_t port, const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         const std::string& body = {}, bool with_length = true);

Reply send(std::uint16_t port, const std::string& method, const std::string& target,
           const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = {});

// Base64url without padding, as the parts of a JSON Web Token are written.
std::string base64url(std::string_view bytes);

// A JSON Web Token as the sign-in service issues them: its header, this
// payload, and a signature (which only the service itself checks).
std::string jwt_with_payload(std::string_view payload);

// A token of the account `subject` for one sign-in session, expiring at
// `expires` (a Unix time in seconds in the second form).
std::string jwt(std::string_view subject, std::chrono::system_clock::time_point expires,
                std::string_view session = "s1");
std::string jwt(std::string_view subject, std::int64_t expires, std::string_view session = "s1");

}  // namespace hq::web::testing
