/*
 * Tests log filter parsing, reading the filter and color settings from the environment, and event
 * formatting with secret redaction. Filter::parse returns an optional that is empty for an
 * unparsable string, and level_for resolves a target to the level of its most specific matching
 * directive.
 */
#include "core/log.hpp"
#include "core/redact.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace hq::log {
namespace {

// One target and the level the filter must give it.
struct Expect {
  std::string_view target;
  Level level;
};

struct FilterCase {
  const char* directives;  // nullptr: not set
  std::vector<Expect> levels;
};

// Both an unset value and an unparsable one yield the fallback filter, which gives every target
// info.
Filter filter_from(const char* directives) {
  if (directives == nullptr) return Filter::fallback();
  return Filter::parse(directives).value_or(Filter::fallback());
}

// A bare level sets the default, and a target directive covers its children, so web=debug also
// gives kWebState debug. The deepest match wins: routes=trace beats the root's error. A target
// without a level enables trace there and leaves the rest off. Spaces are trimmed and levels
// ignore case. One bad directive rejects the whole string.
TEST(LogFilter, DirectiveTable) {
  const std::vector<FilterCase> cases = {
      {nullptr, {{kRoot, Level::info}, {kWeb, Level::info}}},
      {"", {{kRoot, Level::info}}},
      {"debug", {{kRoot, Level::debug}, {kAi, Level::debug}}},
      {"WARN", {{kRoot, Level::warn}}},
      {"hollowquill::web=debug", {{kWeb, Level::debug}, {kWebRoutes, Level::debug}, {kRoot, Level::off}}},
      {"warn,hollowquill::web=debug",
       {{kRoot, Level::warn}, {kWeb, Level::debug}, {kWebState, Level::debug}, {kAi, Level::warn}}},
      {"info,hollowquill=error,hollowquill::web::routes=trace",
       {{kRoot, Level::error}, {kWeb, Level::error}, {kWebRoutes, Level::trace}}},
      {" error , hollowquill::ai = debug ", {{kRoot, Level::error}, {kAi, Level::debug}}},
      {"hollowquill::ai", {{kAi, Level::trace}, {kRoot, Level::off}}},
      // Anything that does not parse falls back to "info" as a whole.
      {"not a filter!", {{kRoot, Level::info}}},
      // A bare word is a target: it enables that target only.
      {"loud", {{kRoot, Level::off}}},
      {"hollowquill=loud", {{kRoot, Level::info}}},
      {"=debug", {{kRoot, Level::info}}},
      {"debug,hollowquill::web=", {{kRoot, Level::info}}},
      {"off", {{kRoot, Level::off}}},
  };
  for (const auto& c : cases) {
    const Filter filter = filter_from(c.directives);
    for (const auto& expect : c.levels) {
      EXPECT_EQ(filter.level_for(expect.target), expect.level)
          << "directives \"" << (c.directives ? c.directives : "(unset)") << "\" target " << expect.target;
    }
  }
}

// Color is off only when the variable is set and non-empty; "0" turns it off too.
TEST(LogFilter, NoColorOnlyWhenNonEmpty) {
  struct ColorCase {
    const char* value;
    bool color;
  };
  for (const auto& c : {ColorCase{nullptr, true}, ColorCase{"", true}, ColorCase{"1", false}, ColorCase{"0", false}}) {
    if (c.value) {
      ::setenv("NO_COLOR", c.value, 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
    EXPECT_EQ(options_from_environment().color, c.color) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("NO_COLOR");
}

TEST(LogFilter, EnvironmentVariableIsRead) {
  ::setenv("HOLLOWQUILL_LOG", "hollowquill::ai=debug", 1);
  EXPECT_EQ(options_from_environment().filter.level_for(kAi), Level::debug);
  ::setenv("HOLLOWQUILL_LOG", "not a filter!", 1);
  // An unparsable value gives info for kAi, the same as the fallback.
  EXPECT_EQ(options_from_environment().filter.level_for(kAi), Level::info);
  ::unsetenv("HOLLOWQUILL_LOG");
}

// Fields follow the message as space-separated key=value pairs, with numbers printed plainly.
TEST(LogEvent, FieldsFollowTheMessage) {
  EXPECT_EQ(format_event("embedded web server exited", {{"err", "address in use"}, {"port", 8080}}),
            "embedded web server exited err=address in use port=8080");
  EXPECT_EQ(format_event("plain", {}), "plain");
}

// Values of parameters named key or token are redacted in any case, even percent-encoded, along
// with the prefixed key name shown. Each value ends at &, ;, # or the end. Longer names such as
// monkey, keys or tokens are left alone. Redaction covers both messages and field values.
TEST(LogEvent, SecretsNeverReachTheText) {
  const struct {
    std::string text;
    std::string logged;
  } parameters[] = {
      {"/ws/status?token=abc&x=1&key=K", "/ws/status?token=REDACTED&x=1&key=REDACTED"},
      {"/?KEY=K", "/?KEY=REDACTED"},
      {"/?Key=K&tab=2", "/?Key=REDACTED&tab=2"},
      {"/?tab=2;key=K;x=1", "/?tab=2;key=REDACTED;x=1"},
      {"/?TOKEN=t#part", "/?TOKEN=REDACTED#part"},
      {"/?%6Bey=K", "/?%6Bey=REDACTED"},
      {"/?hollowquill_key=K", "/?hollowquill_key=REDACTED"},
      {"key=K", "key=REDACTED"},
      {"a=b; hollowquill_key=K; c=d", "a=b; hollowquill_key=REDACTED; c=d"},
      {"/?monkey=banana&keys=1&tokens=2", "/?monkey=banana&keys=1&tokens=2"},
      {"/api/config", "/api/config"},
  };
  for (const auto& c : parameters) {
    EXPECT_EQ(redact_secrets(c.text), c.logged) << c.text;
    EXPECT_EQ(format_event("request", {{"uri", c.text}}), "request uri=" + c.logged) << c.text;
    EXPECT_EQ(format_event(c.text, {}), c.logged) << c.text;
  }
  // Header and cookie values go whole, whatever they hold.
  for (const char* field : {"cookie", "Cookie", "authorization", "x-hollowquill-key", "set-cookie", "key", "token"}) {
    EXPECT_EQ(format_event("request", {{field, "Bearer abc.def"}}), "request " + std::string(field) + "=REDACTED")
        << field;
  }
  // An ordinary field such as host passes through unchanged.
  EXPECT_EQ(format_event("request", {{"host", "127.0.0.1:8080"}}), "request host=127.0.0.1:8080");
}

}  // namespace
}  // namespace hq::log
