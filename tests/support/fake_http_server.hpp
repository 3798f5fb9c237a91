#pragma once
// A small HTTP/1.1 service on 127.0.0.1 for tests: a table of canned answers
// keyed by method and path (optionally with the query), every request
// recorded, and answers that misbehave on purpose (delays, bodies cut short,
// stalls). It runs on its own threads and stops in its destructor.
// See tests/support/README.md.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace hq::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;  // without the '?'
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (any letter case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is read from this file when the answer is sent.
  std::optional<std::filesystem::path> body_file;
  // Wait before the status line, and between the headers and the body.
  std::chrono::milliseconds delay_before_headers{0};
  std::chrono::milliseconds delay_before_body{0};
  // Send only this many body bytes (Content-Length still announces the whole
  // body), then close the connection.
  std::optional<std::size_t> truncate_after;
  // After the headers (and the truncated part, if any), send nothing more and
  // keep the connection open until the client gives up or the server stops.
  bool stall = false;
  // Leave out Content-Length and end the body by closing the connection
  // (generated bodies too).
  bool no_content_length = false;
  // When set, send the body one byte at a time, this long apart: a service
  // that keeps a transfer alive above any stall limit.
  std::chrono::milliseconds drip_every{0};
  // Instead of `body`, send this many bytes of generated_block() repeated
  // (the last one cut), made as they are sent and never held whole;
  // kEndless sends until the client closes (without Content-Length). A
  // `body` set beside it is sent first, as the generated body's beginning.
  std::optional<std::uint64_t> generated_body;
  static constexpr std::uint64_t kEndless = ~std::uint64_t{0};
  // The 64 KiB block a generated body repeats.
  static const std::string& generated_block();
  // Instead of `body`, the pieces this gives (called with 0, 1, 2, ...), one
  // every `piece_interval`, until it gives none or the client closes; no
  // Content-Length. For bodies that drip or change their pace.
  std::function<std::optional<std::string>(std::size_t index)> pieces;
  std::chrono::milliseconds piece_interval{0};

  static Reply text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static Reply json(std::string body, int status = 200);
  static Reply file(std::filesystem::path path, std::string content_type = "application/octet-stream");
  static Reply redirect(std::string location, int status = 302);
  static Reply generated(std::uint64_t size, std::string content_type = "application/octet-stream");
  // `bytes` bytes every `interval`, without end.
  static Reply drip(std::size_t bytes, std::chrono::milliseconds interval,
                    std::string content_type = "application/octet-stream");

  Reply& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

class FakeHttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Listens on 127.0.0.1 with a port the system picks, or with `port` (a
  // service that was unreachable for a while comes back where it was).
  explicit FakeHttpServer(std::uint16_t port = 0);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // "http://127.0.0.1:<port>", no final slash.
  std::string base_url() const;
  // base_url() followed by the target ("/path?query").
  std::string url(std::string_view target) const;

  // Adds or replaces a route. A target with a query matches only that exact
  // query; a target without one matches the path with any query. Exact
  // matches win. Unmatched requests get 404 "no route".
  void route(std::string method, std::string target, Reply reply);
  void route(std::string method, std::string target, Handler handler);

  // A chain of `hops` redirects: target -> target/1 -> ... -> target/<hops>,
  // where the last one answers `final_reply`.
  void redirect_chain(std::string target, int hops, Reply final_reply);

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count(std::string_view path) const;
  // Connections open just now (accepted and not yet closed by either side).
  std::size_t open_connections() const;
  void clear_requests();

 private:
  void accept_loop();
  void serve(int fd);
  std::optional<Handler> find(const std::string& method, const std::string& path, const std::string& target) const;
  bool wait_or_stop(std::chrono::milliseconds duration) const;

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace hq::test
