#pragma once
// Makes a file or folder immutable (the file system's flag that even root
// cannot get past: no change, no removal, no rename) for as long as the
// object lives, or until `release`. The flag is cleared through a descriptor
// held open meanwhile, so it comes off also when a rename of a folder above
// has moved the file elsewhere.

#include <filesystem>

namespace hq::test {

class Immutable {
 public:
  explicit Immutable(const std::filesystem::path& path);
  ~Immutable();
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;

  // False where the file system (or a user without the right) refuses the flag.
  bool pinned() const noexcept { return pinned_; }
  // Clears the flag now.
  void release();

 private:
  int fd_ = -1;
  bool pinned_ = false;
};

}  // namespace hq::test
