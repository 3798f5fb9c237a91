/*
 * Serves each accepted connection on its own thread: it reads the request head and any body,
 * records the request, matches it against the route table and answers once with Connection: close,
 * shaped by the Reply's delays, cuts, generated or piecewise bodies and stalls. A pipe that the
 * destructor writes once wakes every poll, and the stopping flag ends the sending loops. One mutex
 * guards the routes, the records, the open descriptors and the threads; handlers are copied out
 * and run without it.
 */
#include "support/fake_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace hq::test {

namespace {

// Compares letters without regard to case; the cast to unsigned char keeps bytes above 127 from
// reaching tolower as negative values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips spaces and tabs at both ends and a carriage return at the end, which getline leaves on
// each header line it splits at '\n'.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Any code not listed gets the phrase "Status", so any status still gives a complete status line.
std::string reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE; an interrupted
// send is retried, and any other failure or a zero-byte send gives false.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers.emplace_back("Content-Type", std::move(content_type));
  return reply;
}

// No body is stored; serve streams `size` bytes from generated_block() as it sends.
Reply Reply::generated(std::uint64_t size, std::string content_type) {
  Reply reply;
  reply.headers.emplace_back("Content-Type", std::move(content_type));
  reply.generated_body = size;
  return reply;
}

// A function-local static is built once on first use, even with concurrent callers, and is then
// shared read-only by every connection.
const std::string& Reply::generated_block() {
  static const std::string block = [] {
    std::string bytes(std::size_t{64} << 10, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + (i >> 8)) & 0xFF);
    return bytes;
  }();
  return block;
}

Reply Reply::drip(std::size_t bytes, std::chrono::milliseconds interval, std::string content_type) {
  Reply reply;
  reply.headers.emplace_back("Content-Type", std::move(content_type));
  // The piece function ignores its index and always returns the same string, so the body never
  // ends by itself; only a failed send or the server stopping ends it.
  reply.pieces = [piece = std::string(bytes, 'd')](std::size_t) { return std::optional(piece); };
  reply.piece_interval = interval;
  return reply;
}

Reply Reply::json(std::string body, int status) { return text(status, std::move(body), "application/json"); }

Reply Reply::file(std::filesystem::path path, std::string content_type) {
  Reply reply;
  reply.body_file = std::move(path);
  reply.headers.emplace_back("Content-Type", std::move(content_type));
  return reply;
}

Reply Reply::redirect(std::string location, int status) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

FakeHttpServer::FakeHttpServer(std::uint16_t port) {
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("fake HTTP server: pipe failed");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake HTTP server: socket failed");
  // Its closed connections linger (TIME_WAIT); another service may then
  // listen on its port again only when both allow it.
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  socklen_t length = sizeof address;
  // With port 0 the kernel picks a free port at bind, and getsockname writes it back into
  // `address`, which is read below.
  if (::bind(listen_fd_, generic, length) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, generic, &length) != 0) {
    throw std::runtime_error("fake HTTP server: cannot listen on 127.0.0.1: " + std::string(std::strerror(errno)));
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
  // Order matters: set the flag, wake every poll, and join the acceptor so that no connection
  // thread can be added; only then shut down the open sockets, which breaks blocking reads and
  // sends.
  stopping_ = true;
  const char byte = 'x';
  // The byte is never read, so the pipe stays readable and every later poll on it, in any thread,
  // returns at once.
  [[maybe_unused]] const auto ignored = ::write(wake_pipe_[1], &byte, 1);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    connections.swap(connections_);
  }
  // Joined outside the lock because each connection thread takes mutex_ to remove its descriptor
  // before it ends.
  for (auto& connection : connections) connection.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeHttpServer::url(std::string_view target) const { return base_url() + std::string(target); }

void FakeHttpServer::route(std::string method, std::string target, Reply reply) {
  route(std::move(method), std::move(target), Handler([reply = std::move(reply)](const RecordedRequest&) {
          return reply;
        }));
}

