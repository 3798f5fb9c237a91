#pragma once
// Helpers of the server manager tests: a run time, a servers folder and
// records to register.

#include "core/runtime.hpp"
#include "server/manager/manager.hpp"
#include "support/task_wait.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <type_traits>
#include <stdexcept>
#include <string>
#include <vector>
#include <thread>

namespace hq::server::testing {

inline ServerInstance make_server(const std::filesystem::path& servers_dir, std::string name,
                                  Edition edition = Edition::java) {
  ServerConfig config;
  config.name = std::move(name);
  config.edition = edition;
  config.version = "1.21.1";
  config.loader = Loader::vanilla;
  config.ram_mb = 1024;
  config.port = 0;
  config.backup_enabled = false;
  const ServerId id = ServerId::random();
  return ServerInstance::make(id, std::move(config), servers_dir / id.to_string());
}

// Fills a server's folder with the stand-in server.jar and a server.properties
// that listens on `port` (0: any free port).
inline void prepare_standin_folder(const ServerInstance& server, std::uint16_t port = 0) {
  std::filesystem::create_directories(server.dir);
  std::filesystem::copy_file(HQ_STANDIN_JAR, server.dir / "server.jar");
  std::ofstream(server.dir / "server.properties") << "server-port=" << port << "\n";
}

// `task`'s value in an optional, for a future of a value that need not be
// default-constructible.
template <class T>
core::Task<std::optional<T>> wrapped(core::Task<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}

// Runs `task` on the run time and waits for it, failing instead of hanging.
template <class T>
T run(core::Runtime& runtime, core::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return test::run_task(runtime.executor(), std::move(task), limit);
}

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits until nothing holds what `gone` points to; throws naming `what`
// after 20 s.
template <class T>
void wait_until_gone(const std::weak_ptr<T>& gone, const char* what) {
  if (!eventually([&] { return gone.expired(); })) throw std::runtime_error(std::string(what) + " was still held");
}

// Drops `held` and waits until nothing else holds its object either. A
// manager's background work (a process's exit handling, a paced save) holds
// it, and with it the servers folder's lock, for a moment after the test's
// last reference: call this before taking the same folder again.
template <class T>
void let_go(std::shared_ptr<T>& held, const char* what) {
  const std::weak_ptr<T> gone = held;
  held.reset();
  wait_until_gone(gone, what);
}

// The servers folder's lock for a manager of the test; the test fails with
// the reason when another manager holds it.
inline ServersFolderLock lock_folder(const std::filesystem::path& servers) {
  auto lock = ServersFolderLock::take(servers);
  if (!lock) throw std::runtime_error(lock.error().message);
  return std::move(*lock);
}

inline std::shared_ptr<ServerManager> make_manager(core::Runtime& runtime, const std::filesystem::path& servers,
                                                   ManagerServices services = {}, ManagerOptions options = {}) {
  return run(runtime, ServerManager::create(lock_folder(servers), std::move(services), std::move(options)));
}

// A file's bytes (empty when it cannot be read).
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Reads the console until a line holds `text`: false when the console ends
// first.
inline core::Task<bool> wait_for_line(ConsoleReceiver& rx, std::string text) {
  for (;;) {
    auto got = co_await rx.recv();
    if (!got) co_return false;
    if (got->find(text) != std::string::npos) co_return true;
  }
}

// The lines the console gives before one that holds `text` (or before it
// ends); a lagging receiver's gap is passed over.
inline core::Task<std::vector<std::string>> lines_until(ConsoleReceiver& rx, std::string text) {
  std::vector<std::string> lines;
  for (;;) {
    auto got = co_await rx.recv();
    if (got.is_closed()) co_return lines;
    if (!got) continue;
    if (got->find(text) != std::string::npos) co_return lines;
    lines.push_back(std::move(*got));
  }
}

}  // namespace hq::server::testing
