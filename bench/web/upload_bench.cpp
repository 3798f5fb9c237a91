// Uploads against downloads through the real routes on loopback, in one run:
// a file of N MiB (default 128) uploaded through the file browser's route and
// downloaded again, both speeds and their ratio; then a world archive of
// M MiB (default 1024) imported through the world route, with its time.
// Usage: upload_bench [file MiB] [world MiB]   (world 0: no import)

#include "core/log.hpp"
#include "server/backup/zip_writer.hpp"
#include "server/manager/app_state.hpp"
#include "server/manager/manager.hpp"
#include "server/manager/services.hpp"
#include "web/access.hpp"
#include "web/routes_files.hpp"
#include "web/routes_world.hpp"
#include "web/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <type_traits>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace hq;
using Clock = std::chrono::steady_clock;

// Sizes in this benchmark are counted in 1048576-byte units, and speeds are reported in MiB per
// second.
constexpr std::size_t kMiB = 1024 * 1024;
// Delimits the one multipart part, at its head and again, with a trailing "--", at its tail.
constexpr const char* kBoundary = "hqBenchBoundary9f2d";

// A scratch folder for the server tree, the region file and the archive. It is removed with
// everything in it, ignoring errors, when main returns.
struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "hq-upload-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

template <class T>
core::Task<std::optional<T>> wrapped(core::Task<T> task) {
  // Moves the task's result into an optional. For a task with a result, wait spawns this wrapper
  // instead of the task and takes the value back out.
  co_return std::optional<T>(co_await std::move(task));
}

template <class T>
T wait(core::Runtime& runtime, core::Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
  } else {
    return std::move(*asio::co_spawn(runtime.executor(), wrapped(std::move(task)), asio::use_future).get());
  }
}

// One MiB of bytes that do not compress, sent again and again.
std::string random_mebibyte() {
  // A fixed seed, so every run sends the same bytes.
  std::mt19937_64 random(42);
  std::string bytes(kMiB, '\0');
  // Fills 8 bytes per step; 1048576 is a multiple of 8, so no copy runs past the end.
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const auto value = random();
    std::memcpy(bytes.data() + i, &value, 8);
  }
  return bytes;
}

// Posts one multipart part of `size` bytes (the given MiB repeated, or the
// file's bytes) and gives the answer's status line and the seconds it took.
std::pair<std::string, double> upload(std::uint16_t port, const std::string& target, const std::string& file_name,
                                      std::size_t size, const std::string& mebibyte,
                                      const std::optional<fs::path>& from_file) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string head = std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                           file_name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string tail = std::string("\r\n--") + kBoundary + "--\r\n";
  // The length covers the part's framing as well as its bytes: head, then `size`, then tail.
  const std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                              "Content-Type: multipart/form-data; boundary=" + kBoundary + "\r\n" +
                              "Content-Length: " + std::to_string(head.size() + size + tail.size()) + "\r\n\r\n";
  // Timing starts before the request is written and ends once the whole answer has been read, so
  // it includes the server's handling up to its answer.
  const auto started = Clock::now();
  asio::write(socket, asio::buffer(request + head));
  std::ifstream in;
  if (from_file) in.open(*from_file, std::ios::binary);
  std::string piece(kMiB, '\0');
  for (std::size_t sent = 0; sent < size;) {
    // Sends at most 1 MiB per write. A size of 2.5 MiB goes out as 1, 1 and 0.5 MiB.
    const std::size_t n = std::min(kMiB, size - sent);
    if (from_file) {
      // When a file is given, its bytes are sent and `mebibyte` is not used.
      in.read(piece.data(), static_cast<std::streamsize>(n));
      asio::write(socket, asio::buffer(piece.data(), n));
    } else {
      asio::write(socket, asio::buffer(mebibyte.data(), n));
    }
    sent += n;
  }
  asio::write(socket, asio::buffer(tail));
  std::string answer;
  boost::system::error_code ec;
  // Reads until the server closes the connection, as "Connection: close" asks. End of stream is
  // reported in ec rather than thrown.
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // Returns the status line up to the first CRLF, which is empty when nothing came back.
  return {answer.substr(0, answer.find("\r\n")), seconds};
}

// Gets the target and counts the body's bytes; gives them and the seconds.
std::pair<std::size_t, double> download(std::uint16_t port, const std::string& target) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const auto started = Clock::now();
  asio::write(socket, asio::buffer(request));
  std::string head;
  std::size_t body = 0;
  std::string piece(kMiB, '\0');
  boost::system::error_code ec;
  for (;;) {
    // Every read is counted before the error check, so the bytes of the last read are kept.
    const std::size_t n = socket.read_some(asio::buffer(piece), ec);
    if (head.find("\r\n\r\n") == std::string::npos) {
      head.append(piece.data(), n);
      // When the blank line first shows up, the bytes already read past it start the body count.
      // In a 1048576-byte first read whose header ends at offset 196, the body starts with 1048576
      // − 196 − 4 = 1048376 bytes.
      if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) body = head.size() - end - 4;
    } else {
      body += n;
    }
    if (ec) break;
  }
  return {body, std::chrono::duration<double>(Clock::now() - started).count()};
}

