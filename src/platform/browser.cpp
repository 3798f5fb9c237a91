/*
 * Checks that an address has one of four schemes and no control characters, then starts an opener
 * program on it with posix_spawnp and reaps that child on a detached thread. The opener is the
 * program named by HOLLOWQUILL_URL_OPENER when that is set and non-empty, else xdg-open, looked up
 * on PATH.
 */
#include "platform/browser.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace hq::platform {

namespace {

bool starts_with_scheme(std::string_view address, std::string_view scheme) {
  if (address.size() <= scheme.size() || address[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = address[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != scheme[i]) return false;
  }
  return true;
}

std::string opener_program() {
  const char* value = std::getenv("HOLLOWQUILL_URL_OPENER");
  return value != nullptr && *value != '\0' ? value : "xdg-open";
}

}  // namespace

bool openable_address(std::string_view address) {
  for (const char c : address) {
    // Any byte below 0x20, or DEL, refuses the whole address, so no newline, tab or other control
    // character reaches the opener.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return starts_with_scheme(address, "http") || starts_with_scheme(address, "https") ||
         starts_with_scheme(address, "mailto") || starts_with_scheme(address, "tel");
}

core::Status open_in_browser(std::string_view address) {
  if (!openable_address(address)) return core::Error("could not open the address: only web, mail and telephone addresses open");
  const std::string program = opener_program();
  std::string argument(address);
  std::vector<char*> argv{const_cast<char*>(program.c_str()), argument.data(), nullptr};

  // The opener starts with default signal handling and nothing blocked,
  // whatever this program has set up for itself.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  // Process group 0 puts the opener in a group of its own, apart from this program's.
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) return core::Error("could not open the address: " + std::string(std::strerror(failed)));
  // The opener hands the address on and ends; reap it without waiting here.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return core::success();
}

}  // namespace hq::platform
