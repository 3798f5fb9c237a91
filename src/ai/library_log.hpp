#pragma once
// llama.cpp and ggml report through a log callback. This routes their lines to
// the "hollowquill::ai" logger at debug level and remembers, per thread, the
// first error line since the last reset, which becomes the text of a failure
// that the library itself only signals with a null result.

#include <string>

namespace hq::ai::library_log {

// Installs the callback (once per process).
void install();

// Forgets the error remembered on this thread.
void reset_error();

// The first error line reported on this thread since reset_error(), or
// `fallback` when there was none.
std::string error_or(std::string fallback);

}  // namespace hq::ai::library_log
