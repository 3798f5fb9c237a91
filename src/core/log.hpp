#pragma once
// Structured logging: one logger per target ("hollowquill", "hollowquill::web",
// ...), a message and named fields, filtered by the directives held in the
// HOLLOWQUILL_LOG environment variable.

#include <fmt/format.h>
#include <spdlog/common.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace hq::log {

// The targets of the program's modules.
inline constexpr std::string_view kRoot = "hollowquill";
inline constexpr std::string_view kWeb = "hollowquill::web";
inline constexpr std::string_view kWebRoutes = "hollowquill::web::routes";
inline constexpr std::string_view kWebState = "hollowquill::web::state";
inline constexpr std::string_view kServerManager = "hollowquill::server::manager";
inline constexpr std::string_view kResourceLimits = "hollowquill::server::resource_limits";
inline constexpr std::string_view kDiscordWebhook = "hollowquill::discord::webhook";
inline constexpr std::string_view kSupabaseDiscovery = "hollowquill::supabase::discovery";
inline constexpr std::string_view kAi = "hollowquill::ai";

enum class Level { trace, debug, info, warn, error, off };

// A parsed filter: a default level plus per-target-prefix levels. The most
// specific (longest) matching prefix wins.
class Filter {
 public:
  // Parses a comma-separated directive list ("info", "hollowquill::web=debug",
  // "warn,hollowquill::ai=trace"). Returns nothing when any directive is
  // malformed.
  static std::optional<Filter> parse(std::string_view directives);
  // The filter used when the variable is absent or does not parse.
  static Filter fallback();

  Level level_for(std::string_view target) const;

 private:
  Level default_level_ = Level::off;
  std::map<std::string, Level, std::less<>> targets_;
};

struct Options {
  Filter filter = Filter::fallback();
  bool color = true;
};

// Reads HOLLOWQUILL_LOG and NO_COLOR.
Options options_from_environment();

// Installs the process-wide output and filter. Returns false when logging was
// installed already.
bool install(const Options& options);

// A named field of a log event.
struct Field {
  std::string_view name;
  std::string value;

  template <class T>
  Field(std::string_view field_name, const T& field_value)
      : name(field_name), value(fmt::format("{}", field_value)) {}
};

class Logger {
 public:
  explicit Logger(std::shared_ptr<spdlog::logger> inner) : inner_(std::move(inner)) {}

  bool enabled(Level level) const;
  void event(Level level, std::string_view message, std::initializer_list<Field> fields) const;

  void trace(std::string_view m, std::initializer_list<Field> f = {}) const { event(Level::trace, m, f); }
  void debug(std::string_view m, std::initializer_list<Field> f = {}) const { event(Level::debug, m, f); }
  void info(std::string_view m, std::initializer_list<Field> f = {}) const { event(Level::info, m, f); }
  void warn(std::string_view m, std::initializer_list<Field> f = {}) const { event(Level::warn, m, f); }
  void error(std::string_view m, std::initializer_list<Field> f = {}) const { event(Level::error, m, f); }

 private:
  std::shared_ptr<spdlog::logger> inner_;
};

// The logger of a target; made on first use and kept for the process.
const Logger& get(std::string_view target);

// Formats an event's text: the message followed by " name=value" per field.
std::string format_event(std::string_view message, std::initializer_list<Field> fields);

}  // namespace hq::log
