#pragma once
// Recording stand-ins of the LAN socket layer and the firewall, and fake
// firewall programs that write down how they were called.

#include "platform/firewall.hpp"
#include "server/lan_broadcast/lan_broadcast.hpp"
#include "support/temp_dir.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace hq::test {

struct SentDatagram {
  std::string address;
  std::uint16_t port = 0;
  bool broadcast = false;
  std::string bytes;
};

class RecordingSender final : public server::lan_broadcast::DatagramSender {
 public:
  core::Status send(const platform::DatagramTarget& target, std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    if (target.broadcast && refuse_broadcast) return core::Error("could not enable broadcasting");
    sent_.push_back(SentDatagram{std::string(target.ipv4), target.port, target.broadcast, std::string(bytes)});
    return core::success();
  }
  std::vector<SentDatagram> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return sent_.size();
  }
  bool refuse_broadcast = false;

 private:
  std::mutex mutex_;
  std::vector<SentDatagram> sent_;
};

// Writes down every change as "add|remove <name> <protocol> <port>".
class RecordingFirewall final : public platform::Firewall {
 public:
  core::Task<core::Status> add_rule(platform::FirewallRule rule) override {
    record("add", rule);
    co_return core::success();
  }
  core::Task<core::Status> remove_rule(platform::FirewallRule rule) override {
    record("remove", rule);
    co_return core::success();
  }
  std::vector<std::string> changes() {
    std::lock_guard lock(mutex_);
    return changes_;
  }

 private:
  void record(const char* what, const platform::FirewallRule& rule) {
    std::lock_guard lock(mutex_);
    changes_.push_back(std::string(what) + " " + rule.name + " " + rule.protocol + " " + std::to_string(rule.port));
  }
  std::mutex mutex_;
  std::vector<std::string> changes_;
};

// A shell script at `dir/name` that appends its arguments (one a line, then
// "--") to `dir/name.log` and then runs `body`.
inline std::filesystem::path fake_program(const TempDir& dir, const std::string& name, const std::string& body) {
  const auto path = dir.path() / name;
  std::ofstream(path) << "#!/bin/sh\n"
                      << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << path.string() << ".log'; done\n"
                      << "echo -- >> '" << path.string() << ".log'\n"
                      << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// The recorded calls of a fake program, each its argument list.
inline std::vector<std::vector<std::string>> calls_of(const std::filesystem::path& program) {
  std::vector<std::vector<std::string>> calls;
  std::ifstream in(program.string() + ".log");
  std::vector<std::string> current;
  for (std::string line; std::getline(in, line);) {
    if (line == "--") {
      calls.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return calls;
}

}  // namespace hq::test
