/*
 * Tests the HTTP client and the digest helpers against an in-process fake server. The client calls
 * covered are plain and checked get and post, their async forms run through a Runtime, streamed
 * get with head and chunk callbacks, and download_to with redirects, sizes, digests, rate and disk
 * bounds, and stop tokens. Short timeouts from quick_settings keep failing cases fast.
 * folder_names shows that a failed download leaves no stray files, and closed_port gives a
 * loopback port that refuses connections. Each test builds its own server and client, so no state
 * is shared between tests.
 */
#include "core/http/client.hpp"
#include "core/http/digest.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/small_disk.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace hq::core::http {
namespace {

using test::FakeHttpServer;
using test::Reply;
using test::TempDir;

// Settings that make failing tests fail fast.
Settings quick_settings() {
  // These values bound how long a failing case can run: a connect within 2 s, a body that stalls
  // for 1 s ends, and 20 s at most overall.
  Settings settings;
  settings.connect_timeout = std::chrono::seconds(2);
  settings.stall_window = std::chrono::seconds(1);
  settings.total_timeout = std::chrono::seconds(20);
  return settings;
}

// The names are sorted so that comparisons do not depend on the order of directory iteration.
std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
  // Binding with port 0, left by value-initialisation of address, makes the kernel pick a free
  // port. getsockname reads that port back, and closing the socket leaves nothing listening on it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The sockets API takes the generic sockaddr pointer, so the IPv4 address is cast to it.
  auto* generic = reinterpret_cast<sockaddr*>(&address);  // NOLINT: the sockets API
  ::bind(fd, generic, length);
  ::getsockname(fd, generic, &length);
  ::close(fd);
  // The port comes back in network byte order and is converted to host order.
  return ntohs(address.sin_port);
}

TEST(HttpClient, GetReturnsTheAnswerAndSendsOnlyTheDefaultHeaders) {
  FakeHttpServer server;
  server.route("GET", "/doc", Reply::json(R"({"ok":true})").header("X-Extra", "1"));
  const auto response = Client(quick_settings()).get(server.url("/doc?q=1"));
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"ok":true})");
  EXPECT_EQ(response->header("content-type"), "application/json");
  EXPECT_EQ(response->header("x-extra"), "1");

  Settings with_agent = quick_settings();
  with_agent.user_agent = "Mozilla/5.0 (compatible; Hollowquill)";
  // Extra headers are passed per request through designated initialisers of the options.
  ASSERT_TRUE(Client(with_agent).get(server.url("/doc"), {.headers = {{"X-Key", "k"}}}).ok());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].target, "/doc?q=1");
  EXPECT_EQ(requests[0].header("Accept"), "*/*");
  EXPECT_FALSE(requests[0].header("User-Agent").has_value());
  EXPECT_EQ(requests[1].header("User-Agent"), "Mozilla/5.0 (compatible; Hollowquill)");
  EXPECT_EQ(requests[1].header("X-Key"), "k");
}

// A 503 is an ordinary response unless error_for_status is set. When it is set, the message
// carries the status and its reason phrase.
TEST(HttpClient, GetReportsErrorStatusesOnlyWhenAsked) {
  FakeHttpServer server;
  server.route("GET", "/gone", Reply::text(503, "<html>down</html>", "text/html"));
  const Client client(quick_settings());
  const auto plain = client.get(server.url("/gone"));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->status, 503);
  EXPECT_EQ(plain->body, "<html>down</html>");

  const auto checked = client.get(server.url("/gone"), {.error_for_status = true});
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message,
            "HTTP status server error (503 Service Unavailable) for url (" + server.url("/gone") + ")");
}

// The cap must hold both when Content-Length announces 2048 bytes and when it is absent and the
// bytes have to be counted as they arrive.
TEST(HttpClient, GetRefusesBodiesAboveTheCap) {
  FakeHttpServer server;
  server.route("GET", "/big", Reply::text(200, std::string(2048, 'x')));
  server.route("GET", "/unannounced", [] {
    Reply reply = Reply::text(200, std::string(2048, 'x'));
    reply.no_content_length = true;
    return reply;
  }());
  Settings settings = quick_settings();
  settings.max_body_bytes = 1024;
  for (const char* target : {"/big", "/unannounced"}) {
    const auto response = Client(settings).get(server.url(target));
    ASSERT_FALSE(response.ok()) << target;
    EXPECT_NE(response.error().message.find("is larger than 1024 bytes"), std::string::npos) << target;
  }
}

