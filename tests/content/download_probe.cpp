// A helper process for the memory test of downloads: installs one Modrinth
// version into a server folder, as the install route does, and reports its
// own peak resident size before and after, so that nothing else the test
// process did counts.
//
// usage: content_download_probe <Modrinth base address> <server folder> <version id>
// (the server folder is made when it is not there)
// prints "before_kib N", "after_kib N" and "result ok" or "result <error>".

#include "modrinth/client.hpp"
#include "server/mod_resolver/install.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <fstream>
#include <iostream>
#include <string>

namespace {

// VmHWM of /proc/self/status in KiB; -1 when it cannot be read.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

hq::core::Task<std::optional<hq::core::Result<hq::server::mod_resolver::InstallOutcome>>> install(
    const hq::modrinth::ModrinthClient& client, hq::server::ServerInstance server, std::string version) {
  std::string type = "mod";
  const auto dir = server.dir;
  hq::server::backup::WorkJournal journal(dir.parent_path() / "journal.json", dir);
  co_return co_await hq::server::mod_resolver::install_version(client, std::move(server), journal, std::move(type),
                                                               std::move(version), std::chrono::seconds(15));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: content_download_probe <base address> <server folder> <version id>\n";
    return 2;
  }
  using namespace hq;
  modrinth::ClientOptions options;
  options.base_url = argv[1];
  options.user_agent = modrinth::user_agent("https://hollowquill.test");
  options.connect_timeout = std::chrono::seconds(5);
  options.stall_window = std::chrono::seconds(10);
  const modrinth::ModrinthClient client(options);

  server::ServerConfig config;
  config.name = "Probe";
  config.version = "1.21.1";
  config.loader = server::Loader::fabric;
  const auto server = server::ServerInstance::make(server::ServerId::random(), config, argv[2]);
  // A server's folder is there before anything installs into it.
  std::filesystem::create_directories(server.dir);

  core::Runtime runtime{2};
  std::cout << "before_kib " << peak_kib() << std::endl;
  auto future = boost::asio::co_spawn(runtime.executor(), install(client, server, argv[3]), boost::asio::use_future);
  if (future.wait_for(std::chrono::minutes(5)) != std::future_status::ready) {
    std::cout << "result the install did not finish in time" << std::endl;
    return 1;
  }
  const auto installed = *future.get();
  std::cout << "after_kib " << peak_kib() << std::endl;
  std::cout << "result " << (installed ? std::string("ok") : installed.error().message) << std::endl;
  return 0;
}
