// The Modrinth client against a local fake Modrinth that records requests and
// replays recorded answers.

#include "modrinth/client.hpp"

#include "core/async_helpers.hpp"
#include "core/http/digest.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace hq::modrinth {
namespace {

using test::FakeHttpServer;
using test::Reply;
namespace fs = std::filesystem;

// Fixture files of recorded answers and request bodies, found at run time under the source tree
// named by the build's HQ_SOURCE_DIR macro.
const fs::path kData = fs::path(HQ_SOURCE_DIR) / "tests/modrinth/data";
// The exact User-Agent header every request must carry; options_for builds it with user_agent, so
// a change to either side breaks the header checks below.
constexpr const char* kUserAgent = "hollowquill/0.1.0 (https://hollowquill.test)";

// Reads the whole file in binary mode, so its bytes can be compared exactly with a request body
// the fake server recorded.
std::string data_file(const std::string& name) {
  std::ifstream in(kData / name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Decodes one application/x-www-form-urlencoded value.
std::string form_decoded(std::string_view text) {
  // Walks the text once: '+' becomes a space and "%XX" becomes the byte with that hex value, so
  // "a+b%3Ac" decodes to "a b:c"; a '%' without two characters after it is copied as it stands.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      // A first hex digit that is not hex makes std::stoi throw, which fails the test rather than
      // passing a wrong value.
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      // Skips the two hex digits; the loop's own increment then moves past the escape.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The query's pairs, decoded, in order.
std::vector<std::pair<std::string, std::string>> decoded_pairs(std::string_view query) {
  // Order is kept so the tests check the order of the query's pairs as well as their values; an
  // empty query gives no pairs.
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    // Each piece up to the next '&' is one pair, split at its first '=', so an '=' inside a value
    // (already escaped by the client) stays in the value.
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    pairs.emplace_back(form_decoded(pair.substr(0, eq)), form_decoded(pair.substr(eq + 1)));
    // The last pair has no '&' after it; a trailing '&' leaves an empty view, which ends the loop.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

// Each test gets a fresh fake server, which records every request and answers from the routes a
// test registers, and a runtime with two threads for the client's coroutines.
class ModrinthClientTest : public ::testing::Test {
 protected:
  // Takes the base address as a parameter so tests can aim a client at a closed port or at a
  // non-loopback host; the 2 s connect timeout and 1 s stall window keep failure cases short.
  ClientOptions options_for(std::string base) const {
    ClientOptions options;
    options.base_url = std::move(base);
    options.user_agent = user_agent("https://hollowquill.test");
    options.connect_timeout = std::chrono::seconds(2);
    options.stall_window = std::chrono::seconds(1);
    return options;
  }
  // The base ends in "/v2", so every path the fake records for API calls starts with "/v2".
  ModrinthClient client() const { return ModrinthClient(options_for(server_.url("/v2"))); }

  // Results have no empty state, so they travel through the future wrapped.
  template <class T>
  static core::Task<std::optional<T>> wrapped(core::Task<T>& inner) {
    // inner is a reference into run's parameter, which stays alive because run blocks until this
    // coroutine has finished.
    co_return co_await std::move(inner);
  }
  template <class T>
  T run(core::Task<T> task) {
    // Blocks the test thread for up to 20 s and hands back the task's own result, unwrapped.
    return *core::async_test::run(runtime_, wrapped(task), std::chrono::seconds(20));
  }

  core::Runtime runtime_{2};
  FakeHttpServer server_;
};

TEST_F(ModrinthClientTest, SearchSendsItsPairsAndFacetsInOrder) {
  // Every case gets the same recorded page, so the total_hits check is about parsing and the cases
  // differ only in the request they send.
  server_.route("GET", "/v2/search", Reply::file(kData / "search.assembled.json", "application/json"));
  struct Case {
    const char* name;
    SearchParams params;
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  // Unset fields give limit 20, offset 0 and index relevance, and no facets pair at all; each
  // filter that is set adds its own inner array in a fixed order: project type, versions, loader
  // (as a category), the categories together as one array, the environment as a required/optional
  // pair, then the license. An empty project type still adds its facet, the largest 32-bit limit
  // is printed in full, and quotes and backslashes in a category are JSON-escaped so it cannot
  // close its array early.
  const std::vector<Case> cases = {
      {"no filters", {}, {{"query", ""}, {"limit", "20"}, {"offset", "0"}, {"index", "relevance"}}},
      {"version, loader and two categories",
       {.query = "lava", .game_version = "1.21.1", .loader = "fabric", .categories = {"storage", "magic"}},
       {{"query", "lava"},
        {"limit", "20"},
        {"offset", "0"},
        {"index", "relevance"},
        {"facets", R"([["versions:1.21.1"],["categories:fabric"],["categories:storage","categories:magic"]])"}}},
      {"environment",
       {.environment = "server_side"},
       {{"query", ""},
        {"limit", "20"},
        {"offset", "0"},
        {"index", "relevance"},
        {"facets", R"([["server_side:required","server_side:optional"]])"}}},
      {"every filter, a sort and a page",
       {.query = "a b&c=d",
        .project_type = "plugin",
        .game_version = "1.20.4",
        .loader = "paper",
        .categories = {"economy"},
        .environment = "client_side",
        .license = "MIT",
        .sort = "downloads",
        .limit = 4294967295U,
        .offset = 40},
       {{"query", "a b&c=d"},
        {"limit", "4294967295"},
        {"offset", "40"},
        {"index", "downloads"},
        {"facets", R"([["project_type:plugin"],["versions:1.20.4"],["categories:paper"],["categories:economy"],)"
                   R"(["client_side:required","client_side:optional"],["license:MIT"]])"}}},
      {"an empty filter still counts", {.project_type = ""},
       {{"query", ""}, {"limit", "20"}, {"offset", "0"}, {"index", "relevance"}, {"facets", R"([["project_type:"]])"}}},
      {"facet texts are JSON-escaped",
       {.categories = {R"(a"],["b)", "c\\d"}},
       {{"query", ""},
        {"limit", "20"},
        {"offset", "0"},
        {"index", "relevance"},
        {"facets", R"([["categories:a\"],[\"b","categories:c\\d"]])"}}},
  };
  const auto modrinth = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared each case, so seen holds only the one request this case made.
    server_.clear_requests();
    const auto page = run(modrinth.search(c.params));
    ASSERT_TRUE(page.ok()) << page.error().message;
    // 61 is the hit count in the recorded search file.
    EXPECT_EQ(page->total_hits, 61U);
    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].path, "/v2/search");
    // Compares decoded values, so this checks what was sent, not how it was escaped; the raw
    // escaping is checked after the loop.
    EXPECT_EQ(decoded_pairs(seen[0].query), c.pairs);
    EXPECT_EQ(seen[0].header("User-Agent"), kUserAgent);
  }
  // The raw form of the values: spaces as "+", everything but *-._ escaped.
  server_.clear_requests();
  // A loader gives the one facet [["categories:x"]], so the expected target shows the client's raw
  // escaping: the space as '+', brackets, quotes and the colon as percent escapes.
  ASSERT_TRUE(run(modrinth.search({.query = "a b", .loader = "x"})).ok());
  EXPECT_EQ(server_.requests().at(0).target,
            "/v2/search?query=a+b&limit=20&offset=0&index=relevance&facets=%5B%5B%22categories%3Ax%22%5D%5D");
}

TEST_F(ModrinthClientTest, IdsStayOneSegmentOfTheirPath) {
  // The bodies are recorded answers; only the request targets matter here, so every id gets the
  // same body.
  const std::string project = data_file("project_P7dR8mSH_fabric-api.json");
  const std::string version = data_file("version_dPliWter.assembled.json");
  struct Case {
    std::string id;
    std::string segment;
  };
  // Each id maps to the one path segment the client must produce: '/', '?', '#', '%', spaces and
  // non-ASCII bytes are percent-encoded, unreserved "._~" stay, and ids made only of dots are
  // encoded so they cannot act as "." or ".." segments, while "a.." is an ordinary name and stays
  // as it is.
  const std::vector<Case> cases = {
      {"fabric-api", "fabric-api"}, {"a/b", "a%2Fb"},     {"a?b#c", "a%3Fb%23c"}, {"100%", "100%25"},
      {"two words", "two%20words"}, {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"}, {"v1.2_~x", "v1.2_~x"},
      {".", "%2E"},                 {"..", "%2E%2E"},     {"...", "%2E%2E%2E"},   {"a..", "a.."},
  };
  const auto modrinth = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Routes are registered for this case's segment only, so a request with any other target finds
    // no route and its call fails the ok() check.
    server_.route("GET", "/v2/project/" + c.segment, Reply::json(project));
    server_.route("GET", "/v2/project/" + c.segment + "/members", Reply::file(kData / "project_members.assembled.json"));
    server_.route("GET", "/v2/project/" + c.segment + "/version", Reply::json("[]"));
    server_.route("GET", "/v2/version/" + c.segment, Reply::json(version));
    server_.clear_requests();
    EXPECT_TRUE(run(modrinth.get_project(c.id)).ok());
    EXPECT_TRUE(run(modrinth.get_project_members(c.id)).ok());
    EXPECT_TRUE(run(modrinth.get_project_versions(c.id, std::nullopt, std::nullopt)).ok());
    EXPECT_TRUE(run(modrinth.get_version(c.id)).ok());
    std::vector<std::string> targets;
    for (const auto& r : server_.requests()) targets.push_back(r.target);
    // The expected targets follow the order of the four calls above.
    EXPECT_EQ(targets, (std::vector<std::string>{"/v2/project/" + c.segment, "/v2/project/" + c.segment + "/members",
                                                 "/v2/project/" + c.segment + "/version", "/v2/version/" + c.segment}));
  }
}

// Loader and game-version filters and bulk project ids travel as JSON arrays inside the query; an
// absent filter leaves its pair out.
TEST_F(ModrinthClientTest, VersionFiltersAndProjectIdsGoAsJsonArrays) {
  server_.route("GET", "/v2/project/fALzjamp/version",
                Reply::file(kData / "project_fALzjamp_versions_fabric_1.21.1.json", "application/json"));
  server_.route("GET", "/v2/projects", Reply::file(kData / "projects_bulk_geyser.json", "application/json"));
  const auto modrinth = client();

  const auto versions = run(modrinth.get_project_versions("fALzjamp", "fabric", "1.21.1"));
  ASSERT_TRUE(versions.ok()) << versions.error().message;
  EXPECT_EQ(versions->at(0).id, "dPliWter");
  ASSERT_TRUE(run(modrinth.get_project_versions("fALzjamp", std::nullopt, "1.21")).ok());
  ASSERT_TRUE(run(modrinth.get_project_versions("fALzjamp", "a\"b", std::nullopt)).ok());

  // The duplicate id and the quote are sent as given, with no dropping of repeats.
  const auto projects = run(modrinth.get_projects({"wKkoqHrH", "x\"y", "wKkoqHrH"}));
  ASSERT_TRUE(projects.ok()) << projects.error().message;
  EXPECT_EQ(projects->at(0).slug, "geyser");

  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 4U);
  // The raw target also fixes the order: loaders before game_versions.
  EXPECT_EQ(seen[0].target, "/v2/project/fALzjamp/version?loaders=%5B%22fabric%22%5D&game_versions=%5B%221.21.1%22%5D");
  // decltype(decoded_pairs("")) names the vector-of-pairs type for the expected value.
  EXPECT_EQ(decoded_pairs(seen[1].query), (decltype(decoded_pairs("")){{"game_versions", R"(["1.21"])"}}));
  EXPECT_EQ(decoded_pairs(seen[2].query), (decltype(decoded_pairs("")){{"loaders", R"(["a\"b"])"}}));
  EXPECT_EQ(decoded_pairs(seen[3].query), (decltype(decoded_pairs("")){{"ids", R"(["wKkoqHrH","x\"y","wKkoqHrH"])"}}));
}

TEST_F(ModrinthClientTest, LookUpByDigestPostsTheDigests) {
  server_.route("POST", "/v2/version_files",
                Reply::file(kData / "version_files.response.assembled.json", "application/json"));
  // The all-zero digest is not in the recorded answer, so the result holds only the known one.
  const auto found = run(client().get_versions_by_hashes(
      {"2b68d2bd507cd9f45fdd637ba32e8a47de6bda35", "0000000000000000000000000000000000000000"}));
  ASSERT_TRUE(found.ok()) << found.error().message;
  ASSERT_EQ(found->size(), 1U);
  // The result is keyed by the digest that was asked for.
  EXPECT_EQ(found->at("2b68d2bd507cd9f45fdd637ba32e8a47de6bda35").project_id, "fALzjamp");

  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].method, "POST");
  // The request body must match the recorded request byte for byte, including its layout.
  EXPECT_EQ(seen[0].body, data_file("version_files.request.json"));
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), kUserAgent);
}

TEST_F(ModrinthClientTest, EmptyListsAnswerAtOnceWithoutARequest) {
  const auto modrinth = client();
  const auto projects = run(modrinth.get_projects({}));
  const auto versions = run(modrinth.get_versions_by_hashes({}));
  ASSERT_TRUE(projects.ok() && versions.ok());
  EXPECT_TRUE(projects->empty());
  EXPECT_TRUE(versions->empty());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ModrinthClientTest, FailuresGiveTheirOneLineTexts) {
  const std::string base = server_.url("/v2");
  // The 404 body is JSON, yet the message shows only the status and the address, never the body.
  server_.route("GET", "/v2/project/gone", Reply::text(404, R"({"error":"not_found"})"));
  server_.route("GET", "/v2/project/busy", Reply::text(503, "try later"));
  // Valid JSON followed by " x" is not one JSON document, so it fails to decode.
  server_.route("GET", "/v2/project/garbage", Reply::json(data_file("project_discordsrv.json") + " x"));
  // Well-formed JSON of the wrong shape gives the same decoding text as broken JSON.
  server_.route("GET", "/v2/project/shape", Reply::json(R"({"hits":[]})"));
  Reply cut = Reply::json(data_file("project_discordsrv.json"));
  // The fake cuts the body after 100 bytes, which gives the body-error text rather than a decoding
  // one.
  cut.truncate_after = 100;
  server_.route("GET", "/v2/project/cut", cut);
  server_.route("POST", "/v2/version_files", Reply::text(500, "oops"));
  const auto modrinth = client();

  struct Case {
    std::string id;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"gone", "HTTP status client error (404 Not Found) for url (" + base + "/project/gone)"},
      {"busy", "HTTP status server error (503 Service Unavailable) for url (" + base + "/project/busy)"},
      {"garbage", "error decoding response body"},
      {"shape", "error decoding response body"},
      {"cut", "request or response body error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto project = run(modrinth.get_project(c.id));
    ASSERT_FALSE(project.ok());
    EXPECT_EQ(project.error().message, c.text);
  }
  const auto posted = run(modrinth.get_versions_by_hashes({"ab"}));
  ASSERT_FALSE(posted.ok());
  EXPECT_EQ(posted.error().message,
            "HTTP status server error (500 Internal Server Error) for url (" + base + "/version_files)");
}

TEST_F(ModrinthClientTest, UnreachableServiceFailsWithTheRequestAddress) {
  std::string base;
  {
    FakeHttpServer gone;  // its port is closed once it is destroyed
    base = gone.url("/v2");
  }
  // Built here rather than with client(), which always points at the live fake server.
  const ModrinthClient modrinth(options_for(base));
  const auto project = run(modrinth.get_project("a b"));
  ASSERT_FALSE(project.ok());
  // The address in the text is the encoded one, with the space as %20.
  EXPECT_EQ(project.error().message, "error sending request for url (" + base + "/project/a%20b)");
  const auto posted = run(modrinth.get_versions_by_hashes({"ab"}));
  ASSERT_FALSE(posted.ok());
  EXPECT_EQ(posted.error().message, "error sending request for url (" + base + "/version_files)");
}

TEST_F(ModrinthClientTest, StalledServiceFailsWithinTheStallLimit) {
  // With truncate_after 0 and stall set, the fake sends none of the body and holds the connection
  // open.
  Reply silent = Reply::json("{}");
  silent.truncate_after = 0;
  silent.stall = true;
  server_.route("GET", "/v2/project/slow", silent);
  const auto started = std::chrono::steady_clock::now();
  // The client's 1 s stall window must end the call; the 15 s bound shows that this limit, not
  // run's 20 s one, stopped it.
  const auto project = run(client().get_project("slow"));
  ASSERT_FALSE(project.ok());
  // The timeout text names the full address of the request.
  EXPECT_EQ(project.error().message, "request for url (" + server_.url("/v2/project/slow") + ") timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

// ---- downloads ----------------------------------------------------------------

class ModrinthDownloadTest : public ModrinthClientTest {
 protected:
  // The download's content; its two digests below are hex strings computed once when the fixture
  // is built.
  static constexpr const char* kBytes = "jar bytes";
  const std::string sha512_ = core::sha512_hex(kBytes);
  const std::string sha1_ = core::sha1_hex(kBytes);

  // A file at the fake's /files/mod.jar named "mod.jar", with either digest optional; the name is
  // the one the refusal texts use.
  VersionFile file(std::optional<std::string> sha512, std::optional<std::string> sha1) const {
    return VersionFile{server_.url("/files/mod.jar"), "mod.jar", true, {std::move(sha512), std::move(sha1)}};
  }

  // Upper-cases a hex digest to check that digest comparison ignores case.
  static std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
  }

  test::TempDir dir_;
};

TEST_F(ModrinthDownloadTest, OnlyBytesMatchingTheirDigestPass) {
  server_.route("GET", "/files/mod.jar", Reply::text(200, kBytes, "application/java-archive"));
  // 128 hex characters, the length of a SHA-512 digest, so this is rejected only because it does
  // not match.
  const std::string wrong(128, 'a');
  struct Case {
    const char* name;
    VersionFile file;
    std::string refusal;  // empty: passed
  };
  // When a SHA-512 digest is given it is checked, and a mismatch there is refused even if SHA-1
  // matches; when both are given both must match; with no digest at all the download is refused.
  const std::vector<Case> cases = {
      {"sha512 match", file(sha512_, std::nullopt), ""},
      {"sha512 mismatch with sha1 match", file(wrong, sha1_), "the download of mod.jar does not match its SHA-512 digest"},
      {"sha512 match with sha1 mismatch", file(sha512_, std::string(40, '0')),
       "the download of mod.jar does not match its SHA-1 digest"},
      {"both match", file(sha512_, sha1_), ""},
      {"sha1 only", file(std::nullopt, sha1_), ""},
      {"sha1 mismatch", file(std::nullopt, std::string(40, '0')), "the download of mod.jar does not match its SHA-1 digest"},
      {"neither", file(std::nullopt, std::nullopt), "Modrinth lists no digest for mod.jar, so its download cannot be checked"},
      {"upper-case hex", file(upper(sha512_), std::nullopt), ""},
  };
  const auto modrinth = client();
  const core::disk::FloorSentences floors{"no room", "no entries"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh empty .part file each case, so a passing case cannot see bytes left by an earlier
    // one.
    const fs::path target = dir_.write("mod.jar.part", "");
    server_.clear_requests();
    // The test owns this descriptor and closes it after the call, whatever the result.
    const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto status = run(modrinth.download_into(c.file, fd, floors));
    ::close(fd);
    if (c.refusal.empty()) {
      EXPECT_TRUE(status.ok()) << status.error().message;
      // Only a passing download is checked for content; a refused one may have left bytes in the
      // file.
      EXPECT_EQ(dir_.read("mod.jar.part"), kBytes);
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message, c.refusal);
    }
    // A file with any digest is fetched once; one with none is refused before any request is sent.
    EXPECT_EQ(server_.requests().size(), c.file.hashes.sha512 || c.file.hashes.sha1 ? 1U : 0U);
  }
}

TEST_F(ModrinthDownloadTest, DownloadsGoOnlyToUsableAddressesAndStayUnderTheCap) {
  server_.route("GET", "/files/mod.jar", Reply::text(200, kBytes));
  server_.route("GET", "/files/missing.jar", Reply::text(404, "no"));
  auto options = options_for(server_.url("/v2"));
  // The cap is below the 9 bytes of kBytes, so the same file that downloads in full above must be
  // refused by this client.
  options.max_download_bytes = 4;
  const ModrinthClient small(options);
  const auto modrinth = client();

  const auto bytes = run(modrinth.download(server_.url("/files/mod.jar")));
  ASSERT_TRUE(bytes.ok()) << bytes.error().message;
  EXPECT_EQ(*bytes, kBytes);
  EXPECT_EQ(server_.requests().at(0).header("User-Agent"), kUserAgent);

  const auto missing = run(modrinth.download(server_.url("/files/missing.jar")));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message,
            "HTTP status client error (404 Not Found) for url (" + server_.url("/files/missing.jar") + ")");

  const auto too_big = run(small.download(server_.url("/files/mod.jar")));
  ASSERT_FALSE(too_big.ok());
  // Checked by substring, since the text's start names the address.
  EXPECT_NE(too_big.error().message.find("is larger than 4 bytes"), std::string::npos) << too_big.error().message;

  server_.clear_requests();
  struct Case {
    std::string address;
    std::string text;
  };
  // None of these is requested: plain http only to loopback, no other scheme.
  const std::vector<Case> refused = {
      {"not an address", "builder error"},
      {"ftp://127.0.0.1/mod.jar", "builder error for url (ftp://127.0.0.1/mod.jar)"},
      {"http://cdn.modrinth.invalid/mod.jar", "builder error for url (http://cdn.modrinth.invalid/mod.jar)"},
      {"file:///etc/passwd", "builder error for url (file:///etc/passwd)"},
      // A host that merely starts like a loopback address is another host.
      {"http://127.0.0.1.example.invalid/mod.jar", "builder error for url (http://127.0.0.1.example.invalid/mod.jar)"},
  };
  // Each address is refused before any connection; the unparseable one has no address to name in
  // its text.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.address);
    const auto result = run(modrinth.download(c.address));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.text);
  }
  // With the real service as the base address, plain http is refused even on loopback.
  const ModrinthClient real(options_for("https://api.modrinth.invalid/v2"));
  const auto plain = run(real.download(server_.url("/files/mod.jar")));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message, "builder error for url (" + server_.url("/files/mod.jar") + ")");
  // None of the refused downloads reached the fake server.
  EXPECT_TRUE(server_.requests().empty());
}

