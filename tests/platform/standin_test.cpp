// The stand-in servers started with the real launch command lines, read and
// driven through the process layer.

#include "platform/pipe_io.hpp"
#include "platform/process.hpp"
#include "server/limits/launch_command.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace hq::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TempDir;

// A server folder holding a copy of a stand-in program.
void install(const TempDir& dir, const char* program, const char* name) {
  // Copies the program into the folder under the name given.
  std::filesystem::copy_file(program, dir.path() / name);
  // With server-port set to 0, the Bedrock test reads the port actually used back from the console
  // instead of assuming one.
  dir.write("server.properties", "server-port=0\n");
}

// Keeps the child together with its console streams; the child runs while the Process lives, since
// destroying a handle kills it.
struct Console {
  Process process;
  LineReader out;
  PipeWriter in;

  // Reads and drops lines until one contains the text, then returns that line; if the output ends
  // first it throws, ending the coroutine with that message.
  core::Task<std::string> line_containing(const std::string& text) {
    while (auto line = co_await out.next_line()) {
      if (line->find(text) != std::string::npos) co_return *line;
    }
    throw std::runtime_error("the output ended before: " + text);
  }
  // Adds the newline the console expects and allows 5 s for the write, throwing the writer's error
  // on failure.
  core::Task<void> send(std::string command) {
    auto sent = co_await in.write_all(command + "\n", 5s);
    if (!sent) throw std::runtime_error(sent.error().message);
  }
};

// Both pipes are taken out of the process before it is moved into the Console, so the reader and
// writer own them and the Console owns the child.
Console open_console(Process process, core::Executor executor) {
  auto out = process.take_stdout();
  auto in = process.take_stdin();
  return Console{std::move(process), LineReader(executor, std::move(out)), PipeWriter(executor, std::move(in))};
}

TEST(JavaStandin, FloodOfLinesArrivesInOrderAndStopSavesAndExits) {
  TempDir dir;
  install(dir, HQ_STANDIN_JAR, "server.jar");
  // The result is checked here before use, while the crash test below dereferences it directly.
  auto command = server::launch::java_command("java", dir.path(), 512);
  ASSERT_TRUE(command.ok());
  auto process = Process::spawn(*command);
  ASSERT_TRUE(process.ok()) << process.error().message;

  core::Runtime runtime(2);
  constexpr int kLines = 100'000;
  const auto outcome = runtime.block_on([&]() -> core::Task<std::string> {
    auto console = open_console(std::move(process).value(), co_await asio::this_coro::executor);
    co_await console.line_containing("For help, type \"help\"");
    co_await console.send("standin flood " + std::to_string(kLines));
    // Each flood line must match this whole format, with its running number captured at the end.
    const std::regex flood(R"(^\[\d\d:\d\d:\d\d\] \[Server thread/INFO\]: flood line (\d+) of 100000$)");
    for (int expected = 1; expected <= kLines; ++expected) {
      auto line = co_await console.out.next_line();
      std::smatch match;
      if (!line || !std::regex_match(*line, match, flood) || std::stoi(match[1]) != expected) {
        co_return "line " + std::to_string(expected) + " was " + line.value_or("<end>");
      }
    }
    co_await console.send("save-all");
    co_await console.line_containing("Saved the game");
    co_await console.send("stop");
    co_await console.line_containing("All dimensions are saved");
    // After the save and stop messages, the exit status must report success for the stop to count
    // as clean.
    auto status = co_await console.process.async_wait();
    if (!status || !status->success()) co_return "stop did not end the server cleanly";
    co_return "";
  }());
  EXPECT_EQ(outcome, "");
  std::ifstream log(dir.path() / "logs" / "latest.log");
  std::string first;
  std::getline(log, first);
  // The first line of logs/latest.log must carry the environment line.
  EXPECT_NE(first.find("Environment: Environment["), std::string::npos);
}

TEST(JavaStandin, CrashWritesAReportAndEndsWithTheGivenCode) {
  TempDir dir;
  install(dir, HQ_STANDIN_JAR, "server.jar");
  auto process = Process::spawn(*server::launch::java_command("java", dir.path(), 1024));
  ASSERT_TRUE(process.ok()) << process.error().message;
  core::Runtime runtime(2);
  const auto code = runtime.block_on([&]() -> core::Task<std::optional<int>> {
    auto console = open_console(std::move(process).value(), co_await asio::this_coro::executor);
    co_await console.line_containing("Done (");
    co_await console.send("standin crash 3");
    // Waits for the report message before collecting the exit, so the report exists by the time
    // the folder is examined.
    co_await console.line_containing("This crash report has been saved to: ");
    auto status = co_await console.process.async_wait();
    co_return status ? status->code : std::nullopt;
  }());
  EXPECT_EQ(code, 3);
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "crash-reports"));
  // Takes the first entry the folder lists as the report.
  const auto report = std::filesystem::directory_iterator(dir.path() / "crash-reports")->path();
  std::ifstream text(report);
  std::string head;
  std::getline(text, head);
  EXPECT_EQ(head, "---- Minecraft Crash Report ----");
}

TEST(BedrockStandin, AnswersTheUnconnectedPingAndStops) {
  TempDir dir;
  install(dir, HQ_STANDIN_BEDROCK, "bedrock_server");
  auto process = Process::spawn(server::launch::bedrock_command(dir.path()));
  ASSERT_TRUE(process.ok()) << process.error().message;
  core::Runtime runtime(2);
  const auto outcome = runtime.block_on([&]() -> core::Task<std::string> {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    auto console = open_console(std::move(process).value(), executor);
    const auto port_line = co_await console.line_containing("IPv4 supported, port: ");
    // Parses the digits after "port: ": 6 is the length of that prefix, and stoi stops at the
    // first non-digit.
    const auto port = static_cast<unsigned short>(std::stoi(port_line.substr(port_line.find("port: ") + 6)));
    co_await console.line_containing("Server started.");

    // Bound to any free local IPv4 port.
    asio::ip::udp::socket socket(executor, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    // The 33-byte array lists 25 bytes; the rest stay zero.
    std::array<unsigned char, 33> ping{0x01, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE,
                                       0xFE, 0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};
    co_await socket.async_send_to(asio::buffer(ping),
                                  asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
    std::array<unsigned char, 512> pong{};
    asio::steady_timer timer(executor, 2s);
    // Races the receive against a 2 s timer; index 0 means the datagram came first, and it then
    // holds the byte count received.
    auto got = co_await (socket.async_receive(asio::buffer(pong), asio::use_awaitable) ||
                         timer.async_wait(asio::use_awaitable));
    if (got.index() != 0) co_return "no pong";
    const auto size = std::get<0>(got);
    // The reply's text starts 35 bytes in; besides its prefix, byte 0 and byte 8 are checked.
    const std::string text(reinterpret_cast<const char*>(pong.data()) + 35, size - 35);
    if (pong[0] != 0x1C || pong[8] != 1 || text.rfind("MCPE;Dedicated Server;", 0) != 0) co_return "bad pong: " + text;

    co_await console.send("stop");
    co_await console.line_containing("Quit correctly");
    auto status = co_await console.process.async_wait();
    if (!status || !status->success()) co_return "stop did not end the server cleanly";
    co_return "";
  }());
  EXPECT_EQ(outcome, "");
}

}  // namespace
}  // namespace hq::platform