void FakeHttpServer::route(std::string method, std::string target, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[{std::move(method), std::move(target)}] = std::move(handler);
}

// For example, target "/a" with 2 hops adds "/a" redirecting to "/a/1", "/a/1" to "/a/2", and
// "/a/2" answering final_reply, each hop a 302; with 0 hops the target answers final_reply
// directly.
void FakeHttpServer::redirect_chain(std::string target, int hops, Reply final_reply) {
  std::string from = target;
  for (int hop = 1; hop <= hops; ++hop) {
    std::string to = target + "/" + std::to_string(hop);
    route("GET", from, Reply::redirect(to));
    from = std::move(to);
  }
  route("GET", from, std::move(final_reply));
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeHttpServer::request_count(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const RecordedRequest& r) { return r.path == path; }));
}

std::size_t FakeHttpServer::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_fds_.size();
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

std::optional<FakeHttpServer::Handler> FakeHttpServer::find(const std::string& method, const std::string& path,
                                                            const std::string& target) const {
  std::lock_guard lock(mutex_);
  // A route whose target includes the query wins over a route on the path alone; the handler is
  // returned as a copy so the caller runs it without holding mutex_.
  if (const auto exact = routes_.find({method, target}); exact != routes_.end()) return exact->second;
  if (const auto by_path = routes_.find({method, path}); by_path != routes_.end()) return by_path->second;
  return std::nullopt;
}

// Waits up to `duration` unless woken; true means the server is stopping and the caller should
// give up, false means the time simply passed.
bool FakeHttpServer::wait_or_stop(std::chrono::milliseconds duration) const {
  pollfd wake{wake_pipe_[0], POLLIN, 0};
  const int waited = ::poll(&wake, 1, static_cast<int>(duration.count()));
  return waited > 0 || stopping_;
}

void FakeHttpServer::accept_loop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    // Blocks with no timeout until a client connects or the wake pipe fires; any poll error other
    // than EINTR ends accepting.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_ || (fds[1].revents & POLLIN) != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    // The connection's descriptor is removed and closed under mutex_, so the destructor's shutdown
    // never touches a descriptor that has already been closed or reused.
    connections_.emplace_back([this, fd] {
      serve(fd);
      std::lock_guard inner(mutex_);
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
      ::close(fd);
    });
  }
}