// download_into rewrites each failure into a sentence that names the file and leaves the address
// out.
TEST_F(ModrinthDownloadTest, AFailedDownloadNamesItsFileAndNoAddress) {
  std::string closed;
  {
    FakeHttpServer gone;  // its port is closed once it is destroyed
    closed = gone.url("/files/mod.jar");
  }
  server_.route("GET", "/files/broken.jar", Reply::text(500, "boom"));
  server_.route("GET", "/files/missing.jar", Reply::text(404, "no"));
  // 599 has no standard reason phrase, so its text gives only the number.
  server_.route("GET", "/files/teapot.jar", Reply::text(599, "odd"));
  // The fake cuts this 30-byte body after 10 bytes; 30 is under the 32-byte cap, so the failure is
  // the broken-off body, not the size.
  Reply cut = Reply::text(200, std::string(30, 'x'));
  cut.truncate_after = 10;
  server_.route("GET", "/files/cut.jar", cut);
  server_.route("GET", "/files/big.jar", Reply::text(200, std::string(64, 'x')));
  Reply late = Reply::text(200, kBytes);
  late.delay_before_headers = std::chrono::seconds(3);
  server_.route("GET", "/files/late.jar", late);
  server_.route("GET", "/files/drip.jar", Reply::drip(1, std::chrono::milliseconds(200)));
  // A chain of 12 redirects, longer than the client follows, before the real file.
  server_.redirect_chain("/files/loop.jar", 12, Reply::text(200, kBytes));

  auto options = options_for(server_.url("/v2"));
  // 32 bytes lets cut.jar's 30 bytes through the cap while big.jar's 64 exceed it.
  options.max_download_bytes = 32;
  // A 10 s stall window is longer than the first-byte and rate limits below, so those limits
  // decide the late and drip cases.
  options.stall_window = std::chrono::seconds(10);
  // late.jar waits 3 s before its headers, far past this 500 ms limit.
  options.first_byte_timeout = std::chrono::milliseconds(500);
  // drip.jar sends one small piece per 200 ms, far under 1024 bytes in a 1 s window.
  options.minimum_rate = core::http::MinimumRate{1024, std::chrono::seconds(1)};
  const ModrinthClient bounded(options);

  struct Case {
    std::string url;
    std::string text;
  };
  const auto at = [&](const std::string& name) { return server_.url("/files/" + name); };
  const std::vector<Case> cases = {
      {at("broken.jar"), "the download of mod.jar from Modrinth answered with HTTP status 500 (Internal Server Error)"},
      {at("missing.jar"), "the download of mod.jar from Modrinth answered with HTTP status 404 (Not Found)"},
      {at("teapot.jar"), "the download of mod.jar from Modrinth answered with HTTP status 599"},
      {closed, "the download of mod.jar from Modrinth got no answer: the connection failed"},
      {at("cut.jar"), "the download of mod.jar from Modrinth broke off before the whole file arrived"},
      {at("big.jar"), "the download of mod.jar from Modrinth is larger than 32 bytes"},
      {at("late.jar"), "the download of mod.jar from Modrinth timed out: no answer within 500 ms"},
      {at("drip.jar"), "the download of mod.jar from Modrinth was too slow: under 1 KiB/s over 1 s"},
      {at("loop.jar"), "the download of mod.jar from Modrinth was redirected too many times"},
      {"ftp://127.0.0.1/mod.jar", "the download of mod.jar from Modrinth was not made: its address is not an https address"},
  };
  const core::disk::FloorSentences floors{"no room", "no entries"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const fs::path target = dir_.write("mod.jar.part", "");
    const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A SHA-512 digest is always given so no case is refused before its request is made.
    VersionFile file{c.url, "mod.jar", true, {sha512_, std::nullopt}};
    const auto status = run(bounded.download_into(std::move(file), fd, floors));
    ::close(fd);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, c.text);
  }

  // The plain download keeps the client's texts, address and all.
  const auto plain = run(client().download(at("broken.jar")));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message, "HTTP status server error (500 Internal Server Error) for url (" + at("broken.jar") + ")");
}

}  // namespace
}  // namespace hq::modrinth
