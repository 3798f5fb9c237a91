// The real server on a loopback port with a small router: routing, the layers,
// the readers' refusals, the dashboard's files and the header time limit.

#include "web/readers.hpp"
#include "web/static_files.hpp"
#include "web_test_support.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace hq::web {
namespace {

using testing::Reply;
using testing::TempDir;
using testing::TestServer;

// enabled starts false. The lan route answers 204 for true and 200 for false.
struct ToggleBody {
  bool enabled = false;
};

// Stands in for the record codec: gives the reasons that reader gives.
core::Result<ToggleBody> parse_toggle(std::string_view text) {
  // The empty text gives a syntax reason (400). The next two give shape reasons (422). Any other
  // text falls to a syntax reason.
  if (text.empty()) return core::Error("EOF while parsing a value at line 1 column 0");
  if (text == "{}") return core::Error("missing field `enabled` at line 1 column 2");
  if (text == R"({"enabled":"yes"})") {
    return core::Error(R"(enabled: invalid type: string "yes", expected a boolean at line 1 column 16)");
  }
  if (text == R"({"enabled":true})") return ToggleBody{true};
  return core::Error("expected value at line 1 column 1");
}

// Accepts any text and yields its length, so /api/big echoes how many body bytes reached the
// reader.
core::Result<int> accept_anything(std::string_view text) { return static_cast<int>(text.size()); }

struct PortQuery {
  std::uint16_t port = 0;
};

// All routes nest under /api. The :id segments are read by read_path_id, and /boom throws so the
// 500 path can be tested.
Router test_router() {
  Router api;
  api.get("/config", [](Request&) -> core::Task<Response> { co_return Response::json(R"({"a":1})"); });
  api.get("/servers", [](Request&) -> core::Task<Response> { co_return Response::json("[]"); });
  api.post("/servers", [](Request&) -> core::Task<Response> { co_return Response::empty(201); });
  api.get("/servers/:id", [](Request& request) -> core::Task<Response> {
    auto id = read_path_id(request);
    // A bad id is answered before the body is read, as the "bad id before bad body" case checks.
    if (!id) co_return id.response();
    co_return Response::text(200, boost::uuids::to_string(*id));
  });
  api.post("/servers/:id/lan", [](Request& request) -> core::Task<Response> {
    auto id = read_path_id(request);
    if (!id) co_return id.response();
    auto body = co_await read_json_body<ToggleBody>(request, parse_toggle);
    if (!body) co_return body.response();
    co_return Response::empty(body->enabled ? 204 : 200);
  });
  api.post("/big", [](Request& request) -> core::Task<Response> {
    auto body = co_await read_json_body<int>(request, accept_anything);
    if (!body) co_return body.response();
    co_return Response::text(200, std::to_string(*body));
  });
  api.get("/system/port", [](Request& request) -> core::Task<Response> {
    // Presence::required turns an absent port into a "missing field" refusal instead of leaving
    // the default 0.
    auto query = read_query<PortQuery>(request.query, {query_key("port", &PortQuery::port, Presence::required)});
    if (!query) co_return query.response();
    co_return Response::text(200, std::to_string(query->port));
  });
  api.get("/boom", [](Request&) -> core::Task<Response> {
    throw std::runtime_error("boom");
    co_return Response::empty(200);
  });
  Router root;
  root.nest("/api", api);
  return root;
}

std::shared_ptr<AccessControl> local_access(const TempDir& data) {
  return std::make_shared<AccessControl>(AccessKey::generate(), data.path(), nullptr);
}

class ServerTest : public ::testing::Test {
 protected:
  // secret.txt sits beside dist, outside the served folder, so the dot-dot cases can show it is
  // never served.
  ServerTest() {
    site.write("dist/index.html", "<html>dashboard</html>");
    site.write("dist/app.js", "console.log('dashboard');");
    site.write("dist/sub/index.html", "<html>sub</html>");
    site.write("secret.txt", "outside the front-end folder");
    server = std::make_unique<TestServer>(test_router(), local_access(data), site.path() / "dist");
  }

