#include "ai/explain_crash.hpp"

#include "ai/model_file.hpp"
#include "ai/model_slot.hpp"
#include "core/log.hpp"

#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

namespace hq::ai {
namespace {

// The process-wide slot. Never destroyed: the model stays loaded until the
// process ends, and nothing is torn down behind a running explanation.
ModelSlot& process_slot() {
  static auto* slot = new ModelSlot();
  return *slot;
}

}  // namespace

std::optional<std::string> explain_crash(std::string excerpt, std::string cause) {
  const auto path = model_path();
  if (!path) return std::nullopt;
  std::error_code error;
  const auto status = std::filesystem::status(*path, error);
  if (error || !std::filesystem::exists(status)) return std::nullopt;

  ExplainOutcome outcome;
  try {
    outcome = process_slot().explain(*path, excerpt, cause);
  } catch (const std::exception& failure) {
    // explain() reports its failures as values; this only guards the lock.
    outcome.failure = ExplainFailure{ExplainFailure::Stage::analysis, failure.what()};
  }
  if (outcome.failure) {
    const bool load = outcome.failure->stage == ExplainFailure::Stage::load;
    hq::log::get(hq::log::kAi)
        .warn(load ? "failed to load local AI model" : "local AI crash analysis failed",
              {{"err", outcome.failure->err}});
    return std::nullopt;
  }
  return std::move(outcome.answer);
}

}  // namespace hq::ai
