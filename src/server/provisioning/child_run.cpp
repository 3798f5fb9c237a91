#include "server/provisioning/child_run.hpp"

#include "platform/pipe_io.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace hq::server::download {
namespace {

namespace asio = boost::asio;

core::Task<void> drain(platform::LineReader& reader) {
  // Not `while (co_await ...)`: g++ 12 miscompiles a co_await in a loop
  // condition here (the frame is resumed in an invalid state).
  for (;;) {
    auto line = co_await reader.next_line();
    if (!line) co_return;
  }
}

// Both pipes read to their end, then the exit collected.
core::Task<std::optional<core::Result<platform::ExitStatus>>> finish(platform::Process& process,
                                                                     platform::LineReader& out,
                                                                     platform::LineReader& err) {
  using namespace asio::experimental::awaitable_operators;
  // Awaitables are named before they are combined: g++ 12 destroys a
  // temporary coroutine handed by value into another coroutine twice.
  auto drain_out = drain(out);
  auto drain_err = drain(err);
  co_await (std::move(drain_out) && std::move(drain_err));
  co_return co_await process.async_wait();
}

}  // namespace

core::Task<core::Result<RunOutcome>> run_to_end(platform::Command command, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto spawned = platform::Process::spawn(command);
  if (!spawned) co_return std::move(spawned).error();
  platform::Process process = std::move(spawned).value();
  const auto executor = co_await asio::this_coro::executor;
  { auto input = process.take_stdin(); }  // the child reads nothing
  platform::LineReader out(executor, process.take_stdout());
  platform::LineReader err(executor, process.take_stderr());

  asio::steady_timer timer(executor, limit);
  auto finished = finish(process, out, err);
  auto expired = timer.async_wait(asio::use_awaitable);
  auto outcome = co_await (std::move(finished) || std::move(expired));
  if (outcome.index() == 1) {
    process.kill();
    auto reaped = co_await process.async_wait();
    if (!reaped) co_return std::move(reaped).error();
    co_return RunOutcome{};
  }
  auto& exit = *std::get<0>(outcome);
  if (!exit) co_return std::move(exit).error();
  co_return RunOutcome{*exit};
}

}  // namespace hq::server::download
