#pragma once
// The web server task of the application: builds the routes over the shared
// state and serves them until the listener fails.

#include "core/result.hpp"
#include "core/runtime.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace hq::server {
class AppState;
}

namespace hq::web {

struct StartOptions {
  // The per-user data folder (access key, cloud owner); none without one.
  std::optional<std::filesystem::path> data_dir;
};

// Starts the status poller, then binds and serves. Returns only on a bind or
// serve failure, with its sentence.
core::Task<core::Status> start_web_server(std::shared_ptr<server::AppState> state, StartOptions options);

}  // namespace hq::web