void FakeHttpServer::serve(int fd) {
  std::string buffer;
  // Reads more bytes into the buffer; false when the peer closed or we stop.
  auto read_more = [&](int timeout_ms = 10'000) -> bool {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    // Gives false on a timeout (10 s by default, -1 waits without end), a poll error, the stop
    // signal, or when recv reports that the peer closed or failed.
    if (::poll(fds, 2, timeout_ms) <= 0 || (fds[1].revents & POLLIN) != 0) return false;
    char chunk[16 * 1024];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
  };

  std::size_t header_end = std::string::npos;
  while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    // A head over 1 MiB, or a connection that ends before the blank line, is dropped without an
    // answer or a record.
    if (buffer.size() > (1U << 20) || !read_more()) return;
  }

  RecordedRequest request;
  std::istringstream head(buffer.substr(0, header_end));
  std::string line;
  std::getline(head, line);
  std::istringstream request_line(std::string(trim(line)));
  std::string version;
  request_line >> request.method >> request.target >> version;
  const auto question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  while (std::getline(head, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    request.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  buffer.erase(0, header_end + 4);

  if (const auto expect = request.header("Expect"); expect && iequals(*expect, "100-continue")) {
    // Sent before the body is read, since a client that sent Expect may wait for it before sending
    // the body.
    send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  if (const auto length = request.header("Content-Length")) {
    const std::size_t wanted = std::stoul(*length);
    while (buffer.size() < wanted) {
      if (!read_more()) return;
    }
    request.body = buffer.substr(0, wanted);
  } else if (const auto coding = request.header("Transfer-Encoding"); coding && iequals(*coding, "chunked")) {
    std::size_t at = 0;
    for (;;) {
      std::size_t line_end = 0;
      while ((line_end = buffer.find("\r\n", at)) == std::string::npos) {
        if (!read_more()) return;
      }
      // stoul reads the hex digits and stops at the first other character, so a chunk extension
      // after ';' is ignored.
      const std::size_t size = std::stoul(buffer.substr(at, line_end - at), nullptr, 16);
      // Example: "5\r\nhello\r\n0\r\n\r\n" gives size 5 with line_end 1, needs 10 bytes, appends
      // "hello" and moves `at` to 10; the zero-size chunk still waits for two bytes after its line
      // before the loop ends.
      while (buffer.size() < line_end + 2 + size + 2) {
        if (!read_more()) return;
      }
      request.body.append(buffer, line_end + 2, size);
      at = line_end + 2 + size + 2;
      if (size == 0) break;
    }
  }

  const auto handler = find(request.method, request.path, request.target);
  {
    std::lock_guard lock(mutex_);
    // Recorded before the handler runs, and also when no route matches, so requests() and
    // request_count() see every request whose head was parsed.
    requests_.push_back(request);
  }
  Reply reply = handler ? (*handler)(request) : Reply::text(404, "no route");

  std::string body = reply.body;
  if (reply.body_file) {
    std::ifstream in(*reply.body_file, std::ios::binary);
    // The file is read when the answer is sent, so a test can change it between requests; a file
    // that cannot be opened gives an empty body.
    body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // A stop during the delay ends the connection with nothing sent.
  if (reply.delay_before_headers.count() > 0 && wait_or_stop(reply.delay_before_headers)) return;
  std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) response += name + ": " + value + "\r\n";
  // Content-Length is announced for a finite generated body and for a plain body, and left out for
  // endless and piecewise bodies and with no_content_length; with truncate_after it still gives
  // the full size.
  if (reply.generated_body) {
    if (*reply.generated_body != Reply::kEndless && !reply.no_content_length) {
      response += "Content-Length: " + std::to_string(*reply.generated_body) + "\r\n";
    }
  } else if (!reply.no_content_length && !reply.pieces) {
    response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  response += "Connection: close\r\n\r\n";
  if (!send_all(fd, response)) return;
  if (reply.delay_before_body.count() > 0 && wait_or_stop(reply.delay_before_body)) return;

  const bool head_only = request.method == "HEAD";
  if (reply.pieces && !head_only) {
    for (std::size_t index = 0;; ++index) {
      if (index > 0 && reply.piece_interval.count() > 0 && wait_or_stop(reply.piece_interval)) return;
      const auto piece = reply.pieces(index);
      if (!piece || stopping_) break;
      if (!send_all(fd, *piece)) return;
    }
    ::shutdown(fd, SHUT_WR);
    return;
  }
  if (reply.generated_body && !head_only) {
    const std::string& block = Reply::generated_block();
    std::uint64_t left = *reply.generated_body;
    // A body set beside it is the generated body's beginning.
    const auto start = std::string_view(body).substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(left, body.size())));
    if (!send_all(fd, start)) return;
    if (*reply.generated_body != Reply::kEndless) left -= start.size();
    while (left > 0 && !stopping_) {
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      if (!send_all(fd, std::string_view(block).substr(0, piece))) return;
      if (*reply.generated_body != Reply::kEndless) left -= piece;
    }
    ::shutdown(fd, SHUT_WR);
    return;
  }
  std::string_view to_send = head_only ? std::string_view{} : std::string_view(body);
  if (reply.truncate_after) to_send = to_send.substr(0, std::min(*reply.truncate_after, to_send.size()));
  if (reply.drip_every.count() > 0) {
    for (std::size_t at = 0; at < to_send.size(); ++at) {
      if (!send_all(fd, to_send.substr(at, 1)) || wait_or_stop(reply.drip_every)) return;
    }
  } else if (!send_all(fd, to_send)) {
    return;
  }

  if (reply.stall) {
    // Hold the connection until the client closes it or the server stops.
    while (read_more(-1)) buffer.clear();
    return;
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace hq::test
