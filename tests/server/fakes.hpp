#pragma once
// Recording stand-ins for the services the manager calls.

#include "server/files/upload_source.hpp"
#include "server/manager/app_state.hpp"
#include "server/manager/manager.hpp"
#include "server/manager/services.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hq::server::testing {

// Answers no required Java version (the configured one is kept), installs
// nothing and launches `java` (from PATH unless changed).
class FakeProvisioning final : public Provisioning {
 public:
  core::Task<core::Result<std::uint32_t>> required_java_major(std::string /*version*/,
                                                              std::stop_token /*stop*/) override {
    co_return core::Error("manifest unavailable");
  }
  core::Task<core::Status> ensure_java_runtime(std::uint32_t /*major*/) override {
    ++runtime_checks;
    co_return core::success();
  }
  std::filesystem::path resolve_java_binary(std::uint32_t /*major*/) override { return java; }

  std::filesystem::path java = "java";
  std::atomic<int> runtime_checks{0};  // one per start that reached the Java preparation
};

// Holds each start in its Java preparation, while the server's status is
// "starting", until it is let go; otherwise as FakeProvisioning.
class HeldStarts final : public Provisioning {
 public:
  core::Task<core::Result<std::uint32_t>> required_java_major(std::string /*version*/,
                                                              std::stop_token /*stop*/) override {
    co_return core::Error("manifest unavailable");
  }
  core::Task<core::Status> ensure_java_runtime(std::uint32_t /*major*/) override {
    auto wait = [this] {
      std::unique_lock lock(mutex_);
      held_ = holding_;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(60), [this] { return !holding_; });
      held_ = false;
    };
    co_await core::spawn_blocking(wait);
    co_return core::success();
  }
  std::filesystem::path resolve_java_binary(std::uint32_t /*major*/) override { return "java"; }

  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return held_; });
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool held_ = false;
};

class RecordingNotices final : public Notices {
 public:
  void notify_online(std::string /*webhook*/, std::string name, std::string host, std::uint16_t /*port*/) override {
    std::lock_guard lock(mutex_);
    online.push_back(name + "@" + host);
  }
  void notify_offline(std::string /*webhook*/, std::string name) override {
    std::lock_guard lock(mutex_);
    offline.push_back(name);
  }
  std::size_t offline_count() {
    std::lock_guard lock(mutex_);
    return offline.size();
  }

  std::vector<std::string> online;
  std::vector<std::string> offline;

 private:
  std::mutex mutex_;
};

class RecordingCrashHandler final : public CrashHandler {
 public:
  core::Task<void> handle_crash(ServerManager& /*manager*/, ServerInstance snapshot, std::optional<int> exit_code,
                                std::optional<int> /*signal*/) override {
    last_status = snapshot.status;
    last_exit_code = exit_code;
    ++crashes;
    co_return;
  }
  std::atomic<int> crashes{0};
  std::atomic<ServerStatus> last_status{ServerStatus::errored};
  std::optional<int> last_exit_code;
};

// The application state's options for tests that run stand-in servers: fake
// provisioning, recording notices and crash handler, the system clock, and
// quick looks for a process's end and a stop's completion.
inline AppStateOptions standin_state_options(const std::filesystem::path& servers_dir) {
  AppStateOptions options;
  options.servers_dir = servers_dir;
  options.services.provisioning = std::make_shared<FakeProvisioning>();
  options.services.notices = std::make_shared<RecordingNotices>();
  options.services.crash_handler = std::make_shared<RecordingCrashHandler>();
  options.manager.clock = std::make_shared<core::SystemClock>();
  options.manager.watch_period = std::chrono::milliseconds(100);
  options.manager.stop_check_period = std::chrono::milliseconds(100);
  return options;
}

// An upload form of one part, as the world upload route reads it.
class OnePart final : public files::UploadParts {
 public:
  explicit OnePart(std::string bytes) : bytes_(std::move(bytes)) {}
  core::Task<core::Result<std::optional<Part>>> next_part() override {
    std::optional<Part> part;
    if (!started_) part = Part{std::string("world.zip")};
    started_ = true;
    co_return part;
  }
  core::Task<core::Result<std::optional<std::string>>> next_chunk() override {
    std::optional<std::string> chunk;
    if (!sent_ && !bytes_.empty()) chunk = bytes_;
    sent_ = true;
    co_return chunk;
  }

 private:
  std::string bytes_;
  bool started_ = false;
  bool sent_ = false;
};

}  // namespace hq::server::testing