  TempDir data;
  TempDir site;
  std::unique_ptr<TestServer> server;
};

constexpr const char* kIndex = "<html>dashboard</html>";
constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

struct Case {
  const char* name;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int status;
  std::vector<std::pair<std::string, std::string>> expect_headers;  // value "" means: absent
  // nullopt leaves the body unchecked.
  std::optional<std::string> expect_body;
};

TEST_F(ServerTest, AnswersEachRequestAsTheRouteTableSays) {
  const std::string lan = std::string("/api/servers/") + kId + "/lan";
  const std::vector<std::pair<std::string, std::string>> json{{"Content-Type", "application/json"}};
  // Static paths that are not files, including every dot-dot form, fall back to index.html. app.js
  // is 25 bytes, so bytes=-3 covers 22-24 and bytes=100- lies past its end. PORT stands for the
  // bound port in the CORS origins.
  const std::vector<Case> cases{
      {"route", "GET", "/api/config", {}, {}, 200, {{"content-type", "application/json"}, {"vary", "origin, access-control-request-method, access-control-request-headers"}}, R"({"a":1})"},
      {"head of a GET route", "HEAD", "/api/config", {}, {}, 200, {{"content-length", "7"}}, ""},
      {"known path, other method", "DELETE", "/api/config", {}, {}, 405, {{"allow", "GET,HEAD"}, {"vary", "origin, access-control-request-method, access-control-request-headers"}}, ""},
      {"two methods in allow", "PUT", "/api/servers", {}, {}, 405, {{"allow", "GET,HEAD,POST"}}, ""},
      {"unknown api path, POST", "POST", "/api/nope", {}, {}, 404, {{"vary", ""}, {"content-type", ""}}, ""},
      {"unknown path, POST", "POST", "/nope", {}, {}, 405, {{"allow", "GET,HEAD"}, {"vary", ""}}, ""},
      {"trailing slash is another path", "GET", "/api/servers/", {}, {}, 404, {{"content-type", ""}}, ""},
      {"unknown api path", "GET", "/api/unknown", {}, {}, 404, {{"content-type", ""}, {"vary", ""}}, ""},
      {"the api prefix alone", "GET", "/api", {}, {}, 404, {}, ""},
      {"unknown socket path", "GET", "/ws/unknown", {}, {}, 404, {{"content-type", ""}}, ""},
      {"a page path that only starts like the api", "GET", "/apiary", {}, {}, 200, {{"content-type", "text/html"}}, kIndex},
      {"dashboard page path", "GET", "/servers/abc", {}, {}, 200, {}, kIndex},
      {"file", "GET", "/app.js", {}, {}, 200, {{"content-type", "text/javascript"}, {"accept-ranges", "bytes"}}, "console.log('dashboard');"},
      {"folder without slash", "GET", "/sub?tab=1", {}, {}, 307, {{"location", "/sub/?tab=1"}}, ""},
      {"folder with slash", "GET", "/sub/", {}, {}, 200, {}, "<html>sub</html>"},
      {"dot-dot", "GET", "/sub/../../secret.txt", {}, {}, 200, {}, kIndex},
      {"encoded dot-dot", "GET", "/%2e%2e/secret.txt", {}, {}, 200, {}, kIndex},
      {"encoded slash and dot-dot", "GET", "/sub%2F%2E%2E%2F%2E%2E%2Fsecret.txt", {}, {}, 200, {}, kIndex},
      {"not modified", "GET", "/app.js", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, {}, 304, {{"content-length", ""}}, ""},
      {"modified", "GET", "/app.js", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, {}, 200, {}, "console.log('dashboard');"},
      {"precondition failed", "GET", "/app.js", {{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, {}, 412, {}, ""},
      {"range", "GET", "/app.js", {{"Range", "bytes=0-6"}}, {}, 206, {{"content-range", "bytes 0-6/25"}}, "console"},
      {"suffix range", "GET", "/app.js", {{"Range", "bytes=-3"}}, {}, 206, {{"content-range", "bytes 22-24/25"}}, "');"},
      {"unsatisfiable range", "GET", "/app.js", {{"Range", "bytes=100-"}}, {}, 416, {{"content-range", "bytes */25"}}, ""},
      {"static POST", "POST", "/app.js", {}, {}, 405, {{"allow", "GET,HEAD"}}, ""},
      {"preflight", "OPTIONS", "/api/servers", {{"Origin", "http://127.0.0.1:PORT"}, {"Access-Control-Request-Method", "POST"}}, {}, 200, {{"access-control-allow-methods", "*"}, {"access-control-allow-headers", "*"}, {"access-control-allow-origin", "http://127.0.0.1:PORT"}}, ""},
      {"own origin gets cors", "GET", "/api/config", {{"Origin", "http://127.0.0.1:PORT"}}, {}, 200, {{"access-control-allow-origin", "http://127.0.0.1:PORT"}, {"access-control-expose-headers", "*"}}, std::nullopt},
      {"foreign origin read gets no cors", "GET", "/api/config", {{"Origin", "http://evil.example"}}, {}, 200, {{"access-control-allow-origin", ""}}, std::nullopt},
      {"bad path id", "GET", "/api/servers/abc", {}, {}, 400, {{"content-type", "text/plain; charset=utf-8"}}, "Invalid URL: UUID parsing failed: invalid length: found 3"},
      {"path id", "GET", std::string("/api/servers/") + kId, {}, {}, 200, {}, kId},
      {"no content type", "POST", lan, {}, R"({"enabled":true})", 415, {}, "Expected request with `Content-Type: application/json`"},
      {"text content type", "POST", lan, {{"Content-Type", "text/plain"}}, R"({"enabled":true})", 415, {}, "Expected request with `Content-Type: application/json`"},
      {"json with charset", "POST", lan, {{"Content-Type", "application/json; charset=utf-8"}}, R"({"enabled":true})", 204, {}, ""},
      {"json suffix", "POST", lan, {{"Content-Type", "application/merge-patch+json"}}, R"({"enabled":true})", 204, {}, ""},
      {"empty body", "POST", lan, json, "", 400, {}, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"missing member", "POST", lan, json, "{}", 422, {}, "Failed to deserialize the JSON body into the target type: missing field `enabled` at line 1 column 2"},
      {"wrong type", "POST", lan, json, R"({"enabled":"yes"})", 422, {}, R"(Failed to deserialize the JSON body into the target type: enabled: invalid type: string "yes", expected a boolean at line 1 column 16)"},
      {"bad id before bad body", "POST", "/api/servers/xyz/lan", {}, "", 400, {}, "Invalid URL: UUID parsing failed: invalid character: found `x` at 1"},
      {"query missing", "GET", "/api/system/port", {}, {}, 400, {}, "Failed to deserialize query string: missing field `port`"},
      {"query plus sign", "GET", "/api/system/port?port=%2B25565&token=x", {}, {}, 200, {}, "25565"},
      {"query too large", "GET", "/api/system/port?port=70000", {}, {}, 400, {}, "Failed to deserialize query string: number too large to fit in target type"},
      {"query negative", "GET", "/api/system/port?port=-1", {}, {}, 400, {}, "Failed to deserialize query string: invalid digit found in string"},
      {"query repeated", "GET", "/api/system/port?port=1&port=2", {}, {}, 400, {}, "Failed to deserialize query string: duplicate field `port`"},
      {"handler failure", "GET", "/api/boom", {}, {}, 500, {}, ""},
  };
  const std::string port = std::to_string(server->port());
  // Replaces only the first PORT in a text; no value here holds more than one.
  const auto with_port = [&](std::string text) {
    if (const auto at = text.find("PORT"); at != std::string::npos) text.replace(at, 4, port);
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = c.headers;
    // The port is filled into request and expected header values only, not into targets or bodies.
    for (auto& [name, value] : headers) value = with_port(value);
    const Reply reply = testing::send(server->port(), c.method, c.target, headers, c.body);
    EXPECT_EQ(reply.status, c.status);
    for (const auto& [name, value] : c.expect_headers) {
      if (value.empty()) {
        EXPECT_FALSE(reply.header(name).has_value()) << name;
      } else {
        EXPECT_EQ(reply.header(name).value_or("<absent>"), with_port(value)) << name;
      }
    }
    if (c.expect_body) {
      EXPECT_EQ(reply.body, *c.expect_body);
    }
  }
}

TEST_F(ServerTest, JsonBodyLimitIsInclusive) {
  const std::vector<std::pair<std::string, std::string>> json{{"Content-Type", "application/json"}};
  // A body of exactly kJsonBodyLimit bytes is read and its length echoed back. One byte more is
  // refused with 413 while the body is buffered.
  const Reply at_limit = testing::send(server->port(), "POST", "/api/big", json, std::string(kJsonBodyLimit, ' '));
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_EQ(at_limit.body, std::to_string(kJsonBodyLimit));

  const Reply over = testing::send(server->port(), "POST", "/api/big", json, std::string(kJsonBodyLimit + 1, ' '));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");

  // Without a length the limit is found while reading.
  std::string chunked = testing::request_text(server->port(), "POST", "/api/big",
                                              {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}},
                                              {}, false);
  const std::size_t chunk = 1024 * 1024;
  for (int i = 0; i < 3; ++i) chunked += "100000\r\n" + std::string(chunk, ' ') + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(testing::exchange(server->port(), chunked).status, 413);
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  const std::string one = "GET /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string last = "GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), server->port()});
  // All three requests go in one write, so the server must answer pipelined requests in order. The
  // last asks to close, which ends the read at EOF.
  boost::asio::write(socket, boost::asio::buffer(one + one + last));
  std::string answers;
  boost::system::error_code ec;
  boost::asio::read(socket, boost::asio::dynamic_buffer(answers), ec);
  EXPECT_EQ(answers.find("HTTP/1.1 200 OK"), 0u);
  // The first body followed straight by the next status line shows nothing is written between
  // answers.
  EXPECT_NE(answers.find(R"({"a":1}HTTP/1.1 200 OK)"), std::string::npos);
  EXPECT_TRUE(answers.ends_with("console.log('dashboard');"));
}

