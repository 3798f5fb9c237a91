/*
 * Turns a suggested download name into a plain file name. Then picks a path in a folder that no
 * existing entry occupies, dangling symlinks included.
 */
#include "app/download_names.hpp"

namespace hq::app {

std::string safe_download_name(std::string_view suggested) {
  // Both kinds of slash count as separators, e.g. "a\\b/c.txt" keeps only "c.txt".
  if (const auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) {
    suggested.remove_prefix(slash + 1);
  }
  std::string name;
  for (const char c : suggested) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
    name += c;
  }
  // Leading dots and spaces are dropped, so "..cfg" becomes "cfg". A name made only of dots and
  // spaces becomes empty and then "download".
  const auto first = name.find_first_not_of(". ");
  name = first == std::string::npos ? std::string() : name.substr(first);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (name.empty()) name = "download";
  return name;
}

std::filesystem::path unused_path(const std::filesystem::path& folder, const std::string& name) {
  std::error_code ec;
  std::filesystem::path candidate = folder / name;
  // symlink_status does not follow links, so a symlink whose target is missing still counts as
  // taken.
  if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return candidate;
  const std::filesystem::path plain(name);
  // stem and extension split at the last dot: "report.tar.gz" gives "report.tar" and ".gz", so the
  // first retry is "report.tar (1).gz".
  const std::string stem = plain.stem().string();
  const std::string extension = plain.extension().string();
  // There is no upper bound; the loop ends at the first free number.
  for (int n = 1;; ++n) {
    candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return candidate;
  }
}

}  // namespace hq::app