double mib_per_second(std::size_t bytes, double seconds) {
  // Gives 0 for a non-positive time. For example, 128 MiB in 0.5 s gives 256.
  return seconds > 0 ? static_cast<double>(bytes) / static_cast<double>(kMiB) / seconds : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  const long file_mib = argc > 1 ? std::atol(argv[1]) : 128;
  const long world_mib = argc > 2 ? std::atol(argv[2]) : 1024;
  // The comma operator prints the usage and then returns 2.
  if (file_mib <= 0 || world_mib < 0) return std::fprintf(stderr, "usage: upload_bench [file MiB] [world MiB]\n"), 2;
  log::install(log::options_from_environment());
  core::Runtime runtime(4);
  Folder folder;

  server::AppStateOptions state_options;
  state_options.servers_dir = folder.path / "servers";
  state_options.services = server::placeholder_services();
  // value() throws if the state could not be created.
  auto state = wait(runtime, server::AppState::create(std::move(state_options))).value();
  server::ServerConfig config;
  config.name = "Bench";
  config.version = "1.21.1";
  config.ram_mb = 1024;
  config.backup_enabled = false;
  const server::ServerId id = server::ServerId::random();
  const fs::path dir = folder.path / "servers" / id.to_string();
  // The server's folder is created before the server is registered, and uploads land inside it.
  fs::create_directories(dir);
  wait(runtime, state->manager()->upsert(server::ServerInstance::make(id, config, dir)));

  web::UploadLimits limits;
  // 8 GiB for files and 16 GiB for worlds, far above the default 128 MiB file and 1024 MiB world.
  limits.file = std::size_t{8} << 30;
  limits.world = std::size_t{16} << 30;
  web::Router api;
  web::routes::add_file_routes(api, state, limits);
  web::routes::add_world_routes(api, state, limits);
  web::Router root;
  // The routes are nested under /api, the prefix that every target below starts with.
  root.nest("/api", api);
  web::ServerOptions options;
  options.address = "127.0.0.1";
  // Port 0 lets the kernel choose, and bind returns the port it got.
  options.port = 0;
  auto access = std::make_shared<web::AccessControl>(web::AccessKey::generate(), folder.path, nullptr);
  web::WebServer web_server(runtime.executor(), std::move(root), std::move(access), options);
  auto port = web_server.bind();
  if (!port) return std::fprintf(stderr, "%s\n", port.error().message.c_str()), 1;
  // Serves in the background on the runtime until stop at the end of main.
  asio::co_spawn(runtime.executor(), web_server.serve(), asio::detached);

  int failed = 0;
  const std::string base = "/api/servers/" + id.to_string();
  const std::string mebibyte = random_mebibyte();
  const std::size_t size = static_cast<std::size_t>(file_mib) * kMiB;
  const auto [status, up_seconds] = upload(*port, base + "/files/upload?dir=bench", "big.bin", size, mebibyte, {});
  // %2F encodes the slash, so the path read back is bench/big.bin, the file uploaded into
  // dir=bench.
  const auto [got, down_seconds] = download(*port, base + "/files/download?path=bench%2Fbig.bin");
  // A run passes only when the upload answers 204 and every byte comes back.
  if (!status.starts_with("HTTP/1.1 204") || got != size) {
    std::fprintf(stderr, "the file did not go through: upload \"%s\", %zu of %zu bytes downloaded\n", status.c_str(),
                 got, size);
    ++failed;
  } else {
    const double up = mib_per_second(size, up_seconds);
    const double down = mib_per_second(size, down_seconds);
    std::printf("file: %ld MiB\n", file_mib);
    std::printf("upload: %.1f MiB/s (%.3f s)\n", up, up_seconds);
    std::printf("download: %.1f MiB/s (%.3f s)\n", down, down_seconds);
    // Above 1 means uploading ran faster than downloading.
    std::printf("ratio upload/download: %.3f\n", down > 0 ? up / down : 0.0);
  }

  if (world_mib > 0) {
    // A world of region files that do not compress, in an archive of about
    // the size asked for.
    const fs::path region = folder.path / "region.bin";
    {
      std::ofstream out(region, std::ios::binary);
      // The random MiB written 64 times gives a 64 MiB file, and every entry of the archive uses
      // it.
      for (int i = 0; i < 64; ++i) out.write(mebibyte.data(), static_cast<std::streamsize>(mebibyte.size()));
    }
    std::vector<server::backup::ZipSource> sources{{"world/level.dat", region}};
    // Adds one entry for each further 64 MiB. For 1024, `at` runs 64, 128, …, 960, which gives 15
    // region entries plus level.dat, or 16 × 64 MiB. A size below 64 still gives the one 64 MiB
    // entry.
    for (long at = 64; at < world_mib; at += 64) {
      sources.push_back({"world/region/r." + std::to_string(at / 64) + ".0.mca", region});
    }
    server::backup::ZipWriteOptions zip;
    // Random bytes barely compress, so at level 1 the archive stays close to its uncompressed
    // size.
    zip.level = 1;
    const fs::path archive = folder.path / "world.zip";
    if (auto written = server::backup::write_zip(archive, sources, zip); !written) {
      return std::fprintf(stderr, "%s\n", written.error().message.c_str()), 1;
    }
    // Once the archive is written the region file is no longer needed, so it is deleted to free
    // its disk space.
    fs::remove(region);
    const std::size_t archive_size = fs::file_size(archive);
    const auto [imported, seconds] = upload(*port, base + "/world/upload", "world.zip", archive_size, mebibyte, archive);
    if (!imported.starts_with("HTTP/1.1 204")) {
      std::fprintf(stderr, "the world import failed: \"%s\"\n", imported.c_str());
      ++failed;
    } else {
      std::printf("world import: %.0f MiB archive in %.3f s (%.1f MiB/s)\n",
                  static_cast<double>(archive_size) / static_cast<double>(kMiB), seconds,
                  mib_per_second(archive_size, seconds));
    }
  }

  web_server.stop();
  // Stops accepting, then waits up to 5 s for open connections before the runtime is shut down.
  if (!web_server.wait_closed(std::chrono::seconds(5))) std::fprintf(stderr, "connections did not end within 5 s\n");
  runtime.shutdown();
  return failed == 0 ? 0 : 1;
}
