#pragma once
// How large an upload the file and world routes take, from the environment:
// HOLLOWQUILL_UPLOAD_LIMIT (a file upload's whole body, default 1 GiB) and
// HOLLOWQUILL_WORLD_UPLOAD_LIMIT (a world import, default 4 GiB), in bytes.

#include <cstddef>

namespace hq::web {

struct UploadLimits {
  std::size_t file = std::size_t{1} << 30;
  std::size_t world = std::size_t{4} << 30;

  // The defaults with each variable that holds a whole number applied.
  static UploadLimits from_environment();
};

}  // namespace hq::web