TEST(ServerNotice, WithoutFrontEndFolderEveryOtherPathGetsTheNotice) {
  TempDir data;
  // With no front-end folder: GETs outside the API get a plain-text notice, other methods get 405,
  // and unknown API paths still get a bare 404.
  TestServer server(test_router(), local_access(data), std::nullopt);
  const Reply page = testing::send(server.port(), "GET", "/unknown");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(page.body.starts_with("Hollowquill API is running. "));
  const Reply post = testing::send(server.port(), "POST", "/somewhere");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET,HEAD");
  const Reply api = testing::send(server.port(), "GET", "/api/unknown");
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(api.body, "");
}

TEST(ServerTimeLimit, ClosesAConnectionThatSendsNoWholeHead) {
  TempDir data;
  TestServer server(test_router(), local_access(data), std::nullopt, std::chrono::milliseconds(300));
  // Two clients are tried: one that sends nothing, and one that stops partway through its head.
  // Both must be closed with nothing written. The 250 ms floor leaves slack below the 300 ms limit
  // for timer rounding.
  for (const std::string trickle : {"", "GET /api/config HTTP/1.1\r\nHost: 127"}) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    if (!trickle.empty()) boost::asio::write(socket, boost::asio::buffer(trickle));
    const auto started = std::chrono::steady_clock::now();
    std::string data_read;
    boost::system::error_code ec;
    boost::asio::read(socket, boost::asio::dynamic_buffer(data_read), ec);  // returns when the server closes
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(data_read.empty());
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_GE(waited, std::chrono::milliseconds(250));
  }
}

