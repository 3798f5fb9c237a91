/*
 * Runs the steps that follow an unexpected server exit and builds the crash event text.
 * handle_crash logs a warning and asks for the emergency backup. Only when diagnostics are enabled
 * for the server does it read the excerpt on the blocking pool, derive the heuristic cause and let
 * the explain service replace it. The report then goes to publish and, when there is a webhook, to
 * notify_crash. The try_ helpers turn an absent service or a thrown std::exception into nullopt,
 * so a failing service only leaves its field empty.
 */
#include "server/crash/crash_handling.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "core/codec/write.hpp"
#include "core/log.hpp"

namespace hq::server::crash {
namespace {

// Renders an optional exit code for the warning log, as "Some(3)" or "None".
std::string debug_form(std::optional<std::int32_t> code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

// Any failure of a service leaves its part out of the handling.
core::Task<std::optional<std::string>> try_emergency_backup(const CrashServices& services) {
  if (!services.emergency_backup) co_return std::nullopt;
  try {
    co_return co_await services.emergency_backup();
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

core::Task<std::optional<std::string>> try_explain(const CrashServices& services, const std::string& excerpt,
                                                   const std::string& cause) {
  if (!services.model_downloaded || !services.explain) co_return std::nullopt;
  try {
    // The model check comes first: with no model downloaded, explain is never called and the
    // heuristic cause stands.
    if (!co_await services.model_downloaded()) co_return std::nullopt;
    // explain takes its strings by value, so the excerpt and cause are copied into locals and
    // moved, and the caller's report keeps its own.
    std::string text = excerpt;
    std::string heuristic = cause;
    co_return co_await services.explain(std::move(text), std::move(heuristic));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace

std::string crash_event(const ServerId& id, std::string_view server_name, std::optional<std::int32_t> exit_code,
                        const CrashReport& report) {
  codec::SortedObject event;
  event.set("type", "crash")
      .set("server_id", id.to_string())
      .set("server_name", server_name)
      .set("exit_code", exit_code)
      .set("probable_cause", report.probable_cause)
      .set("ai_generated", report.ai_generated)
      .set("log_excerpt", report.log_excerpt)
      .set("emergency_backup", report.emergency_backup);
  return codec::write_compact(event);
}

core::Task<CrashReport> handle_crash(const ServerInstance& server, ExitInfo exit, const CrashServices& services) {
  const auto& config = server.config;
  log::get(log::kServerManager)
      .warn("server process exited unexpectedly — treating as a crash",
            {{"server", config.name}, {"exit_code", debug_form(exit.exit_code)}});

  CrashReport report;
  report.emergency_backup = co_await try_emergency_backup(services);

  if (config.crash_diagnostics_enabled) {
    std::optional<std::chrono::system_clock::time_point> run_started;
    if (server.last_started_at) {
      // The start time is cast to the system clock's duration so that read_excerpt can compare
      // crash-report file times with it; with no start time, no report is left out as older than
      // the run.
      run_started = std::chrono::time_point_cast<std::chrono::system_clock::duration>(server.last_started_at->time());
    }
    report.log_excerpt = co_await read_excerpt(server.dir, run_started);
    report.probable_cause = probable_cause(report.log_excerpt, exit);
    if (auto answer = co_await try_explain(services, report.log_excerpt, report.probable_cause)) {
      report.probable_cause = std::move(*answer);
      report.ai_generated = true;
    }
  } else {
    // With diagnostics off, the excerpt stays empty and this sentence is the cause that the event
    // and the notice carry.
    report.probable_cause = std::string(kDiagnosticsOff);
  }

  // publish and notify_crash are each optional. The notice gets the cause after any explanation,
  // so a model answer reaches it too.
  if (services.publish) services.publish(crash_event(server.id, config.name, exit.exit_code, report));
  if (config.discord_webhook_url && services.notify_crash)
    services.notify_crash(*config.discord_webhook_url, config.name, report.probable_cause,
                          report.emergency_backup.has_value());
  co_return report;
}

}  // namespace hq::server::crash
