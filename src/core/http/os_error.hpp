#pragma once
// File-system failures are shown with the operating system's own text followed
// by its error number: "No such file or directory (os error 2)".

#include "core/result.hpp"

#include <string>
#include <system_error>

namespace hq::core {

inline Error os_error(int error_number) {
  const std::error_code code(error_number, std::generic_category());
  return Error{code.message() + " (os error " + std::to_string(error_number) + ")"};
}

inline Error os_error(const std::error_code& code) {
  return Error{code.message() + " (os error " + std::to_string(code.value()) + ")"};
}

}  // namespace hq::core
