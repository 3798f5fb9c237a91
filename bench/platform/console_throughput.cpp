// Lines per second from a stand-in Java server's standard output through the
// async line reader, and through `cat` to /dev/null as the reference, in the
// same run. Usage: console_throughput_bench [lines] (default 1,000,000).

#include "platform/pipe_io.hpp"
#include "platform/process.hpp"
#include "server/limits/launch_command.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace hq;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "hq-bench-XXXXXX").string();
    // mkdtemp fills in the six X's inside the pattern's own buffer, so the string needs a writable
    // buffer and must outlive the call.
    path = ::mkdtemp(pattern.data());
    fs::copy_file(HQ_STANDIN_JAR, path / "server.jar");
    std::FILE* props = std::fopen((path / "server.properties").c_str(), "w");
    std::fputs("server-port=0\n", props);
    std::fclose(props);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// Waits for the start-up line on `ready`, sends the flood and "stop", and
// returns the seconds until `drain` has read everything (it returns the lines seen).
template <class Drain>
core::Task<double> timed_flood(platform::LineReader& ready, platform::PipeWriter& input, long lines, Drain drain) {
  // Start-up lines are read and dropped until the ready line, so the clock starts only once the
  // server takes commands; if the output ends first, the flood is still sent.
  while (auto line = co_await ready.next_line()) {
    if (line->find("For help, type") != std::string::npos) break;
  }
  const auto start = Clock::now();
  // The flood and "stop" go out in one write with a 5 s limit; a failed write returns -1, which
  // main reports as a failed run.
  if (!co_await input.write_all("standin flood " + std::to_string(lines) + "\nstop\n", 5s)) co_return -1;
  const long seen = co_await drain();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // A drain that returns -1 has no count of its own, so the missing-lines check is skipped for it.
  if (seen >= 0 && seen < lines) std::fprintf(stderr, "only %ld of %ld lines arrived\n", seen, lines);
  co_return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  core::Runtime runtime(2);

  double reader_seconds = 0;
  {
    Folder folder;
    auto process = platform::Process::spawn(*server::launch::java_command("java", folder.path, 1024));
    if (!process) return std::fprintf(stderr, "%s\n", process.error().message.c_str()), 1;
    reader_seconds = runtime.block_on([&]() -> core::Task<double> {
      auto executor = co_await boost::asio::this_coro::executor;
      platform::LineReader out(executor, process->take_stdout());
      platform::PipeWriter in(executor, process->take_stdin());
      co_return co_await timed_flood(out, in, lines, [&]() -> core::Task<long> {
        long flood = 0;
        while (auto line = co_await out.next_line()) flood += line->find("flood line") != std::string::npos;
        co_return flood;
      });
    }());
    // Waiting reaps the finished process; its exit status is not used.
    [[maybe_unused]] auto ended = process->wait();
  }

  double cat_seconds = 0;
  {
    Folder folder;
    auto java = *server::launch::java_command("java", folder.path, 1024);
    // sed hands the start-up lines to standard error up to the ready line, then cat takes the rest.
    platform::Command command{"/bin/sh",
                              {"-c", "java \"$@\" | { sed -u '/For help, type/q' >&2; cat > /dev/null; }", "sh"},
                              folder.path,
                              {}};
    command.args.insert(command.args.end(), java.args.begin(), java.args.end());
    auto process = platform::Process::spawn(command);
    if (!process) return std::fprintf(stderr, "%s\n", process.error().message.c_str()), 1;
    cat_seconds = runtime.block_on([&]() -> core::Task<double> {
      auto executor = co_await boost::asio::this_coro::executor;
      platform::LineReader err(executor, process->take_stderr());
      platform::PipeWriter in(executor, process->take_stdin());
      co_return co_await timed_flood(err, in, lines, [&]() -> core::Task<long> {
        // This drain is the shell's exit, which comes once cat has read the last line java wrote
        // before stopping.
        co_await process->async_wait();
        co_return -1;
      });
    }());
  }

  // A time of -1 or 0 means a run whose command could not be written, so no rate is computed.
  if (reader_seconds <= 0 || cat_seconds <= 0) return std::fprintf(stderr, "a run failed\n"), 1;
  const double reader_rate = static_cast<double>(lines) / reader_seconds;
  const double cat_rate = static_cast<double>(lines) / cat_seconds;
  std::printf("lines: %ld\n", lines);
  std::printf("line reader: %.0f lines/s (%.3f s)\n", reader_rate, reader_seconds);
  std::printf("cat > /dev/null: %.0f lines/s (%.3f s)\n", cat_rate, cat_seconds);
  // Both rates use the same line count, so the ratio is cat's time over the reader's: 2 s for cat
  // and 4 s for the reader prints 0.50.
  std::printf("ratio reader/cat: %.2f\n", reader_rate / cat_rate);
  return 0;
}
