#pragma once
// Shared pieces of the provisioning tests: every service pointed at one
// local fake, short time limits, the recorded answers with their
// placeholders filled, and a task run to its end on a small run time.

#include "core/runtime.hpp"
#include "server/provisioning/fetch.hpp"
#include "support/fake_http_server.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace hq::test {

inline const std::filesystem::path kData = HQ_SOURCE_DIR "/tests/provisioning/data";

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A recorded answer with its placeholders ("{BASE}", ...) replaced.
inline std::string recorded(const std::string& name,
                            std::initializer_list<std::pair<std::string, std::string>> values = {}) {
  std::string text = read_file(kData / name);
  for (const auto& [key, value] : values) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

inline server::download::Settings settings_for(const FakeHttpServer& server) {
  server::download::Settings settings;
  const std::string base = server.base_url();
  auto& e = settings.endpoints;
  e.manifest = e.paper = e.fabric = e.forge_files = e.forge_maven = e.geyser = e.bedrock_links = e.adoptium = base;
  settings.http.connect_timeout = std::chrono::seconds(5);
  settings.http.stall_window = std::chrono::seconds(5);
  settings.document_timeout = std::chrono::seconds(10);
  settings.java_probe_timeout = std::chrono::seconds(10);
  settings.forge_installer_timeout = std::chrono::seconds(30);
  return settings;
}

// Runs the task to its end on a run time of its own and returns its value.
template <class T>
T run(core::Task<T> task) {
  core::Runtime runtime(2);
  auto wrapped = [&]() -> core::Task<std::optional<T>> { co_return co_await std::move(task); };
  return *runtime.block_on(wrapped());
}

}  // namespace hq::test
