#pragma once
// The on-device explanation of a server crash.

#include <optional>
#include <string>

namespace hq::ai {

// Asks the on-device model to explain a crash from the log excerpt and the
// heuristic cause. Blocking: run it on the blocking pool
// (co_await core::spawn_blocking(...)). Loads the model from model_path() on
// first use and keeps it for the life of the process; explanations run one at
// a time. Gives the model's answer, or nothing when there is no model file,
// the answer is blank or anything failed (failures are logged as warnings
// under "hollowquill::ai"). Never throws.
std::optional<std::string> explain_crash(std::string excerpt, std::string cause);

}  // namespace hq::ai
