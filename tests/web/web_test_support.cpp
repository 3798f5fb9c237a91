/*
 * Gives the web tests a throwaway directory, a real WebServer bound to a free loopback port and
 * served on its own two-thread runtime, a blocking one-request HTTP/1.1 client, and tokens shaped
 * like the sign-in service's. A test builds a TestServer, takes port(), and passes text from
 * request_text (or calls send) to exchange, which parses the answer into a Reply with lower-cased
 * header names. TempDir deletes its tree when destroyed. TestServer stops the server before it
 * shuts the runtime down. The token helpers only encode text and never compute a signature.
 */
#include "web_test_support.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <random>
#include <stdexcept>

namespace hq::web::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device seed;
  // The name joins two random_device draws so that tests running at the same time are unlikely to
  // share a folder; create_directories throws if the folder cannot be made.
  path_ = fs::temp_directory_path() / ("hq-web-test-" + std::to_string(seed()) + std::to_string(seed()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing, so a failed removal is silently
  // left behind.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void TempDir::write(const fs::path& relative, std::string_view content) const {
  const fs::path file = path_ / relative;
  // Missing intermediate folders are created, so `relative` may hold subfolders such as
  // "a/b/index.html"; binary mode writes the bytes unchanged and replaces any existing file.
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

namespace {

// Starts from default ServerOptions and sets only the two fields the short constructor takes.
ServerOptions options_with(std::optional<fs::path> frontend, std::chrono::milliseconds header_timeout) {
  ServerOptions options;
  options.header_timeout = header_timeout;
  options.frontend_dir = std::move(frontend);
  return options;
}

}  // namespace

TestServer::TestServer(Router router, std::shared_ptr<AccessControl> access, std::optional<fs::path> frontend,
                       std::chrono::milliseconds header_timeout)
    : TestServer(std::move(router), std::move(access), options_with(std::move(frontend), header_timeout)) {}

TestServer::TestServer(Router router, std::shared_ptr<AccessControl> access, ServerOptions options) {
  // Address and port are overwritten whatever the caller passed; port 0 lets the system choose a
  // free port, which bind reports back.
  options.address = "127.0.0.1";
  options.port = 0;
  server_ = std::make_unique<WebServer>(runtime_.executor(), std::move(router), std::move(access), options);
  // Binding before serve is spawned means port_ is known when the constructor returns, so a test
  // can connect at once; a bind error throws with the server's message.
  auto bound = server_->bind();
  if (!bound) throw std::runtime_error(bound.error().message);
  port_ = *bound;
  // Detached: whatever serve returns or throws is discarded.
  asio::co_spawn(runtime_.executor(), server_->serve(), asio::detached);
}

bool TestServer::stop(std::chrono::milliseconds limit) {
  server_->stop();
  return server_->wait_closed(limit);
}

TestServer::~TestServer() {
  // Stopping first lets sessions end while the runtime still has threads to run them; the result
  // of stop is ignored here.
  stop();
  runtime_.shutdown();
}

std::optional<std::string> Reply::header(const std::string& name) const {
  if (auto found = headers.find(name); found != headers.end()) return found->second;
  return std::nullopt;
}

Reply exchange(std::uint16_t port, const std::string& raw) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  // Each call uses its own io_context and one synchronous connection, independent of the server's
  // runtime.
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(raw));
  // Read until the server closes, or until the first answer is complete
  // (a connection that stays open, such as after a refused upgrade).
  std::string data;
  boost::system::error_code ec;
  std::array<char, 64 * 1024> chunk{};
  // A HEAD answer announces a Content-Length but carries no body, so its length counts as 0.
  const bool head_request = raw.starts_with("HEAD ");
  while (true) {
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    // read_some can return bytes together with an error such as end of file, so bytes are appended
    // before ec is checked.
    data.append(chunk.data(), n);
    if (ec) break;
    const auto end = data.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    std::string head = data.substr(0, end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // With "connection: close" the body ends only at end of file, so reading goes on until the
    // read fails.
    if (head.find("connection: close") != std::string::npos) continue;  // read to the end
    const auto at = head.find("content-length: ");
    // 16 is the length of "content-length: ". For a head holding "content-length: 5\r\ndate: ..."
    // stoul parses "5" and stops at the CR. Without the field the length is 0, so an open
    // connection ends as soon as its head is complete.
    const std::size_t length = head_request || at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    // end + 4 skips the blank line; a head of 40 bytes with length 5 needs at least 49 bytes in
    // data.
    if (data.size() >= end + 4 + length) break;
  }

  Reply reply;
  const auto head_end = data.find("\r\n\r\n");
  // With no complete head (for example the server closed early) the Reply has status 0 and empty
  // headers and body.
  if (head_end == std::string::npos) return reply;
  const std::string head = data.substr(0, head_end);
  reply.body = data.substr(head_end + 4);
  std::size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404; stoi
  // throws if they are not digits.
  reply.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  // line_end starts at the end of the status line; each pass reads the next line, and the last
  // line is the one whose find returns npos.
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Only leading spaces are stripped; if a name repeats, the last value wins.
    reply.headers[name] = value;
  }
  return reply;
}

std::string request_text(std::uint16_t port, const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                         bool with_length) {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [name, value] : headers) {
    // Only the exact spelling "Host" counts, so a "host" field from the caller still gets the
    // default Host line too.
    if (name == "Host") has_host = true;
  }
  if (!has_host) text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // The default Host goes first, then the caller's fields in their given order.
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  // Always added, even when the caller passed its own Connection field, so the server closes after
  // answering and exchange reads until end of file.
  text += "Connection: close\r\n";
  // POST and PATCH get "Content-Length: 0" even with no body; with_length false lets a test send a
  // body with no length at all.
  if (with_length && (!body.empty() || method == "POST" || method == "PATCH")) {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return text + "\r\n" + body;
}

Reply send(std::uint16_t port, const std::string& method, const std::string& target,
           const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  return testing::exchange(port, request_text(port, method, target, headers, body));
}

std::string base64url(std::string_view bytes) {
  // OpenSSL writes base64 with padding: turned into the URL alphabet, unpadded.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // written excludes the NUL, so resizing drops it.
  text.resize(static_cast<std::size_t>(written));
  while (!text.empty() && text.back() == '=') text.pop_back();
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

std::string jwt_with_payload(std::string_view payload) {
  // The third part encodes fixed text rather than an HMAC over the first two parts.
  return base64url(R"({"alg":"HS256","kid":"k1","typ":"JWT"})") + "." + base64url(payload) + "." +
         base64url("a signature of the service");
}

std::string jwt(std::string_view subject, std::int64_t expires, std::string_view session) {
  // The payload is joined without escaping, so a subject or session containing a quote or
  // backslash gives invalid JSON.
  return jwt_with_payload(R"({"aud":"authenticated","exp":)" + std::to_string(expires) + R"(,"sub":")" +
                          std::string(subject) + R"(","role":"authenticated","session_id":")" + std::string(session) +
                          R"("})");
}

std::string jwt(std::string_view subject, std::chrono::system_clock::time_point expires, std::string_view session) {
  // duration_cast truncates toward zero, so fractions of a second are dropped.
  return jwt(subject, std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count(), session);
}

}  // namespace hq::web::testing
