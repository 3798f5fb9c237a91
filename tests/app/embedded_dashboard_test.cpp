// The dashboard kept in the program: the same bytes as the built files, a
// content-security hash per script, and served like the folder.

#include "app/dashboard_files.hpp"
#include "web/static_files.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace hq::app {
namespace {

namespace fs = std::filesystem;

// The built dashboard in the source tree; both tests that compare against it skip when its
// index.html is not there.
const fs::path kBuild = fs::path(HQ_SOURCE_DIR) / "frontend" / "build";

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Formats a content-security source for a script: the SHA-256 digest of its bytes in base64,
// wrapped as 'sha256-…'. The buffer holds four characters per started three bytes plus the
// terminator EVP_EncodeBlock writes: for a 32-byte digest, 4 * ((32 + 2) / 3) + 1 = 45. The call
// returns 44, and the resize drops the terminator.
std::string csp_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string text(4 * ((length + 2) / 3) + 1, '\0');
  text.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), digest,
                                                       static_cast<int>(length))));
  return "'sha256-" + text + "'";
}

// A request with only its method and path set; the tests use it for HEAD and POST too.
web::Request get(std::string path, web::Method method = web::Method::get) {
  web::Request request;
  request.method = method;
  request.path = std::move(path);
  return request;
}

TEST(EmbeddedDashboardTest, HoldsEveryBuiltFileByteForByte) {
  if (!fs::exists(kBuild / "index.html")) GTEST_SKIP() << "the dashboard is not built (" << kBuild << ")";
  const web::EmbeddedFiles files(embedded_dashboard());
  std::set<std::string> built;
  std::size_t scripts = 0;
  for (const auto& item : fs::recursive_directory_iterator(kBuild)) {
    if (!item.is_regular_file()) continue;
    // Keys are "/" plus the relative path with forward slashes, so build/_app/version.json becomes
    // "/_app/version.json".
    const std::string key = "/" + fs::relative(item.path(), kBuild).generic_string();
    built.insert(key);
    SCOPED_TRACE(key);
    const web::EmbeddedFile* file = files.find(key);
    ASSERT_NE(file, nullptr);
    const std::string bytes = read_file(item.path());
    auto contents = files.contents(*file);
    ASSERT_TRUE(contents);
    EXPECT_TRUE(**contents == bytes);
    // The stored form may be at most 63 bytes larger than the file, which leaves room for files
    // that do not compress.
    EXPECT_LT(file->compressed.size(), bytes.size() + 64);
    if (key.ends_with(".js")) {
      ++scripts;
      EXPECT_EQ(file->csp_hash, csp_source(bytes));
    } else {
      EXPECT_TRUE(file->csp_hash.empty());
    }
  }
  // Equal counts mean the embedded table holds no file that the build lacks.
  EXPECT_EQ(files.files().size(), built.size());
  EXPECT_GT(scripts, 0U);
}

TEST(EmbeddedDashboardTest, ServesFilesAndTheIndexForEveryOtherPath) {
  if (!fs::exists(kBuild / "index.html")) GTEST_SKIP() << "the dashboard is not built (" << kBuild << ")";
  const web::EmbeddedFiles files(embedded_dashboard());
  const std::string index = read_file(kBuild / "index.html");

  // A path that names no file gets the index with status 200. That includes traversal attempts, an
  // encoded one, a folder and a missing script.
  for (const std::string path : {"/", "/index.html", "/servers/3f2a1b4c-5d6e-4f70-8a9b-0c1d2e3f4a5b", "/settings",
                                 "/../../etc/passwd", "/%2e%2e/secret", "/_app", "/missing.js"}) {
    SCOPED_TRACE(path);
    const auto answer = files.serve(get(path));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers.find("content-type"), std::optional<std::string_view>("text/html"));
    EXPECT_TRUE(answer.body == index);
  }
  const auto icon = files.serve(get("/favicon.png"));
  EXPECT_EQ(icon.headers.find("content-type"), std::optional<std::string_view>("image/png"));
  EXPECT_TRUE(icon.body == read_file(kBuild / "favicon.png"));
  const auto version = files.serve(get("/_app/version.json", web::Method::head));
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.headers.find("content-type"), std::optional<std::string_view>("application/json"));

  // A method other than GET or HEAD gets 405 and an allow header listing the two.
  const auto posted = files.serve(get("/", web::Method::post));
  EXPECT_EQ(posted.status, 405);
  EXPECT_EQ(posted.headers.find("allow"), std::optional<std::string_view>("GET,HEAD"));
}

TEST(EmbeddedDashboardTest, ADamagedFileAnswersAnErrorNotGarbage) {
  // One entry whose stored bytes do not decompress.
  static const web::EmbeddedFile table[] = {
      {"/index.html", "not a brotli stream", 42, ""},
  };
  const web::EmbeddedFiles files(table);
  // When decoding fails, serving answers 500, both for the file itself and for a path that falls
  // back to it.
  EXPECT_FALSE(files.contents(table[0]));
  EXPECT_EQ(files.serve(get("/")).status, 500);
  EXPECT_EQ(files.serve(get("/anything")).status, 500);
}

}  // namespace
}  // namespace hq::app
