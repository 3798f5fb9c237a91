#pragma once
// Handling a server process that ended without a stop being asked for:
// emergency backup, excerpt and probable cause, the optional on-device
// explanation, the "crash" event and the Discord crash notice.
//
// The manager's exit watcher wires the services and awaits:
//
//   crash::CrashServices services{...};
//   co_await crash::handle_crash(snapshot, exit, services);

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.hpp"
#include "server/crash/crash_diagnosis.hpp"
#include "server/model/server_instance.hpp"

namespace hq::server::crash {

inline constexpr std::string_view kDiagnosticsOff = "Automatic crash diagnostics are turned off for this server.";

// What the crash handling needs from the rest of the system.
struct CrashServices {
  // Writes the emergency archive of the server folder; gives its file name,
  // or nothing when none was written (nothing changed, or it failed).
  std::function<core::Task<std::optional<std::string>>()> emergency_backup;
  // True when the on-device model is there (ai::model_downloaded).
  std::function<core::Task<bool>()> model_downloaded;
  // The model's explanation of the excerpt and heuristic cause, or nothing
  // (the manager's crash explainer, which runs the inference off the io
  // threads).
  std::function<core::Task<std::optional<std::string>>(std::string excerpt, std::string cause)> explain;
  // Sends one event text on the events channel.
  std::function<void(std::string event)> publish;
  // Starts the Discord crash notice (discord::crash_notice; `backup_saved` picks its backup sentence) and
  // returns at once.
  std::function<void(const std::string& webhook_url, const std::string& server_name, const std::string& cause,
                     bool backup_saved)>
      notify_crash;
};

// What one crash handling found.
struct CrashReport {
  std::optional<std::string> emergency_backup;
  std::string log_excerpt;
  std::string probable_cause;
  bool ai_generated = false;
};

// The "crash" event as compact JSON, keys in alphabetical order; a missing
// exit code (a process ended by a signal) and a missing archive are null.
std::string crash_event(const ServerId& id, std::string_view server_name, std::optional<std::int32_t> exit_code,
                        const CrashReport& report);

// The whole crash handling, in order: warning log, emergency backup (whatever
// backup_enabled says), excerpt, cause and explanation (only with
// crash_diagnostics_enabled), event, Discord notice (with a webhook). Never
// fails; a failing service only leaves its part out. `server` and `services`
// must outlive the await.
core::Task<CrashReport> handle_crash(const ServerInstance& server, ExitInfo exit, const CrashServices& services);

}  // namespace hq::server::crash
