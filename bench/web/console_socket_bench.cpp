// Lines per second of a stand-in Java server's console flood as a browser
// receives it on the console socket (manager, console channel and the web
// server), and as the async line reader takes it straight from the process's
// standard output with no web server, in the same run. Two runs each:
//   burst: one `standin flood N`; a socket whose browser falls more than
//          8 MiB of unsent messages behind is closed, so it may end early;
//   paced: N lines as floods of 1000, each sent once the last one arrived.
// A run in which fewer lines arrived than were sent prints "incomplete" with
// the count instead of a ratio, and the program exits with 1.
// Usage: console_socket_bench [lines] (default 200,000).

#include "core/broadcast.hpp"
#include "core/log.hpp"
#include "platform/pipe_io.hpp"
#include "platform/process.hpp"
#include "server/limits/launch_command.hpp"
#include "server/manager/manager.hpp"
#include "web/access.hpp"
#include "web/live_channels.hpp"
#include "web/server.hpp"
#include "web/start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using namespace hq;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "hq-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// A server folder holding the stand-in server.jar, listening on any port.
const fs::path& prepare_server(const fs::path& dir) {
  fs::create_directories(dir);
  fs::copy_file(HQ_STANDIN_JAR, dir / "server.jar");
  std::ofstream(dir / "server.properties") << "server-port=0\n";
  return dir;
}

template <class T>
core::Task<std::optional<T>> wrapped(core::Task<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}

// Runs `task` on the run time and waits for its result (held in an optional:
// use_future needs a default-constructible value).
template <class T>
T wait(core::Runtime& runtime, core::Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
  } else {
    return std::move(*asio::co_spawn(runtime.executor(), wrapped(std::move(task)), asio::use_future).get());
  }
}

struct Run {
  long received = 0;
  double seconds = -1;
  bool ended_early = false;
};

constexpr long kPacedChunk = 1000;

std::string flood_end(long lines) {
  return "flood line " + std::to_string(lines) + " of " + std::to_string(lines);
}