TEST(HttpClient, AsyncGetRunsOnTheBlockingPool) {
  FakeHttpServer server;
  server.route("GET", "/a", Reply::text(200, "async"));
  Runtime runtime(1);
  const Client client(quick_settings());
  // Task results must be default-constructible for block_on, hence the optional.
  const auto response = runtime.block_on([&]() -> Task<std::optional<Result<Response>>> {
    co_return co_await client.get_async(server.url("/a"));
  }());
  ASSERT_TRUE(response && response->ok());
  EXPECT_EQ((*response)->body, "async");
}

TEST(HttpClient, PostSendsTheBodyWithItsTypeAndKeepsTheAnswer) {
  FakeHttpServer server;
  // The handler echoes the request body inside JSON, so the test sees that the posted bytes
  // arrived unchanged.
  server.route("POST", "/lookup", [](const test::RecordedRequest& request) {
    return Reply::json(R"({"echo":)" + request.body + "}");
  });
  server.route("POST", "/full", Reply::text(507, "no room"));
  const Client client(quick_settings());
  const std::string body = R"({"algorithm":"sha1","hashes":["ab"]})";

  const auto posted = client.post(server.url("/lookup"), body, "application/json", {.headers = {{"X-Key", "k"}}});
  ASSERT_TRUE(posted.ok()) << posted.error().message;
  EXPECT_EQ(posted->status, 200);
  EXPECT_EQ(posted->body, R"({"echo":)" + body + "}");

  Runtime runtime(1);
  const auto async = runtime.block_on([&]() -> Task<std::optional<Result<Response>>> {
    // An empty body is still sent with its Content-Type, as the checks on requests[1] show.
    co_return co_await client.post_async(server.url("/lookup"), "", "text/plain");
  }());
  ASSERT_TRUE(async && async->ok());
  EXPECT_EQ((*async)->body, R"({"echo":})");

  const auto checked = client.post(server.url("/full"), "x", "text/plain", {.error_for_status = true});
  ASSERT_FALSE(checked.ok());
  // For 507, the message carries just the number, with no reason phrase.
  EXPECT_EQ(checked.error().message, "HTTP status server error (507) for url (" + server.url("/full") + ")");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("X-Key"), "k");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[1].header("Content-Type"), "text/plain");
}

// A hub that redirects to a content network, announcing the file on the way.
void serve_linked_file(FakeHttpServer& server, const std::string& body) {
  // The hop to the content network carries X-Linked-Size. The hub's first answer is a 301 with a
  // relative target.
  Reply hop = Reply::redirect(server.url("/cdn/file"));
  hop.header("X-Linked-Size", std::to_string(body.size()));
  server.route("GET", "/hub/file", Reply::redirect("/hub/resolved", 301));
  server.route("GET", "/hub/resolved", hop);
  server.route("GET", "/cdn/file", Reply::text(200, body, "application/octet-stream"));
}

