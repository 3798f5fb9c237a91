// The order of the file browser's listing and the forms of the file-manager
// addresses.

#include "platform/opener.hpp"
#include "server/files/listing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hq::server::files {
namespace {

struct SortCase {
  const char* what;
  std::vector<FileEntry> listed;   // in the order the folder yields them
  std::vector<std::string> shown;  // names in display order
};

FileEntry file(std::string name) { return FileEntry{std::move(name), false, 1}; }
FileEntry folder(std::string name) { return FileEntry{std::move(name), true, 0}; }

TEST(FileListing, SortsFoldersFirstThenByFullLowerCase) {
  const std::vector<SortCase> cases = {
      {"a folder before any file", {file("alpha"), folder("zeta")}, {"zeta", "alpha"}},
      {"case does not count", {file("B.txt"), file("a.txt")}, {"a.txt", "B.txt"}},
      {"a prefix comes first", {file("a.txt"), file("a")}, {"a", "a.txt"}},
      {"code-point order after lower case", {file("Ä.txt"), file("z.txt")}, {"z.txt", "Ä.txt"}},
      {"case-only twins keep the listing's order", {file("Readme"), file("README"), file("readme")},
       {"Readme", "README", "readme"}},
      {"case-only twins keep it the other way round too", {file("readme"), file("Readme")}, {"readme", "Readme"}},
      // "ΣΑΣ" lowers to "σας" only with the final-sigma rule; "σασ" then sorts after it.
      {"final sigma", {file("σασ"), file("ΣΑΣ")}, {"ΣΑΣ", "σασ"}},
      {"folders are sorted among themselves", {folder("b"), file("A"), folder("A")}, {"A", "b", "A"}},
  };
  for (const auto& c : cases) {
    auto entries = c.listed;
    sort_listing(entries);
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.name);
    EXPECT_EQ(names, c.shown) << c.what;
  }
}

TEST(FileListing, LowerCaseUsesTheFullMapping) {
  EXPECT_EQ(lower_case_key("ΣΑΣ"), "σας");
  EXPECT_EQ(lower_case_key("İ"), "i\xCC\x87");  // one letter becomes two code points
  EXPECT_EQ(lower_case_key("a\xFF"), "a\xEF\xBF\xBD");  // bytes that are not UTF-8 compare as U+FFFD
}

TEST(FileManagerAddress, PercentEncodesEverythingButUnreservedBytes) {
  EXPECT_EQ(platform::file_uri("/srv/my server/a#b%c?.jar"), "file:///srv/my%20server/a%23b%25c%3F.jar");
  EXPECT_EQ(platform::file_uri("/tmp/Ä"), "file:///tmp/%C3%84");
}

}  // namespace
}  // namespace hq::server::files
