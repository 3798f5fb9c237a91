/*
 * Helpers for the codec tests: outcome folds a detailed read into one comparable string, data_file
 * loads an expected text from the source tree's codec test data, and Case pairs an input with that
 * string.
 */
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "core/codec/read.hpp"

namespace hq::codec::testing {

// "ok" or the failure text.
template <class T>
std::string outcome(std::string_view text, const ReadOptions& options = {}) {
  auto result = read_detailed<T>(text, options);
  return result.ok() ? "ok" : result.error().message();
}

inline std::string data_file(const std::string& name) {
  // Binary mode keeps the file's line endings as stored, so pretty output is compared with it byte
  // for byte.
  std::ifstream in(std::string(HQ_SOURCE_DIR) + "/tests/codec/data/" + name, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

struct Case {
  std::string input;
  std::string expected;  // "ok" or the failure text
};

}  // namespace hq::codec::testing