// on_head sees every response head in order, redirects included (301, then 302, then 200), and all
// three arrive before the first chunk of the body.
TEST(HttpClient, EveryAnswerHeadIsSeenInOrderBeforeTheBody) {
  FakeHttpServer server;
  const std::string payload(50'000, 'f');
  serve_linked_file(server, payload);
  struct Seen {
    long status;
    std::string url;
    std::optional<std::string> linked_size;
  };
  std::vector<Seen> heads;
  std::size_t heads_before_body = 0;
  const HeadFn on_head = [&](const ResponseHead& head) {
    const auto linked = head.header("x-linked-size");
    // The header value is copied into an owned string so it stays valid after the callback
    // returns.
    heads.push_back({head.status, head.url, linked ? std::optional<std::string>(*linked) : std::nullopt});
  };
  auto expect_hops = [&] {
    ASSERT_EQ(heads.size(), 3U);
    EXPECT_EQ(heads[0].status, 301);
    EXPECT_EQ(heads[0].url, server.url("/hub/file"));
    EXPECT_EQ(heads[1].status, 302);
    EXPECT_EQ(heads[1].url, server.url("/hub/resolved"));
    EXPECT_EQ(heads[1].linked_size, std::to_string(payload.size()));
    EXPECT_EQ(heads[2].status, 200);
    EXPECT_EQ(heads[2].url, server.url("/cdn/file"));
    EXPECT_FALSE(heads[2].linked_size);
  };
  const Client client(quick_settings());

  std::string streamed;
  const ChunkFn on_chunk = [&](std::string_view chunk) {
    // Records how many heads had arrived when the first chunk came; the test expects all 3.
    if (streamed.empty()) heads_before_body = heads.size();
    streamed.append(chunk);
    return success();
  };
  const auto head = client.get_streamed(server.url("/hub/file"), on_chunk, {.on_head = on_head});
  ASSERT_TRUE(head.ok()) << head.error().message;
  // content_length is read from the final 200 head, not from the redirects.
  EXPECT_EQ(head->content_length(), payload.size());
  EXPECT_EQ(streamed, payload);
  EXPECT_EQ(heads_before_body, 3U);
  expect_hops();

  heads.clear();
  TempDir dir;
  // download_to reports the same three hops through the same callback.
  ASSERT_TRUE(client.download_to(server.url("/hub/file"), dir / "file", {.on_head = on_head}).ok());
  EXPECT_EQ(dir.read("file"), payload);
  expect_hops();
}

TEST(HttpClient, ChunkErrorsAndStopsEndTheTransfer) {
  FakeHttpServer server;
  server.route("GET", "/file", Reply::text(200, std::string(10'000, 'c')));
  // Part of a body, then nothing: only a stop ends this before the stall limit.
  Reply waiting = Reply::text(200, std::string(100'000, 'w'));
  waiting.truncate_after = 4096;
  waiting.stall = true;
  server.route("GET", "/waiting", waiting);
  Settings patient = quick_settings();
  patient.stall_window = std::chrono::seconds(30);
  patient.total_timeout.reset();
  const Client client(patient);

  const auto refused =
      client.get_streamed(server.url("/file"), [](std::string_view) { return Status(Error{"disk full"}); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "disk full");

  const std::string stopped = "the transfer from url (" + server.url("/waiting") + ") was stopped";
  {
    std::stop_source stop;
    const auto started = std::chrono::steady_clock::now();
    const auto streamed = client.get_streamed(
        server.url("/waiting"),
        [&](std::string_view) {
          stop.request_stop();  // the body stalls after this piece
          return success();
        },
        {.stop = stop.get_token()});
    ASSERT_FALSE(streamed.ok());
    EXPECT_EQ(streamed.error().message, stopped);
    // Well under the 30 s stall window, which shows that the stop ended the transfer rather than
    // the stall limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
  {
    TempDir dir;
    const auto kept = dir.write("kept.bin", "old content");
    std::stop_source stop;
    const auto status = client.download_to(
        server.url("/waiting"), kept,
        {.progress = [&](std::uint64_t, std::optional<std::uint64_t>) { stop.request_stop(); },
         .stop = stop.get_token()});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, stopped);
    EXPECT_EQ(dir.read("kept.bin"), "old content");
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"kept.bin"});
  }
  // A stop requested beforehand sends nothing.
  server.clear_requests();
  // A stop requested before the call fails it without sending anything to the server.
  std::stop_source early;
  early.request_stop();
  const auto skipped = client.get(server.url("/file"), {.stop = early.get_token()});
  ASSERT_FALSE(skipped.ok());
  EXPECT_EQ(skipped.error().message, "the transfer from url (" + server.url("/file") + ") was stopped");
  EXPECT_TRUE(server.requests().empty());
}

// A service that never begins its answer, or drips it fast enough for any
// stall limit, ends the transfer at the client's bounds: the first byte of
// the answer in time, then the body at least at the floor's rate.
TEST(HttpClient, AnswersThatNeverBeginOrThatDripEndAtTheSettingsBounds) {
  using namespace std::chrono_literals;
  FakeHttpServer server;
  Reply silent = Reply::text(200, "late");
  // The silent reply holds back its headers for 60 s. The drip reply sends 1 byte every 100 ms, 10
  // bytes a second, with no end.
  silent.delay_before_headers = 60s;
  const Reply drip = Reply::drip(1, 100ms);  // 10 bytes a second, without end
  for (const auto* method : {"GET", "POST"}) {
    server.route(method, "/silent", silent);
    server.route(method, "/drip", drip);
    server.route(method, "/quick", Reply::text(200, "quick answer"));
  }
  Settings bounded = quick_settings();
  bounded.stall_window = 60s;
  bounded.total_timeout.reset();
  // A 60 s stall window and no total timeout leave only these two bounds in play. The first byte
  // must come within 500 ms, and 10 B/s falls under 4096 bytes over 1 s, which the message prints
  // as 4 KiB/s (4096 / 1024).
  bounded.first_byte_timeout = 500ms;
  bounded.minimum_rate = MinimumRate{4096, 1s};
  const Client client(bounded);

  struct Call {
    const char* name;
    std::function<Status(const std::string&)> run;
  };
  // get, post and streamed get are wrapped so that they all return a Status and go through the
  // same checks.
  const std::vector<Call> calls = {
      {"get", [&](const std::string& url) -> Status {
         auto got = client.get(url);
         if (!got) return std::move(got).error();
         return success();
       }},
      {"post", [&](const std::string& url) -> Status {
         auto got = client.post(url, "{}", "application/json");
         if (!got) return std::move(got).error();
         return success();
       }},
      {"streamed", [&](const std::string& url) -> Status {
         auto got = client.get_streamed(url, [](std::string_view) { return success(); });
         if (!got) return std::move(got).error();
         return success();
       }},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.name);
    const auto started = std::chrono::steady_clock::now();
    const Status never_began = call.run(server.url("/silent"));
    ASSERT_FALSE(never_began.ok());
    EXPECT_EQ(never_began.error().message,
              "request for url (" + server.url("/silent") + ") timed out: no answer within 500 ms");
    const Status dripped = call.run(server.url("/drip"));
    ASSERT_FALSE(dripped.ok());
    EXPECT_EQ(dripped.error().message,
              "the answer from url (" + server.url("/drip") + ") was too slow: under 4 KiB/s over 1 s");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    // A quick answer still succeeds under the same bounds.
    EXPECT_TRUE(call.run(server.url("/quick")).ok());
  }
}

TEST(HttpDownload, FollowsRedirectsAndReplacesTheDestination) {
  FakeHttpServer server;
  const std::string payload(300'000, 'p');
  // A chain of 10 redirects ends in the jar and is followed. The chain of 11 in the failure test
  // gives "too many redirects".
  server.redirect_chain("/jar", 10, Reply::text(200, payload, "application/java-archive"));
  server.route("GET", "/empty", Reply::text(200, ""));
  TempDir dir;
  const auto destination = dir.write("server.jar", "old content");

  std::uint64_t last_received = 0;
  std::optional<std::uint64_t> last_total;
  // Progress must never go backwards, and its total comes from the announced length.
  const Status status = Client(quick_settings()).download_to(
      server.url("/jar"), destination,
      {.progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
         EXPECT_GE(received, last_received);
         last_received = received;
         last_total = total;
       },
       .expected_size = payload.size(),
       .expected_digest = ExpectedDigest{DigestAlgorithm::sha256, sha256_hex(payload)}});
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(dir.read("server.jar"), payload);
  EXPECT_EQ(last_received, payload.size());
  EXPECT_EQ(last_total, payload.size());
  EXPECT_EQ(server.request_count("/jar/10"), 1U);
  // Only the destination remains, so any temporary file used during the download is gone.
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"server.jar"});

  // An empty body leaves an empty file.
  ASSERT_TRUE(Client(quick_settings()).download_to(server.url("/empty"), destination).ok());
  EXPECT_EQ(dir.read("server.jar"), "");
}

TEST(HttpDownload, EveryFailureLeavesTheDestinationAsItWas) {
  FakeHttpServer server;
  server.route("GET", "/missing", Reply::text(404, "not here"));
  server.route("GET", "/broken", Reply::text(500, "oops"));
  server.redirect_chain("/loop", 11, Reply::text(200, "never"));
  // A redirect to a file: URL is refused ("cannot request url").
  server.route("GET", "/to-file", Reply::redirect("file:///etc/hostname"));
  Reply truncated = Reply::text(200, std::string(100'000, 't'));
  truncated.truncate_after = 40'000;
  server.route("GET", "/truncated", truncated);
  // The headers arrive, then nothing: the stall limit (1 s here) ends it.
  Reply stalled = Reply::text(200, std::string(10'000, 's'));
  // truncate_after 0 with stall sends the headers and then nothing, so the 1 s stall window from
  // quick_settings ends it.
  stalled.truncate_after = 0;
  stalled.stall = true;
  server.route("GET", "/stall", stalled);
  server.route("GET", "/ok", Reply::text(200, "fresh body"));
  // A URL on a port where nothing listens, so the connect is refused.
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";

  struct Case {
    std::string name;
    std::string url;
    DownloadOptions options;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"not found", server.url("/missing"), {},
       "HTTP status client error (404 Not Found) for url (" + server.url("/missing") + ")"},
      {"server error", server.url("/broken"), {},
       "HTTP status server error (500 Internal Server Error) for url (" + server.url("/broken") + ")"},
      {"eleven redirects", server.url("/loop"), {}, "too many redirects"},
      {"redirect to another scheme", server.url("/to-file"), {}, "cannot request url"},
      {"connection refused", refused, {}, "error sending request for url (" + refused + ")"},
      {"truncated body", server.url("/truncated"), {}, "error reading the response body from url"},
      {"stalled body", server.url("/stall"), {}, "timed out"},
      {"larger than its size", server.url("/ok"), {.expected_size = 3}, "is larger than the 3 bytes published for it"},
      {"smaller than its size", server.url("/ok"), {.expected_size = 20}, "has 10 bytes, expected 20"},
      {"wrong digest", server.url("/ok"), {.expected_digest = ExpectedDigest{DigestAlgorithm::sha1, "00"}},
       "SHA-1 digest " + sha1_hex("fresh body") + ", expected 00"},
  };
  const Client client(quick_settings());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto kept = dir.write("kept.jar", "old content");
    const auto absent = dir / "absent.jar";
    // Each case runs against both an existing file and an absent path, and both must fail the same
    // way.
    for (const auto& destination : {kept, absent}) {
      const Status status = client.download_to(c.url, destination, c.options);
      ASSERT_FALSE(status.ok());
      EXPECT_NE(status.error().message.find(c.error_part), std::string::npos) << status.error().message;
    }
    EXPECT_EQ(dir.read("kept.jar"), "old content");
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"kept.jar"});
  }
}

// A download ends as soon as it passes its published size or its cap (or
// announces more), before a request when its published size is above its
// cap, and when it stays too slow; the destination stays as it was.
TEST(HttpDownload, BoundsEndTheDownloadAsSoonAsTheyAreReached) {
  FakeHttpServer server;
  server.route("GET", "/endless", Reply::generated(Reply::kEndless));
  // The reply announces 64 MiB (64 << 20), above the 1 MiB cap, so its Content-Length alone ends
  // it.
  server.route("GET", "/announced", Reply::generated(std::uint64_t{64} << 20));
  // 16 bytes every 50 ms is 320 B/s, under the 4096-byte-per-second floor below.
  server.route("GET", "/drip", Reply::drip(16, std::chrono::milliseconds(50)));
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  struct Case {
    std::string name;
    std::string url;
    DownloadOptions options;
    std::string error;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"endless body with a published size", server.url("/endless"), {.expected_size = 1000},
       "the download of kept.jar from url (" + server.url("/endless") + ") is larger than the 1000 bytes published for it",
       1},
      {"endless body under a cap", server.url("/endless"), {.max_size = kMiB, .what = "the test jar"},
       "the download of the test jar from url (" + server.url("/endless") + ") is larger than 1 MiB, the most "
       "allowed for it", 1},
      {"announced above the cap", server.url("/announced"), {.max_size = kMiB},
       "the download of kept.jar from url (" + server.url("/announced") + ") is larger than 1 MiB, the most "
       "allowed for it", 1},
      {"published above the cap", server.url("/endless"), {.expected_size = 2 * kMiB, .max_size = kMiB},
       "kept.jar is published with 2097152 bytes, more than the 1 MiB allowed for it", 0},
      {"too slow", server.url("/drip"),
       {.minimum_rate = MinimumRate{4096, std::chrono::seconds(1)}},
       "the download of kept.jar from url (" + server.url("/drip") + ") was too slow: under 4 KiB/s over 1 s", 1},
  };
  const Client client(quick_settings());
  // Each case is copied so that its options can point at this pass's local flag.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto kept = dir.write("kept.jar", "old content");
    server.clear_requests();
    bool ended_by_bound = false;
    c.options.ended_by_bound = &ended_by_bound;
    const auto started = std::chrono::steady_clock::now();
    const Status status = client.download_to(c.url, kept, c.options);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, c.error);
    EXPECT_TRUE(ended_by_bound);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_EQ(server.requests().size(), c.requests);
    EXPECT_EQ(dir.read("kept.jar"), "old content");
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"kept.jar"});
  }

  // Failures of the transfer and finished downloads are not the bounds'.
  server.route("GET", "/missing", Reply::text(404, "not here"));
  server.route("GET", "/ok", Reply::text(200, "fresh body"));
  TempDir dir;
  for (const auto* path : {"/missing", "/ok"}) {
    // The flag starts at true, so a false result shows that download_to wrote it, both for a 404
    // and for a finished download.
    bool ended_by_bound = true;
    (void)client.download_to(server.url(path), dir / "file.jar",
                             {.max_size = kMiB, .minimum_rate = MinimumRate{1, std::chrono::seconds(1)},
                              .ended_by_bound = &ended_by_bound});
    EXPECT_FALSE(ended_by_bound) << path;
  }
  // The /ok download passed both of its loose bounds and completed.
  EXPECT_EQ(dir.read("file.jar"), "fresh body");
}