// Connects to the server on loopback.
boost::asio::ip::tcp::socket connect(boost::asio::io_context& io, std::uint16_t port) {
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  return socket;
}

// Everything the server sends until it closes, and how long that took.
std::pair<std::string, std::chrono::steady_clock::duration> read_to_close(boost::asio::ip::tcp::socket& socket) {
  const auto started = std::chrono::steady_clock::now();
  std::string received;
  boost::system::error_code ec;
  // read with a dynamic buffer keeps reading until an error, normally EOF. The error is ignored,
  // since the close itself is what is measured.
  boost::asio::read(socket, boost::asio::dynamic_buffer(received), ec);
  return {received, std::chrono::steady_clock::now() - started};
}

TEST(ServerTimeLimit, ClosesARequestWhoseAnnouncedBodyStopsComing) {
  TempDir data;
  ServerOptions options;
  options.body_timeout = std::chrono::milliseconds(300);
  TestServer server(test_router(), local_access(data), options);
  const std::string head = std::string("POST /api/servers/") + kId +
                           "/lan HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: 16\r\n\r\n";
  // Content-Length announces 16 bytes, but either none or six of them arrive. The server must
  // close after the body limit without answering.
  for (const std::string part : {"", "{\"enab"}) {
    SCOPED_TRACE(part);
    boost::asio::io_context io;
    auto socket = connect(io, server.port());
    boost::asio::write(socket, boost::asio::buffer(head + part));
    const auto [answer, waited] = read_to_close(socket);
    EXPECT_EQ(answer, "") << "the connection is closed, with nothing to answer";
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::seconds(5));
  }
  // A body that keeps coming in time is read (with room for a busy machine).
  options.body_timeout = std::chrono::seconds(5);
  TestServer patient(test_router(), local_access(data), options);
  boost::asio::io_context io;
  auto socket = connect(io, patient.port());
  // Ten bytes now and six after 150 ms make the announced 16, the text {"enabled":true}, so the
  // handler answers 204.
  boost::asio::write(socket, boost::asio::buffer(head + "{\"enabled\""));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  boost::asio::write(socket, boost::asio::buffer(std::string(":true}")));
  EXPECT_TRUE(read_to_close(socket).first.starts_with("HTTP/1.1 204 No Content\r\n"));
}

