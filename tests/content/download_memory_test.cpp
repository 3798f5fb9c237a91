// Downloads from Modrinth stream to disk: a helper process installs a file
// served as an endless body and one exactly at the download cap, and its
// peak resident size grows by far less than either body.

#include "content/fake_modrinth.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

namespace hq::content_test {
namespace {

namespace fs = std::filesystem;
using test::Reply;

constexpr std::uint64_t kCap = std::uint64_t{512} << 20;  // the client's download cap
constexpr long kGrowthLimitKib = 64 * 1024;

// The digests of a generated body of `size` bytes.
std::pair<std::string, std::string> generated_digests(std::uint64_t size) {
  core::Hasher sha512(core::DigestAlgorithm::sha512);
  core::Hasher sha1(core::DigestAlgorithm::sha1);
  const std::string& block = Reply::generated_block();
  for (std::uint64_t left = size; left > 0;) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    const std::string_view part(block.data(), piece);
    sha512.update(part);
    sha1.update(part);
    left -= piece;
  }
  return {sha512.finish(), sha1.finish()};
}

// What the helper process printed, key to value.
std::map<std::string, std::string> probe(const std::string& base, const fs::path& folder, const std::string& version) {
  const std::string command = std::string("'") + HQ_CONTENT_DOWNLOAD_PROBE + "' '" + base + "' '" + folder.string() +
                              "' '" + version + "' 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::array<char, 4096> buffer{};
  for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) out.append(buffer.data(), got);
  ::pclose(pipe);
  std::map<std::string, std::string> fields;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    if (space != std::string::npos) fields[line.substr(0, space)] = line.substr(space + 1);
  }
  fields["output"] = out;
  return fields;
}

TEST(ContentDownloadMemory, BodiesStreamToDiskWhateverTheirSize) {
  test::TempDir temp;
  FakeModrinth fake;
  const auto [at_cap_sha512, at_cap_sha1] = generated_digests(kCap);
  CatalogueFile at_cap{"at-cap.jar", ""};
  at_cap.listed_sha512 = at_cap_sha512;
  at_cap.listed_sha1 = at_cap_sha1;
  CatalogueFile endless{"endless.jar", ""};
  endless.listed_sha512 = at_cap_sha512;
  endless.listed_sha1 = at_cap_sha1;
  fake.add_version({"atCap001", "AtCapPrj", "1", {at_cap}});
  fake.add_version({"endless1", "Endless1", "1", {endless}});
  fake.server().route("GET", "/files/at-cap.jar", Reply::generated(kCap));
  fake.server().route("GET", "/files/endless.jar", Reply::generated(Reply::kEndless));

  struct Case {
    std::string version;
    std::string result;  // "ok", or the start of the error
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {"atCap001", "ok", {"at-cap.jar"}},
      {"endless1", "the download of endless.jar from Modrinth is larger than 536870912 bytes", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const fs::path folder = temp / c.version;
    auto seen = probe(fake.client_options().base_url, folder, c.version);
    ASSERT_TRUE(seen.contains("after_kib")) << seen["output"];
    EXPECT_EQ(seen["result"], c.result);
    const long growth = std::stol(seen["after_kib"]) - std::stol(seen["before_kib"]);
    EXPECT_LT(growth, kGrowthLimitKib) << "peak grew by " << growth << " KiB";

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder / "mods")) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, c.files);  // no temporary file is left behind
    if (!c.files.empty()) {
      EXPECT_EQ(fs::file_size(folder / "mods" / c.files.front()), kCap);
    }
    fs::remove_all(folder);
  }
}

}  // namespace
}  // namespace hq::content_test
