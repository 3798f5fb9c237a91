/*
 * Sets up process-wide logging on spdlog: it parses the HOLLOWQUILL_LOG filter, keeps one Logger
 * per target in a mutex-guarded registry, and formats events with secrets redacted. Loggers handed
 * out by get before install have no sink and write nothing. install attaches a single stdout
 * colour sink to those loggers and re-applies the filter, and loggers made later are built with
 * that sink. Each event's text comes from format_event and is passed to spdlog as one "{}"
 * argument, so braces in a message are not read as format fields.
 */
#include "core/log.hpp"

#include "core/redact.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace hq::log {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Matching ignores case, and "warning" is accepted as another spelling of warn.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn" || lower == "warning") return Level::warn;
  if (lower == "error") return Level::error;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

// Allows only letters, digits and _ : - . so "hollowquill::web" passes while "a b" or "x/y" is
// rejected.
bool valid_target(std::string_view target) {
  return !target.empty() && std::all_of(target.begin(), target.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// Level::off, and any value outside the enumerators, map to spdlog's off.
spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: break;
  }
  return spdlog::level::off;
}

struct Registry {
  std::mutex mutex;
  bool installed = false;
  Options options;
  std::shared_ptr<spdlog::sinks::ansicolor_stdout_sink_mt> sink;
  std::unordered_map<std::string, std::unique_ptr<Logger>> loggers;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> inner;

  // Before install there is no sink, so the logger has no outputs; flush_on(trace) flushes after
  // every message it writes.
  std::shared_ptr<spdlog::logger> make(const std::string& target) {
    auto logger = sink ? std::make_shared<spdlog::logger>(target, sink)
                       : std::make_shared<spdlog::logger>(target);
    logger->set_level(to_spdlog(options.filter.level_for(target)));
    logger->flush_on(spdlog::level::trace);
    return logger;
  }
};

// A function-local static is built once, on first use, even when several threads call this at the
// same time.
Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  bool any = false;
  std::size_t start = 0;
  // The <= lets an empty string or a trailing comma produce a final empty item, and empty items
  // are skipped.
  while (start <= directives.size()) {
    const std::size_t comma = directives.find(',', start);
    const std::string_view item =
        trim(directives.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!item.empty()) {
      const std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(item)) {
          // In "warn,hollowquill::ai=trace" the default becomes warn; a later bare level replaces
          // an earlier one.
          filter.default_level_ = *level;
        } else if (valid_target(item)) {
          filter.targets_[std::string(item)] = Level::trace;  // a bare target enables all of it
        } else {
          return std::nullopt;
        }
      } else {
        const std::string_view target = trim(item.substr(0, eq));
        const auto level = parse_level(trim(item.substr(eq + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        filter.targets_[std::string(target)] = *level;
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Input made only of commas and spaces, or empty input, gives no filter.
  if (!any) return std::nullopt;
  return filter;
}

Filter Filter::fallback() {
  Filter filter;
  filter.default_level_ = Level::info;
  return filter;
}

// Prefixes are compared as plain text, so "hollowquill::web=debug" also covers
// "hollowquill::web::routes"; when several prefixes match, the longest one's level is used.
Level Filter::level_for(std::string_view target) const {
  std::size_t best = 0;
  Level level = default_level_;
  for (const auto& [prefix, prefix_level] : targets_) {
    if (target.substr(0, prefix.size()) == prefix && prefix.size() >= best) {
      best = prefix.size();
      level = prefix_level;
    }
  }
  return level;
}

Options options_from_environment() {
  Options options;
  if (const char* directives = std::getenv("HOLLOWQUILL_LOG")) {
    // A value that does not parse is ignored, and the default Filter::fallback (info) stays.
    if (auto filter = Filter::parse(directives)) options.filter = std::move(*filter);
  }
  const char* no_color = std::getenv("NO_COLOR");
  // NO_COLOR set to any non-empty value turns colour off; if it is set but empty, colour stays on.
  options.color = no_color == nullptr || *no_color == '\0';
  return options;
}

bool install(const Options& options) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  // A second install changes nothing, so the first options stay in force.
  if (reg.installed) return false;
  reg.installed = true;
  reg.options = options;
  reg.sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(
      options.color ? spdlog::color_mode::always : spdlog::color_mode::never);
  // Time stamp (UTC), level, target, then the message and its fields.
  reg.sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v", spdlog::pattern_time_type::utc));
  // Loggers handed out before installation start writing now.
  for (auto& [target, inner] : reg.inner) {
    inner->sinks().push_back(reg.sink);
    inner->set_level(to_spdlog(options.filter.level_for(target)));
  }
  return true;
}

const Logger& get(std::string_view target) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.loggers.find(std::string(target));
  // References handed out stay valid because each Logger sits behind a unique_ptr and entries are
  // never erased, so rehashing moves only the pointers.
  if (it != reg.loggers.end()) return *it->second;
  const std::string name(target);
  auto inner = reg.make(name);
  reg.inner.emplace(name, inner);
  auto [slot, _] = reg.loggers.emplace(name, std::make_unique<Logger>(inner));
  return *slot->second;
}

// off is checked separately because spdlog's off is its highest level and would pass should_log.
bool Logger::enabled(Level level) const { return level != Level::off && inner_->should_log(to_spdlog(level)); }

void Logger::event(Level level, std::string_view message, std::initializer_list<Field> fields) const {
  // The check comes first so that disabled events skip redaction and string building.
  if (!enabled(level)) return;
  inner_->log(to_spdlog(level), "{}", format_event(message, fields));
}

namespace {

// Fields that carry a secret whole: a secret's own name, or a header that
// holds one.
bool is_secret_field(std::string_view name) {
  // Only the field name is lowered before comparing, so every listed name must stay in lower case;
  // "Authorization" then matches "authorization".
  for (std::string_view secret : {"key", "token", "cookie", "set-cookie", "authorization", "apikey",
                                  "x-hollowquill-key", "hollowquill_key", "access_token"}) {
    if (name.size() == secret.size() &&
        std::equal(name.begin(), name.end(), secret.begin(), [](char x, char y) {
          return std::tolower(static_cast<unsigned char>(x)) == y;
        })) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string format_event(std::string_view message, std::initializer_list<Field> fields) {
  // Secrets never reach the text, at any level.
  std::string text = redact_secrets(message);
  for (const auto& field : fields) {
    text += ' ';
    text += field.name;
    text += '=';
    // A secret field's whole value is replaced; any other value still goes through redact_secrets,
    // which masks key=value parameters inside it.
    text += is_secret_field(field.name) ? std::string(kRedactedValue) : redact_secrets(field.value);
  }
  return text;
}

}  // namespace hq::log
