// A server process's console input over a plain pipe: what is written after
// a stop line, and what a command is told when the process has gone.

#include "server/processes/console_input.hpp"
#include "support/task_wait.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace hq::server {
namespace {

using namespace std::chrono_literals;

// A pipe whose read end the test holds, and the input over its write end.
class Piped {
 public:
  explicit Piped(core::Runtime& runtime, std::shared_ptr<const std::atomic<bool>> stop_requested = nullptr,
                 CommandWords words = CommandWords::as_written) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    reader_ = ends[0];
    auto writer = std::make_shared<platform::PipeWriter>(runtime.executor(), platform::UniqueFd(ends[1]));
    input = std::make_shared<ConsoleInput>(std::move(writer), 5s, std::move(stop_requested), words);
  }
  ~Piped() { close_reader(); }

  // Everything written so far (the reader is left empty).
  std::string drained() {
    std::string bytes;
    ::fcntl(reader_, F_SETFL, O_NONBLOCK);
    char buffer[65536];
    for (ssize_t got; (got = ::read(reader_, buffer, sizeof buffer)) > 0;) {
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
  }
  void close_reader() {
    if (reader_ >= 0) ::close(reader_);
    reader_ = -1;
  }

  std::shared_ptr<ConsoleInput> input;

 private:
  int reader_ = -1;
};

core::Status written(core::Runtime& runtime, ConsoleInput& input, std::string command,
                     ConsoleInput::Turn turn = ConsoleInput::Turn::in_order) {
  return test::run_task(runtime.executor(), input.write_line(std::move(command), turn), 10s).status;
}

std::string sentence(const core::Status& status) { return status ? std::string("sent") : status.error().message; }

TEST(ConsoleInput, NothingIsWrittenAfterAStopLine) {
  core::Runtime runtime(2);
  // The program's own stop, and one the owner typed in any of its forms.
  for (const std::string stop : {"stop", "/stop", "stop now"}) {
    SCOPED_TRACE(stop);
    Piped pipe(runtime);
    EXPECT_EQ(sentence(written(runtime, *pipe.input, "ban Mallory")), "sent");
    EXPECT_FALSE(pipe.input->stop_written());
    EXPECT_EQ(sentence(written(runtime, *pipe.input, stop)), "sent");
    EXPECT_TRUE(pipe.input->stop_written());
    EXPECT_EQ(sentence(written(runtime, *pipe.input, "deop Steve")), "server is stopping");
    EXPECT_EQ(sentence(written(runtime, *pipe.input, "whitelist add Alex")), "server is stopping");
    // The stop's own line is never refused.
    EXPECT_EQ(sentence(written(runtime, *pipe.input, "stop", ConsoleInput::Turn::first)), "sent");
    EXPECT_EQ(pipe.drained(), "ban Mallory\n" + stop + "\nstop\n");
  }
  // Words that only begin like it are no stop.
  Piped pipe(runtime);
  for (const std::string other : {"stopwatch", "say stop", " stop"}) {
    EXPECT_EQ(sentence(written(runtime, *pipe.input, other)), "sent") << other;
  }
  EXPECT_FALSE(pipe.input->stop_written());
}

// Paper looks a command up by its first word in any case, knows the vanilla
// ones as "minecraft:NAME" too, and stops on "restart": a phone's "Stop" ends
// the game there, while vanilla, Fabric and Forge answer it as unknown.
TEST(ConsoleInput, WhatStopsTheGameIsReadAsItsLoaderReadsIt) {
  core::Runtime runtime(2);
  struct Case {
    Loader loader;
    std::string line;
    bool stops;
  };
  const Case cases[] = {
      {Loader::paper, "Stop", true},           {Loader::paper, "STOP", true},
      {Loader::paper, "/minecraft:stop", true}, {Loader::paper, "restart", true},
      {Loader::paper, "spigot:restart", true},  {Loader::paper, "stopwatch", false},
      {Loader::paper, "say Stop", false},       {Loader::vanilla, "Stop", false},
      {Loader::vanilla, "minecraft:stop", false}, {Loader::fabric, "restart", false},
      {Loader::forge, "STOP", false},
  };
  for (const auto& [loader, line, stops] : cases) {
    SCOPED_TRACE(line);
    Piped pipe(runtime, nullptr, command_words(loader));
    EXPECT_EQ(sentence(written(runtime, *pipe.input, line)), "sent");
    EXPECT_EQ(pipe.input->stop_written(), stops);
    EXPECT_EQ(sentence(written(runtime, *pipe.input, "ban Mallory")), stops ? "server is stopping" : "sent");
  }
}

// A command waiting for its turn while the stop goes ahead of it is refused
// when its turn comes, not written behind the stop.
TEST(ConsoleInput, ACommandWaitingBehindTheStopIsRefusedWhenItsTurnComes) {
  core::Runtime runtime(2);
  Piped pipe(runtime);
  // Larger than the pipe: written while the process reads nothing, it holds
  // the write until the reader takes it.
  const std::string long_line = "say " + std::string(256 * 1024, 'x');
  auto first = boost::asio::co_spawn(runtime.executor(), pipe.input->write_line(long_line), boost::asio::use_future);
  std::this_thread::sleep_for(100ms);
  auto waiting = boost::asio::co_spawn(runtime.executor(), pipe.input->write_line("ban Mallory"),
                                       boost::asio::use_future);
  std::this_thread::sleep_for(100ms);
  auto stop = boost::asio::co_spawn(runtime.executor(), pipe.input->write_line("stop", ConsoleInput::Turn::first),
                                    boost::asio::use_future);
  std::this_thread::sleep_for(100ms);
  std::string read;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (waiting.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    read += pipe.drained();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(sentence(waiting.get().status), "server is stopping");
  EXPECT_EQ(sentence(first.get().status), "sent");
  EXPECT_EQ(sentence(stop.get().status), "sent");
  read += pipe.drained();
  EXPECT_EQ(read, long_line + "\nstop\n");
}

// A process gone without reading its input: a command is told whether a stop
// was asked for; the stop's own line keeps the system's words.
TEST(ConsoleInput, ACommandThatFindsTheProcessGoneSaysWhy) {
  std::signal(SIGPIPE, SIG_IGN);  // as the program does: a closed pipe is an error, not a death
  core::Runtime runtime(2);
  auto stop_requested = std::make_shared<std::atomic<bool>>(false);
  Piped pipe(runtime, stop_requested);
  pipe.close_reader();
  EXPECT_EQ(sentence(written(runtime, *pipe.input, "ban Mallory")), "server is not running");  // a crash
  EXPECT_EQ(sentence(written(runtime, *pipe.input, "stop", ConsoleInput::Turn::first)), "Broken pipe");
  EXPECT_FALSE(pipe.input->stop_written()) << "a line that could not be written marks nothing";
  stop_requested->store(true);
  EXPECT_EQ(sentence(written(runtime, *pipe.input, "ban Mallory")), "server is stopping");
  pipe.input->close();
  EXPECT_EQ(sentence(written(runtime, *pipe.input, "ban Mallory")), "server is not running");
}

}  // namespace
}  // namespace hq::server
