#pragma once
// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes away.

#include <filesystem>
#include <string_view>

namespace hq::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

  // Writes a file (creating its folders) and returns its full path.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const;
  // The whole content of a file below the folder.
  std::string read(const std::filesystem::path& relative) const;

 private:
  std::filesystem::path path_;
};

}  // namespace hq::test