TEST(ServerConnectionCap, ConnectionsBeyondTheCapAreClosedAtOnce) {
  TempDir data;
  ServerOptions options;
  options.max_connections = 2;
  TestServer server(test_router(), local_access(data), options);
  boost::asio::io_context io;
  // Two idle connections fill the cap; a request on one shows both are in.
  auto idle = connect(io, server.port());
  auto busy = connect(io, server.port());
  boost::asio::write(busy, boost::asio::buffer(std::string("GET /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  std::string first;
  // Reading up to the first body proves busy is being served. idle, connected first, is then taken
  // to hold the other place.
  boost::asio::read_until(busy, boost::asio::dynamic_buffer(first), R"({"a":1})");

  auto refused = connect(io, server.port());
  // The third connection is closed without any bytes. The 10 s bound shows it was not kept queued
  // for a place.
  const auto [nothing, waited] = read_to_close(refused);
  EXPECT_EQ(nothing, "");
  EXPECT_LT(waited, std::chrono::seconds(10));  // not kept waiting for a place

  // Once one goes, a new connection is served.
  idle.close();
  Reply reply;
  // The server may not have noticed idle's close yet, so a failed send is retried every 20 ms, up
  // to 100 times.
  for (int attempt = 0; attempt < 100 && reply.status != 200; ++attempt) {
    try {
      reply = testing::send(server.port(), "GET", "/api/config");
    } catch (const std::exception&) {
      // A thrown send counts as a failed attempt.
      reply = Reply{};
    }
    if (reply.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(reply.status, 200);
}

// Open descriptors of this process whose target names `marker`.
int descriptors_naming(const std::string& marker) {
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Each link in /proc/self/fd names what its descriptor is open on. A deleted file's link still
    // holds its old path, so the unlinked export still counts. A link that cannot be read gives an
    // empty path, which matches nothing.
    if (std::filesystem::read_symlink(entry.path(), ec).string().find(marker) != std::string::npos) ++found;
  }
  return found;
}

// Polls every 20 ms until the limit passes, then checks once more, so a condition met at the last
// moment still counts.
bool within(std::chrono::steady_clock::duration limit, const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// A download streamed from a deleted temporary file, as exports are: a client
// that stops reading loses the connection once the write limit has passed and
// the file is freed; one that reads with pauses shorter than the limit gets
// every byte, however long the whole takes.
TEST(ServerWriteLimit, AnAnswerNeverReadEndsAndFreesItsFile) {
  TempDir data;
  const std::string marker = "hq-export-" + std::to_string(::getpid());
  Router api;
  api.get("/export", [&](Request& request) -> core::Task<Response> {
    // ftruncate sizes the file without writing any data: the query "small" gives 16 MiB, anything
    // else 64 MiB.
    const std::size_t size = (request.query == "small" ? 16 : 64) * 1024 * 1024;
    const auto path = data.path() / marker;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) co_return Response::empty(500);
    ::unlink(path.c_str());
    Response response(200);
    response.file = std::make_shared<FileBody>(fd, 0, size);
    co_return response;
  });
  Router root;
  root.nest("/api", api);
  ServerOptions options;
  options.write_timeout = std::chrono::seconds(2);
  TestServer server(std::move(root), local_access(data), options);

  boost::asio::io_context io;
  auto client = [&] {
    boost::asio::ip::tcp::socket socket(io);
    socket.open(boost::asio::ip::tcp::v4());
    // A 4 KiB receive buffer, set before connect, keeps the window small, so an unread answer soon
    // backs up on the server's side.
    socket.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    return socket;
  };
  const std::string request = "GET /api/export?%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  auto ask = [&](boost::asio::ip::tcp::socket& socket, const std::string& size) {
    std::string text = request;
    text.replace(text.find("%s"), 2, size);
    boost::asio::write(socket, boost::asio::buffer(text));
  };

  auto stalled = client();
  ask(stalled, "large");
  // One descriptor while the stalled answer is under way, and none once the 2 s write limit has
  // ended it.
  ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return descriptors_naming(marker) == 1; }));
  EXPECT_TRUE(within(std::chrono::seconds(15), [&] { return descriptors_naming(marker) == 0; }))
      << "the unread download still holds its file";
  const auto [received, waited] = read_to_close(stalled);
  // Fewer than 64 MiB received shows the answer was cut off rather than finished.
  EXPECT_LT(received.size(), std::size_t{64} * 1024 * 1024) << "the answer was cut off";

  auto steady = client();
  ask(steady, "small");
  std::string answer;
  boost::system::error_code ec;
  std::vector<char> chunk(2 * 1024 * 1024);
  for (;;) {
    // asio::read fills all 2 MiB or stops at an error, which is EOF after the last byte. Each 500
    // ms pause is under the 2 s limit, even though the whole 16 MiB takes several seconds.
    const std::size_t n = boost::asio::read(steady, boost::asio::buffer(chunk), ec);
    answer.append(chunk.data(), n);
    if (ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const auto head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  // Everything after the blank line that ends the head is the body, which must be the full 16 MiB.
  EXPECT_EQ(answer.size() - head_end - 4, std::size_t{16} * 1024 * 1024);
}

// Bytes the peer has not yet acknowledged, queued on a connected socket.
std::size_t unacknowledged(boost::asio::ip::tcp::socket& socket) {
  int queued = 0;
  ::ioctl(socket.native_handle(), SIOCOUTQ, &queued);
  return static_cast<std::size_t>(queued);
}

// The body reader hands a handler what has arrived, at least 64 KiB of it
// whenever that much is there: the client sends a step, waits until the
// server's side holds it all (nothing left unacknowledged), and only then
// lets the handler read one piece.
TEST(ServerBodyPieces, APieceHoldsAtLeast64KiBWheneverThatMuchHasArrived) {
  TempDir data;
  constexpr std::size_t kStep = 96 * 1024;
  constexpr int kSteps = 8;
  // allowed and done form a turn handshake. The handler reads one piece only while allowed exceeds
  // done, then raises done, so the test decides when each read happens.
  std::atomic<int> allowed{0};
  std::atomic<int> done{0};
  std::mutex mutex;
  std::vector<std::size_t> pieces;
  Router api;
  api.post(
      "/pieces",
      [&](Request& request) -> core::Task<Response> {
        // Waiting on a 2 ms timer rather than sleeping leaves the server's executor free while the
        // handler waits for its turn.
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
        for (;;) {
          while (allowed.load() <= done.load()) {
            pause.expires_after(std::chrono::milliseconds(2));
            co_await pause.async_wait(boost::asio::use_awaitable);
          }
          BodyPiece piece = co_await request.read_body_some();
          {
            std::lock_guard lock(mutex);
            pieces.push_back(piece.data.size());
          }
          ++done;
          if (piece.end || piece.fault != BodyRead::Fault::none) break;
        }
        co_return Response::empty(204);
      },
      RouteOptions{.body_limit = 64 * 1024 * 1024});
  Router root;
  root.nest("/api", api);
  TestServer server(std::move(root), local_access(data), std::nullopt);

  boost::asio::io_context io;
  auto socket = connect(io, server.port());
  const std::string head = "POST /api/pieces HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                           "Content-Length: " + std::to_string(kStep * kSteps) + "\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(head));
  std::size_t sent = 0;
  std::size_t handed_out = 0;
  for (int step = 0; step < kSteps; ++step) {
    SCOPED_TRACE(step);
    boost::asio::write(socket, boost::asio::buffer(std::string(kStep, 'b')));
    sent += kStep;
    // What the window lets through arrives; the rest stays queued here.
    std::size_t queued = unacknowledged(socket);
    // Waits up to 2 s for the send queue to drain. If the server's window stays full the queue
    // stays non-empty, and those bytes are not counted as arrived.
    for (int wait = 0; wait < 100 && queued > 0; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      queued = unacknowledged(socket);
    }
    // In step 0, 96 KiB is sent, none stays queued and none has been handed out. So 96 KiB has
    // arrived, and the piece must be at least 64 KiB.
    const std::size_t arrived = sent - queued - handed_out;
    ++allowed;
    while (done.load() < allowed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::size_t piece = 0;
    {
      std::lock_guard lock(mutex);
      piece = pieces.back();
    }
    handed_out += piece;
    // The piece must be at least 64 KiB when that much has arrived, or all that has arrived when
    // less has.
    EXPECT_GE(piece, std::min<std::size_t>(arrived, 64 * 1024)) << arrived << " bytes had arrived";
    EXPECT_GT(piece, 0u);
    if (handed_out == kStep * kSteps) break;
  }
  // The rest, then the answer.
  while (handed_out < kStep * kSteps) {
    ++allowed;
    while (done.load() < allowed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lock(mutex);
    handed_out += pieces.back();
    // A zero-length piece ends the loop, so a body that ends short cannot keep it turning.
    if (pieces.back() == 0) break;
  }
  EXPECT_EQ(handed_out, kStep * kSteps);
  // A last turn lets the handler make its final read if it has not yet seen the end. The handler
  // then answers 204.
  ++allowed;
  EXPECT_TRUE(read_to_close(socket).first.starts_with("HTTP/1.1 204"));
}

TEST(FrontendSearch, TakesTheFirstCandidateHoldingIndexHtml) {
  TempDir tree;
  tree.write("empty-dist/readme.txt", "no index here");
  tree.write("a/build/index.html", "<html></html>");
  tree.write("a/b/c/bin/program", "");

  FrontendSearch search;
  search.frontend_dist = (tree.path() / "empty-dist").string();
  search.executable = tree.path() / "a/b/c/bin/program";
  const auto candidates = frontend_candidates(search);
  ASSERT_EQ(candidates.size(), 7u);  // FRONTEND_DIST, ../build, beside the program, four above it
  EXPECT_EQ(candidates[1], std::filesystem::path("../build"));
  EXPECT_EQ(candidates[2], tree.path() / "a/b/c/bin/build");
  // empty-dist has no index.html, and neither ../build, bin/build, c/build nor b/build holds one.
  // So a/build, the third folder above the program, is the first match.
  EXPECT_EQ(resolve_frontend_dir(search), tree.path() / "a/build");

  search.frontend_dist = (tree.path() / "a/build").string();
  search.executable.reset();
  // A FRONTEND_DIST that holds index.html is taken first, and needs no executable.
  EXPECT_EQ(resolve_frontend_dir(search), tree.path() / "a/build");

  search.frontend_dist = (tree.path() / "empty-dist").string();
  // Without an executable only empty-dist and ../build are left, and neither holds index.html.
  EXPECT_EQ(resolve_frontend_dir(search), std::nullopt);
}

}  // namespace
}  // namespace hq::web