// On a file system of 64 MiB (a tmpfs in a mount namespace of a child
// process, so its free-space floor is 5 % of it), a download that would take
// the free space below the floor stops: up front when its length is
// announced, as it writes when not; a disk that fills up under it gives the
// same sentence, not the system's. Nothing of the download stays.
TEST(HttpDownload, DownloadsKeepTheDiskFloor) {
  // Mounting a tmpfs needs root, so the test skips without it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  FakeHttpServer server;
  // 62 MiB on a 64 MiB disk would leave at most 2 MiB free, under the floor of 3.2 MiB (5 % of
  // 64), so an announced length is refused up front.
  server.route("GET", "/announced", Reply::generated(62 * kMiB));
  Reply unannounced = Reply::generated(62 * kMiB);
  unannounced.no_content_length = true;
  server.route("GET", "/unannounced", unannounced);
  // 8 MiB fits by itself; the failure comes from the filler written after the first progress call.
  Reply small = Reply::generated(8 * kMiB);
  small.no_content_length = true;
  server.route("GET", "/small", small);
  TempDir dir;
  const std::filesystem::path mount = dir / "mount";
  std::filesystem::create_directory(mount);
  const auto ran = hq::test::on_small_disk(mount, "size=64m", [&] {
    const Client client(quick_settings());
    for (const auto* path : {"/announced", "/unannounced"}) {
      SCOPED_TRACE(path);
      bool ended_by_bound = false;
      const Status status = client.download_to(server.url(path), mount / "big.bin", {.ended_by_bound = &ended_by_bound});
      EXPECT_FALSE(status.ok());
      if (!status.ok()) {
        EXPECT_EQ(status.error().message, "not enough free disk space to download big.bin");
      }
      EXPECT_TRUE(ended_by_bound);
      EXPECT_EQ(folder_names(mount), std::vector<std::string>{});
    }
    // Another writer fills the disk after the first piece.
    bool filled = false;
    auto fill = [&](std::uint64_t, std::optional<std::uint64_t>) {
      // std::exchange makes the fill run only on the first progress call.
      if (std::exchange(filled, true)) return;
      const int fd = ::open((mount / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      const std::string block(64 * 1024, 'f');
      // Writes until a write fails, which is when the small disk is full.
      while (::write(fd, block.data(), block.size()) > 0) {
      }
      ::close(fd);
    };
    const Status status = client.download_to(server.url("/small"), mount / "small.bin", {.progress = fill});
    EXPECT_FALSE(status.ok());
    if (!status.ok()) {
      EXPECT_EQ(status.error().message, "not enough free disk space to download small.bin");
    }
    // Only the filler is left: the partial small.bin is removed.
    EXPECT_EQ(folder_names(mount), std::vector<std::string>{"filler"});
  });
  // Without a mount namespace the test is skipped rather than failed.
  if (ran == hq::test::SmallDiskRun::unavailable) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(ran, hq::test::SmallDiskRun::passed);
}

// A missing parent folder gives the OS error text, and the download does not create the folder.
TEST(HttpDownload, AMissingFolderIsAFileSystemError) {
  FakeHttpServer server;
  server.route("GET", "/ok", Reply::text(200, "body"));
  TempDir dir;
  const Status status = Client(quick_settings()).download_to(server.url("/ok"), dir / "no-such" / "f.jar");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such"));
}

// Each algorithm must give the same hex digest of "abc" whether it reads a buffer or a file. A
// missing file reports the OS error.
TEST(Digest, KnownValuesOfBuffersAndFiles) {
  struct Case {
    DigestAlgorithm algorithm;
    std::string abc;
  };
  const Case cases[] = {
      {DigestAlgorithm::sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DigestAlgorithm::sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DigestAlgorithm::sha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  TempDir dir;
  const auto file = dir.write("abc.txt", "abc");
  for (const auto& c : cases) {
    EXPECT_EQ(digest_hex(c.algorithm, "abc"), c.abc);
    const auto from_file = file_digest_hex(c.algorithm, file);
    ASSERT_TRUE(from_file.ok());
    EXPECT_EQ(*from_file, c.abc);
  }
  const auto missing = file_digest_hex(DigestAlgorithm::sha1, dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace hq::core::http
