#pragma once
// Makes a file or folder immutable (the file system's flag that even root
// cannot get past: no change, no removal, no rename) for as long as the
// object lives, or until `release`.

#include <filesystem>

namespace hq::test {

class Immutable {
 public:
  explicit Immutable(std::filesystem::path path);
  ~Immutable();
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;

  // False where the file system (or a user without the right) refuses the flag.
  bool pinned() const noexcept { return pinned_; }
  // Clears the flag now.
  void release();

 private:
  std::filesystem::path path_;
  bool pinned_ = false;
};

}  // namespace hq::test