// Times `rounds` floods of `chunk` lines: `send` sends one command, `next`
// gives the next console line (false once the console has ended).
template <class Send, class Next>
core::Task<Run> timed_floods(long chunk, long rounds, Send send, Next next) {
  Run run;
  const std::string last = flood_end(chunk);
  const auto start = Clock::now();
  std::string line;
  for (long round = 0; round < rounds && !run.ended_early; ++round) {
    if (!co_await send("standin flood " + std::to_string(chunk))) {
      run.ended_early = true;
      break;
    }
    for (;;) {
      if (!co_await next(line)) {
        run.ended_early = true;
        break;
      }
      if (line.find("flood line ") == std::string::npos) continue;
      ++run.received;
      if (line.ends_with(last)) break;
    }
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  co_return run;
}

// Starts the server and waits for the end of its start-up.
bool started(core::Runtime& runtime, server::ServerManager& manager, server::ServerId id) {
  auto console = wait(runtime, manager.start(id));
  if (!console) return std::fprintf(stderr, "%s\n", console.error().message.c_str()), false;
  const auto ready = [&]() -> core::Task<bool> {
    while (auto line = co_await console->recv()) {
      if (line->find("For help, type") != std::string::npos) co_return true;
    }
    co_return false;
  };
  return wait(runtime, ready());
}

// A browser's console socket, read in the calling thread.
class ConsoleSocket {
 public:
  ConsoleSocket(std::uint16_t port, const server::ServerId& id) : socket_(io_) {
    socket_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    socket_.handshake("127.0.0.1:" + std::to_string(port), "/ws/console/" + id.to_string());
    // The socket takes commands only once it follows the console: the answer
    // to this one says that no line of a flood can be missed.
    std::string line;
    if (send("say bench ready")) {
      while (next(line) && !line.ends_with("[Server] bench ready")) {
      }
    }
  }
  bool send(const std::string& command) {
    socket_.write(asio::buffer(command), ec_);
    return !ec_;
  }
  bool next(std::string& line) {
    buffer_.consume(buffer_.size());
    socket_.read(buffer_, ec_);
    line = beast::buffers_to_string(buffer_.data());
    return !ec_;
  }

 private:
  asio::io_context io_;
  beast::websocket::stream<asio::ip::tcp::socket> socket_;
  beast::flat_buffer buffer_;
  beast::error_code ec_;
};

// Plain functions behind the coroutine interface of timed_floods.
core::Task<bool> ready_value(bool value) { co_return value; }

Run floods_on_socket(core::Runtime& runtime, std::uint16_t port, const server::ServerId& id, long chunk,
                     long rounds) {
  ConsoleSocket socket(port, id);
  auto send = [&](std::string command) { return ready_value(socket.send(command)); };
  auto next = [&](std::string& line) { return ready_value(socket.next(line)); };
  return wait(runtime, timed_floods(chunk, rounds, send, next));
}

struct Pair {
  Run burst;
  Run paced;
};

// The stand-in started through the manager behind the web server, followed
// on its console socket (a new socket for the paced run).
Pair through_console_socket(core::Runtime& runtime, const Folder& folder, long lines) {
  auto lock = server::ServersFolderLock::take(folder.path / "servers");
  if (!lock) throw std::runtime_error(lock.error().message);
  std::shared_ptr<server::ServerManager> manager =
      wait(runtime, server::ServerManager::create(std::move(*lock), server::placeholder_services()));
  server::ServerConfig config;
  config.name = "Bench";
  config.version = "1.21.1";
  config.ram_mb = 1024;
  config.backup_enabled = false;
  const server::ServerId id = server::ServerId::random();
  const fs::path dir = prepare_server(folder.path / "servers" / id.to_string());
  wait(runtime, manager->upsert(server::ServerInstance::make(id, config, dir)));

  auto sources = web::manager_live_sources(manager, core::make_broadcast<std::string>(64));
  web::Router ws;
  web::add_live_channels(ws, sources);
  web::Router root;
  root.nest("/ws", ws);
  web::ServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  auto access = std::make_shared<web::AccessControl>(web::AccessKey::generate(), folder.path, nullptr);
  web::WebServer web_server(runtime.executor(), std::move(root), std::move(access), options);
  auto port = web_server.bind();
  if (!port) return std::fprintf(stderr, "%s\n", port.error().message.c_str()), Pair{};
  asio::co_spawn(runtime.executor(), web_server.serve(), asio::detached);

  Pair pair;
  if (started(runtime, *manager, id)) {
    pair.burst = floods_on_socket(runtime, *port, id, lines, 1);
    // Let the rest of a burst that ended the socket drain from the console.
    std::this_thread::sleep_for(pair.burst.ended_early ? 2s : 0s);
    pair.paced = floods_on_socket(runtime, *port, id, std::min(lines, kPacedChunk),
                                  std::max(1L, lines / kPacedChunk));
  }
  (void)wait(runtime, manager->stop(id));
  web_server.stop();
  if (!web_server.wait_closed(5s)) std::fprintf(stderr, "the web server's sockets did not end within 5 s\n");
  return pair;
}

// The same floods from the process's standard output through the line reader.
Pair through_line_reader(core::Runtime& runtime, const Folder& folder, long lines) {
  auto command = server::launch::java_command("java", prepare_server(folder.path / "reader"), 1024);
  if (!command) return std::fprintf(stderr, "%s\n", command.error().message.c_str()), Pair{};
  auto process = platform::Process::spawn(*command);
  if (!process) return std::fprintf(stderr, "%s\n", process.error().message.c_str()), Pair{};
  auto both = [&]() -> core::Task<Pair> {
    auto executor = co_await asio::this_coro::executor;
    platform::LineReader out(executor, process->take_stdout());
    platform::PipeWriter in(executor, process->take_stdin());
    while (auto line = co_await out.next_line()) {
      if (line->find("For help, type") != std::string::npos) break;
    }
    auto send = [&](std::string text) -> core::Task<bool> { co_return co_await in.write_all(text + "\n", 5s); };
    auto next = [&](std::string& line) -> core::Task<bool> {
      auto got = co_await out.next_line();
      if (!got) co_return false;
      line = std::move(*got);
      co_return true;
    };
    Pair pair;
    pair.burst = co_await timed_floods(lines, 1, send, next);
    pair.paced = co_await timed_floods(std::min(lines, kPacedChunk), std::max(1L, lines / kPacedChunk), send, next);
    (void)co_await in.write_all("stop\n", 5s);
    while (co_await out.next_line()) {
    }
    co_return pair;
  };
  Pair pair = wait(runtime, both());
  [[maybe_unused]] auto ended = process->wait();
  return pair;
}

double rate(const Run& run) { return run.seconds > 0 ? static_cast<double>(run.received) / run.seconds : 0.0; }

// Prints one run's figures; false when either side ended before all of its
// `expected` lines arrived, which is then said instead of a ratio.
bool print(const char* label, const Run& socket, const Run& reader, long expected) {
  bool whole = true;
  for (const auto& [side, run] : {std::pair{"console socket", &socket}, std::pair{"line reader", &reader}}) {
    if (run->received == expected) continue;
    std::printf("%s %s: incomplete, %ld of %ld lines%s\n", label, side, run->received, expected,
                run->ended_early ? " (it ended early)" : "");
    whole = false;
  }
  if (!whole) return false;
  std::printf("%s console socket: %.0f lines/s (%ld lines, %.3f s)\n", label, rate(socket), socket.received,
              socket.seconds);
  std::printf("%s line reader: %.0f lines/s (%ld lines, %.3f s)\n", label, rate(reader), reader.received,
              reader.seconds);
  std::printf("%s ratio socket/reader: %.2f\n", label, rate(reader) > 0 ? rate(socket) / rate(reader) : 0.0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 200'000;
  if (lines <= 0) return std::fprintf(stderr, "usage: console_socket_bench [lines]\n"), 2;
  log::install(log::options_from_environment());  // quiet unless HOLLOWQUILL_LOG asks
  core::Runtime runtime(4);
  Folder folder;

  const Pair socket = through_console_socket(runtime, folder, lines);
  const Pair reader = through_line_reader(runtime, folder, lines);
  runtime.shutdown();

  if (socket.paced.seconds <= 0 || reader.paced.seconds <= 0 || reader.burst.seconds <= 0)
    return std::fprintf(stderr, "a run failed\n"), 1;
  std::printf("lines: %ld\n", lines);
  const long paced_lines = std::min(lines, kPacedChunk) * std::max(1L, lines / kPacedChunk);
  const bool burst = print("burst", socket.burst, reader.burst, lines);
  const bool paced = print("paced", socket.paced, reader.paced, paced_lines);
  return burst && paced ? 0 : 1;
}
