/*
 * Raises the soft open-file limit to the hard limit when it is lower.
 */
#include "platform/open_files.hpp"

#include <sys/resource.h>

namespace hq::platform {

std::optional<std::uint64_t> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // If setrlimit fails, the old soft limit is reported.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace hq::platform
