// The file browser through the real routes: listing, downloads, uploads,
// removals, enabling, the file manager and the icon, with hostile paths that
// must leave everything outside the server folder alone.

#include "routes/file_routes_fixture.hpp"
#include "platform/name_rule.hpp"
#include "server/files/file_ops.hpp"
#include "server/manager/unfinished_work.hpp"
#include "support/hostile_files.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <chrono>
#include <thread>

namespace hq::web::testing {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using server::testing::eventually;

// The refusal body for a path that resolves outside the server folder; it holds no regex
// metacharacters, so the hostile-path rows match it literally.
constexpr const char* kEscapes = "path escapes the server directory";

// Takes the name field of each entry of a JSON array listing, in the order the route sent them; a
// body that is not such an array throws out of the test.
std::vector<std::string> names_of(const std::string& listing) {
  std::vector<std::string> names;
  const auto parsed = boost::json::parse(listing);
  for (const auto& entry : parsed.as_array()) {
    names.emplace_back(entry.at("name").as_string());
  }
  return names;
}

using test::peak_memory;
using test::peak_memory_growth;
using test::reset_peak_memory;

// Every row runs in turn against one set of links: out and world/escape lead to the sentinel,
// while worldlink leads back inside. The sentinel's snapshot is compared after each row, so the
// first row that reaches outside is named by its what text.
TEST_F(FileRoutes, HostilePathsTouchNothingOutsideTheServerFolder) {
  const fs::path dir = server_.dir;
  write_bytes(dir / "world/level.dat", "level");
  fs::create_directory_symlink(sentinel_, dir / "out");
  fs::create_directory_symlink(sentinel_, dir / "world/escape");
  fs::create_directory_symlink(dir / "world", dir / "worldlink");
  write_bytes(dir / "mods/a.jar", "jar");
  const auto sentinel_before = snapshot(sentinel_);

  // Each row pairs a request with the status and the body regex it must get; what names the row in
  // each failure message.
  struct Row {
    const char* what;
    std::function<Reply()> send;
    int status;
    std::string body;  // a regex
  };
  // Each helper returns a closure that holds its target by value and the fixture by reference, so
  // the rows can be built up front and sent later in the loop.
  auto get = [&](std::string target) { return [&, target] { return call("GET", base_ + target); }; };
  auto del = [&](std::string target) { return [&, target] { return call("DELETE", base_ + target); }; };
  auto upload = [&](std::string query, std::string name) {
    return [&, query, name] { return post_form(base_ + "/files/upload" + query, {{name, "data"}}); };
  };
  auto json = [&](std::string route, std::string body) {
    return [&, route, body] { return post_json(base_ + route, body); };
  };
  // Backslashes are ordinary name characters on this platform, so that row reaches the file system
  // and gets its error; the regex accepts any message ending in an error number.
  const std::string os_error = R"(.*\(os error \d+\))";
  // The three 204 rows come last because they remove out, worldlink and world; every earlier row
  // relies on those links still being in place.
  const std::vector<Row> rows = {
      {"list ..", get("/files?path=.."), 400, kEscapes},
      {"list encoded ..", get("/files?path=%2e%2e%2fsentinel"), 400, kEscapes},
      {"list absolute", get("/files?path=%2Fetc"), 400, kEscapes},
      {"list with NUL", get("/files?path=mods%00"), 400, kEscapes},
      {"list backslashes (a plain name here)", get("/files?path=..%5C..%5Csentinel"), 400, os_error},
      {"list a link out", get("/files?path=out"), 400, kEscapes},
      {"download ..", get("/files/download?path=..%2Fsentinel%2Fkeep.txt"), 400, kEscapes},
      {"download through a link out", get("/files/download?path=out%2Fkeep.txt"), 400, kEscapes},
      {"download absolute", get("/files/download?path=%2Fetc%2Fpasswd"), 400, kEscapes},
      {"upload dir ..", upload("?dir=..", "x.txt"), 400, kEscapes},
      {"upload dir absolute", upload("?dir=" + sentinel_.string(), "x.txt"), 400, kEscapes},
      {"upload into a link out", upload("?dir=out", "x.txt"), 400, kEscapes},
      {"upload below a link out", upload("?dir=out%2Fnew", "x.txt"), 400, kEscapes},
      {"upload name ..", upload("", ".."), 400, "invalid filename"},
      {"upload name climbing", upload("", "../x.txt"), 400, "invalid filename"},
      {"upload name with backslash", upload("", "..\\\\x.txt"), 400, "invalid filename"},
      {"delete ..", del("/files?path=.."), 400, kEscapes},
      {"delete through a link out", del("/files?path=out%2Fkeep.txt"), 400, kEscapes},
      {"delete NUL", del("/files?path=mods%00"), 400, kEscapes},
      {"delete the root through ..", del("/files?path=mods%2F.."), 400, "refusing to delete the server's root folder"},
      {"enable through a link out", json("/files/enabled", R"({"path":"out/keep.txt","enabled":false})"), 400,
       kEscapes},
      {"enable ..", json("/files/enabled", R"({"path":"../sentinel/keep.txt","enabled":false})"), 400, kEscapes},
      {"reveal ..", json("/files/reveal", R"({"path":"../sentinel/keep.txt"})"), 400, kEscapes},
      {"reveal through a link out", json("/files/reveal", R"({"path":"out/keep.txt"})"), 400, kEscapes},
      {"reveal NUL", json("/files/reveal", R"({"path":"mods\u0000"})"), 400, kEscapes},
      // Removing a link removes the link, and a folder holding a link out
      // goes without what the link points to.
      {"delete a link out", del("/files?path=out"), 204, ""},
      {"delete a link to a folder inside", del("/files?path=worldlink"), 204, ""},
      {"delete a folder holding a link out", del("/files?path=world"), 204, ""},
  };
  for (const auto& row : rows) {
    const Reply reply = row.send();
    EXPECT_EQ(reply.status, row.status) << row.what << ": " << reply.body;
    // regex_match must cover the whole body, so the empty pattern of the 204 rows requires an
    // empty body.
    EXPECT_TRUE(std::regex_match(reply.body, std::regex(row.body))) << row.what << ": " << reply.body;
    EXPECT_EQ(snapshot(sentinel_), sentinel_before) << row.what;
  }
  // symlink_status looks at the link itself, so a dangling link would still count; after the
  // deletes the link is gone while the sentinel stays.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out")));
  EXPECT_FALSE(fs::exists(dir / "world"));
  // The refused upload into out/new must not have made a new folder in the server folder either.
  EXPECT_FALSE(fs::exists(dir / "new"));
  EXPECT_EQ(read_bytes(dir / "mods/a.jar"), "jar");
  // Each reveal row was refused before the opener could run.
  EXPECT_TRUE(opener_calls().empty());
}

// Entries report their own type: the link to zeta lists with is_dir false, and its size is the
// length of its target text. zeta itself lists with size 0.
TEST_F(FileRoutes, ListsEntriesWithTheirOwnTypeAndSize) {
  const fs::path dir = server_.dir;
  write_bytes(dir / "zeta/inner.txt", "12345");
  write_bytes(dir / "alpha", "");
  fs::create_directory_symlink(dir / "zeta", dir / "link");
  const Reply root = call("GET", base_ + "/files");
  ASSERT_EQ(root.status, 200) << root.body;
  const auto listing = boost::json::parse(root.body).as_array();
  std::map<std::string, boost::json::object> by_name;
  for (const auto& entry : listing) by_name[std::string(entry.at("name").as_string())] = entry.as_object();
  // The folder zeta comes before alpha, so folders are listed ahead of files rather than by name
  // alone.
  EXPECT_EQ(names_of(root.body).front(), "zeta");
  EXPECT_EQ(by_name["zeta"].at("size").as_int64(), 0);
  EXPECT_FALSE(by_name["link"].at("is_dir").as_bool());
  // The link's size equals the length of the absolute zeta path it was created with, not the size
  // of the folder's contents.
  EXPECT_EQ(by_name["link"].at("size").as_int64(), static_cast<std::int64_t>((dir / "zeta").string().size()));
  // A path of . gives the same listing as no path at all.
  EXPECT_EQ(call("GET", base_ + "/files?path=.").body, root.body);
  // Listing through the link is allowed because its target stays inside, and it shows the target's
  // contents.
  EXPECT_EQ(names_of(call("GET", base_ + "/files?path=link").body), std::vector<std::string>{"inner.txt"});

  const Reply missing = call("GET", base_ + "/files?path=nothing");
  EXPECT_EQ(missing.status, 400);
  // A missing path passes the operating-system error text through as the body, with status 400.
  EXPECT_EQ(missing.body, "No such file or directory (os error 2)");
  EXPECT_EQ(call("GET", "/" + server::ServerId::random().to_string() + "/files").body, "no such server");
}

// A plugin swapping a folder of the server and a link to a folder outside
// while listings run: each answer lists the folder or refuses, and none
// names what lies outside.
TEST_F(FileRoutes, AListingNeverShowsWhatALinkSwappedInAfterItsCheckLeadsTo) {
  const fs::path dir = server_.dir;
  write_bytes(dir / "world/sub/inside.txt", "inside");
  fs::create_directory_symlink(sentinel_, dir / "world/other");
  std::atomic<bool> done{false};
  // done stops the plugin thread, and the loop condition reads swaps while that thread runs, so
  // both are atomic.
  std::atomic<int> swaps{0};
  std::thread plugin([&] {
    const fs::path sub = dir / "world/sub";
    const fs::path other = dir / "world/other";
    while (!done) {
      // RENAME_EXCHANGE swaps the two names in one step, so world/sub is at every moment either
      // the real folder or the link to the sentinel; only a successful swap is counted.
      if (::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  int listed = 0;
  int refused = 0;
  int other = 0;
  std::string first_other;
  // At least 2000 listings run, and up to 20000 while the plugin thread has made fewer than 2000
  // swaps, so a slow swapper still gets its races in.
  for (int i = 0; i < 2000 || (swaps < 2000 && i < 20000); ++i) {
    const Reply reply = call("GET", base_ + "/files?path=world%2Fsub");
    if (reply.status == 200 && names_of(reply.body) == std::vector<std::string>{"inside.txt"}) {
      ++listed;
    } else if (reply.status == 400 && reply.body == kEscapes) {
      ++refused;
    } else if (other++ == 0) {
      first_other = std::to_string(reply.status) + " " + reply.body;
    }
  }
  done = true;
  // The thread is stopped and joined first, so swaps is final when it is checked.
  plugin.join();
  EXPECT_GE(swaps, 2000);
  EXPECT_EQ(other, 0) << "of " << listed + refused + other << " listings; the first: " << first_other;
  // Both outcomes must occur, or the race never hit both states of the swapped name.
  EXPECT_GT(listed, 0);
  EXPECT_GT(refused, 0);
}

TEST_F(FileRoutes, DownloadsStreamTheFileUnderASafeName) {
  // 300 KiB of one byte, compared whole against the reply, so a download cut short or padded
  // fails.
  const std::string content(300 * 1024, 'x');
  write_bytes(server_.dir / "mods/example.jar", content);
  // The name holds a quote and the byte 0x01, to check how the download header writes such a name.
  write_bytes(server_.dir / "mods/we\"ird\x01.jar", "w");
  const Reply reply = call("GET", base_ + "/files/download?path=mods%2Fexample.jar");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, content);
  EXPECT_EQ(reply.header("content-type"), "application/octet-stream");
  EXPECT_EQ(reply.header("content-disposition"), "attachment; filename=\"example.jar\"");
  // In the header the quote is escaped with a backslash and the 0x01 byte is dropped, while the
  // file on disk keeps both.
  EXPECT_EQ(call("GET", base_ + "/files/download?path=mods%2Fwe%22ird%01.jar").header("content-disposition"),
            "attachment; filename=\"we\\\"ird.jar\"");
  // An empty path names the server's root folder, so download refuses it just as it refuses mods.
  EXPECT_EQ(call("GET", base_ + "/files/download?path=").body, "that's a folder, not a file");
  EXPECT_EQ(call("GET", base_ + "/files/download?path=mods").body, "that's a folder, not a file");
  EXPECT_EQ(call("GET", base_ + "/files/download?path=mods%2Fnone.jar").body,
            "No such file or directory (os error 2)");
}

TEST_F(FileRoutes, UploadsWriteEveryPartInOrder) {
  // Parts are written in order: the second a.jar overwrites the first and ends as two. The part
  // with no filename is still written, under the name upload, in the same new folder the upload
  // made.
  const Reply first = post_form(base_ + "/files/upload?dir=mods%2Fnew",
                                {{"a.jar", "one"}, {std::nullopt, "field"}, {"a.jar", "two"}});
  EXPECT_EQ(first.status, 204) << first.body;
  EXPECT_EQ(read_bytes(server_.dir / "mods/new/a.jar"), "two");
  EXPECT_EQ(read_bytes(server_.dir / "mods/new/upload"), "field");

  // A bad name stops the upload: the parts before it stay, those after it are not read.
  const Reply bad = post_form(base_ + "/files/upload", {{"b.txt", "b"}, {"x/y", "bad"}, {"c.txt", "c"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid filename");
  EXPECT_TRUE(fs::exists(server_.dir / "b.txt"));
  EXPECT_FALSE(fs::exists(server_.dir / "c.txt"));

  write_bytes(server_.dir / "plain.txt", "p");
  // A dir that is a file gives the operating-system error rather than a refusal text of the route.
  EXPECT_EQ(post_form(base_ + "/files/upload?dir=plain.txt", {{"a", "a"}}).body, "Not a directory (os error 20)");
  // A form with no parts succeeds and writes nothing.
  EXPECT_EQ(post_form(base_ + "/files/upload", {}).status, 204);
  EXPECT_EQ(post_form("/" + server::ServerId::random().to_string() + "/files/upload", {{"a", "a"}}).body,
            "no such server");
  // None of the uploads above, refused or not, leaves a working file behind in the server folder.
  EXPECT_FALSE(has_temporary_file(server_.dir));
}

TEST_F(FileRoutes, UploadNamesWithControlCharactersAreRefused) {
  const auto before = snapshot(server_.dir);
  // Each name holds one control character; the last two carry theirs as multi-byte UTF-8
  // sequences. All get the same refusal, and the snapshot below shows none was written.
  for (const std::string name : {"nl\nname.txt", "ev\nil\x1b[2J.jar", "cr\rname", "tab\tname", "bell\a",
                                 "del\x7f.txt", "next line \xc2\x85.txt", "csi \xc2\x9b.txt"}) {
    const Reply reply = post_form(base_ + "/files/upload?dir=mods", {{name, "data"}});
    EXPECT_EQ(reply.status, 400) << name;
    EXPECT_EQ(reply.body, "invalid filename: file names may not hold control characters") << name;
  }
  EXPECT_EQ(snapshot(server_.dir), before);
  // Other characters beyond ASCII are names like any other.
  const std::string accented = "caf\xc3\xa9 \xc2\xa0\xe2\x80\x94.txt";
  EXPECT_EQ(post_form(base_ + "/files/upload", {{accented, "ok"}}).status, 204);
  EXPECT_EQ(read_bytes(server_.dir / accented), "ok");
}

TEST_F(FileRoutes, UploadNamesThatDoNotShowAsTheyAreAreRefused) {
  const auto before = snapshot(server_.dir);
  const std::string invisible = "invalid filename: file names may not hold invisible or direction-changing characters";
  struct Case {
    std::string name;
    std::string answer;
  };
  // Each case breaks one rule, so its answer names that rule; the last two show the .hollowquill~
  // prefix is refused whatever text follows it.
  const std::vector<Case> cases = {
      {"a\xff\xfe" "b.txt", "invalid filename: file names must be valid UTF-8"},
      {"caf\x82.txt", "invalid filename: file names must be valid UTF-8"},
      {"bidi\xE2\x80\xAEraj.exe", invisible},
      {"\xE2\x80\xAB" "rle.txt", invisible},
      {"\xE2\x81\xA7" "rli.txt", invisible},
      {"zero\xE2\x80\x8Bwidth.txt", invisible},
      {"\xEF\xBB\xBF" "bom.txt", invisible},
      {".hollowquill~upload~0123456789abcdef",
       "invalid filename: names that begin with .hollowquill~ are kept for Hollowquill's own working files"},
      {".hollowquill~journal~x.json",
       "invalid filename: names that begin with .hollowquill~ are kept for Hollowquill's own working files"},
  };
  for (const auto& c : cases) {
    const Reply reply = post_form(base_ + "/files/upload?dir=mods", {{c.name, "data"}});
    EXPECT_EQ(reply.status, 400) << c.name;
    EXPECT_EQ(reply.body, c.answer) << c.name;
  }
  // No refused name left a file or folder behind.
  EXPECT_EQ(snapshot(server_.dir), before);
  // The joiners Persian names and emoji need are names like any other.
  for (const std::string name : {"\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE\xD9\x88\xD8\xA7\xD9\x87\xD9\x85.txt",
                                 "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x92\xBB.png"}) {
    EXPECT_EQ(post_form(base_ + "/files/upload", {{name, "ok"}}).status, 204) << name;
    EXPECT_EQ(read_bytes(server_.dir / name), "ok");
  }
  // A rename never gives a file the program's own form.
  write_bytes(server_.dir / ".hollowquill~upload~0123456789abcdef.disabled", "x");
  // Enabling strips .disabled, which would leave exactly the reserved form, so the rename is
  // refused and the disabled file stays under its name.
  const Reply renamed = post_json(base_ + "/files/enabled",
                                  R"({"path":".hollowquill~upload~0123456789abcdef.disabled","enabled":true})");
  EXPECT_EQ(renamed.status, 400);
  EXPECT_EQ(renamed.body,
            "the file cannot be enabled: its new name has the form Hollowquill keeps for its own working files");
  EXPECT_TRUE(fs::exists(server_.dir / ".hollowquill~upload~0123456789abcdef.disabled"));
}

TEST_F(FileRoutes, UploadFoldersThatDoNotShowAsTheyAreAreRefused) {
  // The folders an upload makes are names from outside too: refused like
  // file names, before anything is made.
  const auto paths = [this] {
    std::vector<std::string> found;
    for (const auto& [path, bytes] : snapshot(server_.dir)) found.push_back(path);
    return found;
  };
  const auto before = paths();
  const std::string reserved =
      "invalid folder name: names that begin with .hollowquill~ are kept for Hollowquill's own working files";
  const std::string invisible =
      "invalid folder name: folder names may not hold invisible or direction-changing characters";
  struct Case {
    std::string dir;  // as the query carries it (bytes that are not UTF-8 arrive as U+FFFD)
    std::string answer;
  };
  // Every segment of dir is checked, not only the last: an invisible character sits in the first
  // of two segments, and the reserved prefix appears both as the whole dir and as a middle
  // segment.
  const std::vector<Case> cases = {
      {"nl%0Aname", "invalid folder name: folder names may not hold control characters"},
      {"mods%2Fbidi%E2%80%AEraj", invisible},
      {"zero%E2%80%8Bwidth%2Fdeeper", invisible},
      {".hollowquill~upload~0123456789abcdef", reserved},
      {"new%2F.hollowquill~world-import~0123456789abcdef%2Fdeeper", reserved},
  };
  for (const auto& c : cases) {
    const Reply reply = post_form(base_ + "/files/upload?dir=" + c.dir, {{"mine.txt", "data"}});
    EXPECT_EQ(reply.status, 400) << c.dir;
    EXPECT_EQ(reply.body, c.answer) << c.dir;
  }
  // Not even leading segments such as mods or new were made before the refusal.
  EXPECT_EQ(paths(), before);
  // Nothing was put where the next start's clean-up takes folders of the
  // program's own form away, uploads and all.
  server::registry::recover_server_folder(server_.dir.parent_path(), server_.id.to_string(), server_.dir,
                                          server::backup::BackupEdition::java);
  EXPECT_EQ(paths(), before);
  // The joiners stay allowed in folder names as in file names.
  const std::string joined = "\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE";
  // The query carries the joined name percent-encoded; on disk it lands as the raw bytes held in
  // joined.
  EXPECT_EQ(post_form(base_ + "/files/upload?dir=%D9%85%DB%8C%E2%80%8C%D8%AE", {{"mine.txt", "ok"}}).status, 204);
  EXPECT_EQ(read_bytes(server_.dir / joined / "mine.txt"), "ok");
}

TEST_F(FileRoutes, MalformedFormsAreRefusedNotHalfApplied) {
  // raw skips multipart_body, so the content type and the body can be malformed at will.
  auto raw = [&](const std::string& type, const std::string& body) {
    return send(web_->port(), "POST", "/api/servers" + base_ + "/files/upload", {{"Content-Type", type}}, body);
  };
  const std::string type = std::string("multipart/form-data; boundary=") + kBoundary;
  // A type with no boundary parameter and a type that is not multipart at all get the same
  // refusal.
  EXPECT_EQ(raw("multipart/form-data", "x").body, "Invalid `boundary` for `multipart/form-data` request");
  EXPECT_EQ(raw("application/json", "{}").body, "Invalid `boundary` for `multipart/form-data` request");
  // A body that ends inside a part's content or inside its headers.
  const std::string cut_content = std::string("--") + kBoundary +
                                  "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"cut.txt\"\r\n\r\nhalf";
  EXPECT_EQ(raw(type, cut_content).body, "Error parsing `multipart/form-data` request");
  // The next part's headers cut off: an error, not a success with files missing.
  const std::string one_part = multipart_body({{"first.txt", "1"}});
  // The last four bytes removed are the final dashes and CRLF of the closing delimiter, so the
  // body ends on a bare boundary followed by a part whose headers stop in the middle.
  const Reply truncated = raw(type, one_part.substr(0, one_part.size() - 4) + "\r\nContent-Disposition: form-da");
  EXPECT_EQ(truncated.status, 400);
  EXPECT_EQ(truncated.body, "Error parsing `multipart/form-data` request");
  // The complete first part is written before the parse fails, as with a bad name, while the cut
  // part is not.
  EXPECT_EQ(read_bytes(server_.dir / "first.txt"), "1");
  EXPECT_FALSE(fs::exists(server_.dir / "cut.txt"));
  EXPECT_FALSE(has_temporary_file(server_.dir));
}

TEST_F(FileRoutes, LargeUploadsStreamToDiskAndCutOffOnesLeaveNothing) {
  // 50 MiB; a body held whole in memory would raise the peak by about this much, so the check
  // below allows less than half of it, 25 MiB.
  constexpr std::size_t kSize = 50 * 1024 * 1024;
  const std::string target = "/api/servers" + base_ + "/files/upload?dir=big";
  reset_peak_memory();
  const std::size_t before = peak_memory();
  {
    StreamedUpload upload(web_->port(), target, kSize);
    upload.send_content(0, kSize);
    const std::string answer = upload.finish();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 204")) << answer.substr(0, 200);
  }
  // A body held in memory grows the peak by its whole size; what the threads
  // that carried it touch (their stacks and caches, more on a machine of
  // many cores) stays well under half of it.
  const std::size_t growth = peak_memory_growth(before);
  EXPECT_LT(growth, kSize / 2) << "peak memory grew by " << growth << " bytes";
  // The streamed content lands as big.bin under the big folder named in the query.
  ASSERT_EQ(fs::file_size(server_.dir / "big/big.bin"), kSize);
  std::ifstream written(server_.dir / "big/big.bin", std::ios::binary);
  // Reading in 1 MiB pieces, 50 of them, and checking every 4093rd byte of each against byte_at,
  // 257 samples a piece, verifies content and order without comparing all 50 MiB.
  std::string piece(1 << 20, '\0');
  for (std::size_t at = 0; at < kSize; at += piece.size()) {
    written.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    for (std::size_t i = 0; i < piece.size(); i += 4093) {
      ASSERT_EQ(piece[i], StreamedUpload::byte_at(at + i)) << "at " << at + i;
    }
  }

  // Cut off half-way, once the server is writing: no partial file stays.
  fs::remove(server_.dir / "big/big.bin");
  {
    // 8 MiB is announced but only 4 MiB sent; waiting for a temporary file ensures the server has
    // begun writing before the connection is dropped.
    StreamedUpload upload(web_->port(), target, 8 * 1024 * 1024);
    upload.send_content(0, 4 * 1024 * 1024);
    ASSERT_TRUE(eventually([&] { return has_temporary_file(server_.dir / "big"); }));
    upload.drop();
  }
  // After the drop the temporary file must go away, and no big.bin may take its place.
  EXPECT_TRUE(eventually([&] { return !has_temporary_file(server_.dir / "big"); }));
  EXPECT_FALSE(fs::exists(server_.dir / "big/big.bin"));
}

TEST_F(FileRoutes, EnablingRenamesBySuffix) {
  struct Case {
    const char* file;     // created first unless empty
    const char* path;
    bool enabled;
    int status;
    const char* answer;   // new_name, or the error text
    const char* after;    // the file that exists afterwards, if any
  };
  // Only a lowercase .disabled suffix counts: c.disabled.disabled loses one suffix and
  // d.jar.DISABLED gains one. A missing file still returns the computed new_name with 200, and an
  // empty or folder path is refused.
  const std::vector<Case> cases = {
      {"mods/a.jar.disabled", "mods/a.jar.disabled", true, 200, "a.jar", "mods/a.jar"},
      {"mods/b.jar", "mods/b.jar", false, 200, "b.jar.disabled", "mods/b.jar.disabled"},
      {"", "mods/missing.jar", true, 200, "missing.jar", ""},
      {"", "mods/missing.jar.disabled", false, 200, "missing.jar.disabled", ""},
      {"mods/c.disabled.disabled", "mods/c.disabled.disabled", true, 200, "c.disabled", "mods/c.disabled"},
      {"mods/d.jar.DISABLED", "mods/d.jar.DISABLED", false, 200, "d.jar.DISABLED.disabled",
       "mods/d.jar.DISABLED.disabled"},
      {"", "", true, 400, "that's a folder, not a file", ""},
      {"", "mods", false, 400, "that's a folder, not a file", ""},
  };
  for (const auto& c : cases) {
    if (*c.file != '\0') write_bytes(server_.dir / c.file, "x");
    // The body is built by hand; none of these paths needs JSON escaping.
    const std::string body = std::string(R"({"path":")") + c.path + R"(","enabled":)" + (c.enabled ? "true" : "false") + "}";
    const Reply reply = post_json(base_ + "/files/enabled", body);
    EXPECT_EQ(reply.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(boost::json::parse(reply.body).at("new_name").as_string(), c.answer) << c.path;
    } else {
      EXPECT_EQ(reply.body, c.answer) << c.path;
    }
    if (*c.after != '\0') {
      EXPECT_TRUE(fs::exists(server_.dir / c.after)) << c.path;
    }
  }
  // A link is renamed as the link.
  write_bytes(server_.dir / "mods/real.jar", "real");
  // The link is renamed as the link, and its target keeps its name and bytes.
  fs::create_symlink(server_.dir / "mods/real.jar", server_.dir / "mods/link.jar");
  EXPECT_EQ(post_json(base_ + "/files/enabled", R"({"path":"mods/link.jar","enabled":false})").status, 200);
  EXPECT_TRUE(fs::is_symlink(server_.dir / "mods/link.jar.disabled"));
  EXPECT_EQ(read_bytes(server_.dir / "mods/real.jar"), "real");
}

TEST_F(FileRoutes, FilesOnDiskWhoseNamesTheRuleRefusesStayManageable) {
  // Made by a plugin or another program; only the reserved form stays as it is.
  struct Case {
    std::string name;
    bool renamed;
  };
  // Names that another program could have put on disk are disabled and enabled back. Only the
  // reserved form is refused, since its disabled name would still begin with .hollowquill~.
  const std::vector<Case> cases = {
      {"zero\xE2\x80\x8Bwidth.jar", true},
      {"\xEF\xBB\xBF" "bom.jar", true},
      {"invoice\xE2\x80\xAEraj.exe.jar", true},
      {"esc\x1B[2J.jar", true},
      {".hollowquill~upload~0123456789abcdef", false},
  };
  // boost::json serializes the body, so names holding control bytes are escaped properly inside
  // the JSON string.
  const auto rename = [&](const std::string& path, bool enabled) {
    boost::json::object body{{"path", path}, {"enabled", enabled}};
    return post_json(base_ + "/files/enabled", boost::json::serialize(body));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::shown_name(c.name));
    write_bytes(server_.dir / "mods" / c.name, "bytes of " + c.name);
    const Reply disabled = rename("mods/" + c.name, false);
    if (!c.renamed) {
      EXPECT_EQ(disabled.status, 400);
      EXPECT_EQ(disabled.body,
                "the file cannot be disabled: its new name has the form Hollowquill keeps for its own working files");
      // The refused rename leaves the folder holding only the original file with its bytes.
      EXPECT_EQ(snapshot(server_.dir / "mods"), (std::map<std::string, std::string>{{c.name, "bytes of " + c.name}}));
      fs::remove(server_.dir / "mods" / c.name);
      continue;
    }
    ASSERT_EQ(disabled.status, 200) << disabled.body;
    EXPECT_EQ(boost::json::parse(disabled.body).at("new_name").as_string(), c.name + ".disabled");
    const Reply enabled = rename("mods/" + c.name + ".disabled", true);
    ASSERT_EQ(enabled.status, 200) << enabled.body;
    EXPECT_EQ(boost::json::parse(enabled.body).at("new_name").as_string(), c.name);
    // Back under its own name, byte for byte.
    EXPECT_EQ(snapshot(server_.dir / "mods"), (std::map<std::string, std::string>{{c.name, "bytes of " + c.name}}));
    fs::remove(server_.dir / "mods" / c.name);
  }

  // A rename is refused for the faults its new name adds, and always for the
  // reserved form.
  struct Rule {
    std::string name;
    std::string new_name;
    std::string refusal;  // empty: allowed
  };
  // check_new_name compares the old name with the new: a fault already in the old name may stay,
  // as the second and third rows show, while one the new name adds is refused. The reserved prefix
  // is refused even when the old name has it.
  const std::vector<Rule> rules = {
      {"a.jar", "a.jar.disabled", ""},
      {"a\xE2\x80\x8B.jar", "a\xE2\x80\x8B.jar.disabled", ""},
      {"a\x01.jar.disabled", "a\x01.jar", ""},
      {"a.jar", "a\xE2\x80\x8B.jar", "the file cannot be disabled: its new name holds invisible or direction-changing characters"},
      {"a\xE2\x80\x8B.jar", "a\xE2\x80\x8B\x01.jar", "the file cannot be disabled: its new name holds control characters"},
      {".hollowquill~x", ".hollowquill~x.disabled",
       "the file cannot be disabled: its new name has the form Hollowquill keeps for its own working files"},
  };
  for (const auto& rule : rules) {
    const auto checked = server::files::check_new_name(rule.name, rule.new_name, false);
    // A passing check yields an empty string, matching the empty refusal of the allowed rows.
    EXPECT_EQ(checked ? std::string() : checked.error().message, rule.refusal) << platform::shown_name(rule.new_name);
  }
}

TEST_F(FileRoutes, BelowAContentFolderLinksThatStayInsideTheServerFolderAreFollowed) {
  const fs::path dir = server_.dir;
  write_bytes(dir / "shared/config.yml", "config");
  write_bytes(dir / "shared/extra.jar", "extra");
  fs::create_directories(dir / "plugins");
  // The relative target ../shared resolves inside the server folder, so changes made through
  // Shared reach shared; Out leads to the sentinel and is refused.
  fs::create_directory_symlink("../shared", dir / "plugins/Shared");
  fs::create_directory_symlink(sentinel_, dir / "plugins/Out");
  const auto sentinel_before = snapshot(sentinel_);

  EXPECT_EQ(call("DELETE", base_ + "/files?path=plugins%2FShared%2Fconfig.yml").status, 204);
  const Reply disabled = post_json(base_ + "/files/enabled", R"({"path":"plugins/Shared/extra.jar","enabled":false})");
  EXPECT_EQ(disabled.status, 200) << disabled.body;
  // shared now holds only the renamed jar: config.yml was deleted through the link and extra.jar
  // disabled through it.
  EXPECT_EQ(snapshot(dir / "shared"), (std::map<std::string, std::string>{{"extra.jar.disabled", "extra"}}));

  const Reply deleted = call("DELETE", base_ + "/files?path=plugins%2FOut%2Fkeep.txt");
  EXPECT_EQ(deleted.status, 400);
  EXPECT_EQ(deleted.body, kEscapes);
  const Reply refused = post_json(base_ + "/files/enabled", R"({"path":"plugins/Out/keep.txt","enabled":false})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, kEscapes);
  EXPECT_EQ(snapshot(sentinel_), sentinel_before);
  // Working through the links leaves both links in place.
  EXPECT_TRUE(fs::is_symlink(dir / "plugins/Shared"));
  EXPECT_TRUE(fs::is_symlink(dir / "plugins/Out"));
}

TEST_F(FileRoutes, ContentChangesOfAnOnlineServerAdviseARestart) {
  write_bytes(server_.dir / "mods/a.jar", "a");
  write_bytes(server_.dir / "notes.txt", "n");
  // The copy is marked online in the manager so that deletes are judged for a restart.
  auto online = server_;
  online.status = server::ServerStatus::online;
  manager_run(manager().upsert(online));
  EXPECT_EQ(call("DELETE", base_ + "/files?path=notes.txt").status, 204);
  // Deleting a file outside mods recommends no restart; deleting a jar under mods does, with the
  // reason below.
  EXPECT_FALSE(manager_run(manager().get(server_.id))->restart_recommended);
  EXPECT_EQ(call("DELETE", base_ + "/files?path=mods%2Fa.jar").status, 204);
  const auto after = manager_run(manager().get(server_.id));
  EXPECT_TRUE(after->restart_recommended);
  EXPECT_EQ(after->restart_reason, "A mod/plugin change needs a restart to take effect.");
  // With no path the target is the root folder, which is refused.
  EXPECT_EQ(call("DELETE", base_ + "/files").body, "refusing to delete the server's root folder");
  EXPECT_EQ(call("DELETE", base_ + "/files?path=gone").body, "No such file or directory (os error 2)");
}

TEST_F(FileRoutes, TheFileManagerIsStartedOnTheFolderOrTheFilesFolder) {
  // The server folder is removed first; GET /folder reports its path and makes it again.
  fs::remove_all(server_.dir);
  const Reply folder = call("GET", base_ + "/folder");
  ASSERT_EQ(folder.status, 200);
  EXPECT_EQ(boost::json::parse(folder.body).at("path").as_string(), server_.dir.string());
  EXPECT_TRUE(fs::is_directory(server_.dir));

  EXPECT_EQ(call("POST", base_ + "/folder").status, 204);
  // The opener runs apart from the request, so the log is polled until its line appears.
  ASSERT_TRUE(eventually([&] { return opener_calls().size() == 1; }));
  EXPECT_EQ(opener_calls()[0], server_.dir.string());

  write_bytes(server_.dir / "mods/a b.jar", "a");
  // While the file manager started for the folder still runs, a reveal for
  // the same server starts nothing: ask until one has started.
  ASSERT_TRUE(eventually([&] {
    EXPECT_EQ(post_json(base_ + "/files/reveal", R"({"path":"mods/a b.jar"})").status, 204);
    if (opener_calls().size() >= 2) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return false;
  }));
  // The second opener call names the canonical folder that holds the file, not the file itself.
  EXPECT_EQ(opener_calls()[1], fs::canonical(server_.dir / "mods").string());
  // A file that does not exist gets its own refusal instead of opening a folder.
  EXPECT_EQ(post_json(base_ + "/files/reveal", R"({"path":"mods/none.jar"})").body, "file not found");

  const auto missing = temp_.path() / "no-such-program";
  ::setenv("HOLLOWQUILL_OPENER", missing.c_str(), 1);
  // Once the file manager started last has ended, the missing one is named.
  const std::string told =
      "could not open the folder: " + missing.string() + " cannot be started (No such file or directory)";
  EXPECT_TRUE(eventually([&] {
    if (call("POST", base_ + "/folder").body == told) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return false;
  }));
}

// A file manager that cannot open anything (xdg-open without a method for
// folders ends with 3) fails both routes with its own first line, or its
// exit status when it says nothing; one that exits 0 opened.
TEST_F(FileRoutes, AFileManagerThatFailsFailsTheRequest) {
  write_bytes(server_.dir / "mods/a b.jar", "a");
  const std::string folder = server_.dir.string();
  // The reveal refusal names the canonical mods folder, the argument the opener gets for a reveal.
  const std::string mods = fs::canonical(server_.dir / "mods").string();
  struct Case {
    const char* name;
    std::string script;
    int status;
    std::string open_body;
    std::string reveal_body;
  };
  const std::vector<Case> cases{
      {"no method, exit 3",
       "echo \"xdg-open: no method available for opening '$1'\" >&2; exit 3\n", 400,
       "could not open the folder: xdg-open: no method available for opening '" + folder + "'",
       "could not show the file: xdg-open: no method available for opening '" + mods + "'"},
      {"silent, exit 3", "exit 3\n", 400, "could not open the folder: exit status 3",
       "could not show the file: exit status 3"},
      {"exit 0", "exit 0\n", 204, "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opener = temp_.path() / ("opener-" + std::to_string(++n));
    // Each case's script logs its arguments like the fixture's opener and then runs the case's
    // lines, so every case adds two log lines: one for the folder and one for the reveal.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opener_log_.string() << "'\n" << c.script;
    fs::permissions(opener, fs::perms::owner_all);
    ::setenv("HOLLOWQUILL_OPENER", opener.c_str(), 1);
    const Reply opened = call("POST", base_ + "/folder");
    // The folder route and the reveal share the status, and each puts its own prefix before the
    // opener's text.
    EXPECT_EQ(opened.status, c.status);
    EXPECT_EQ(opened.body, c.open_body);
    const Reply shown = post_json(base_ + "/files/reveal", R"({"path":"mods/a b.jar"})");
    EXPECT_EQ(shown.status, c.status);
    EXPECT_EQ(shown.body, c.reveal_body);
  }
  EXPECT_EQ(opener_calls().size(), 2 * cases.size());
}

TEST_F(FileRoutes, TheIconHoldsUpToFiveMebibytes) {
  EXPECT_EQ(call("GET", base_ + "/icon").status, 404);
  // Exactly 5 MiB is accepted; with two file parts in the form, the stored icon is the second.
  const std::string exact(5 * 1024 * 1024, 'i');
  EXPECT_EQ(post_form(base_ + "/icon", {{"icon.png", "first"}, {"icon.png", exact}}).status, 204);
  const Reply icon = call("GET", base_ + "/icon");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.body, exact);
  EXPECT_EQ(icon.header("content-type"), "application/octet-stream");
  EXPECT_EQ(icon.header("cache-control"), "no-cache");
  // Each icon reply carries no-cache and nosniff, so a browser neither reuses a stale icon nor
  // guesses a type from its bytes.
  EXPECT_EQ(icon.header("x-content-type-options"), "nosniff");

  // One byte over 5 MiB is refused, and the stored icon keeps its earlier size.
  const Reply larger = post_form(base_ + "/icon", {{"icon.png", exact + "!"}});
  EXPECT_EQ(larger.status, 400);
  EXPECT_EQ(larger.body, "icon must be under 5 MB");
  EXPECT_EQ(call("GET", base_ + "/icon").body.size(), exact.size());
  const std::string stranger = "/" + server::ServerId::random().to_string() + "/icon";
  // For an unknown server the size is refused before the server is looked up, while a small icon
  // gets no such server.
  EXPECT_EQ(post_form(stranger, {{"i", exact + "!"}}).body, "icon must be under 5 MB");
  EXPECT_EQ(post_form(stranger, {{"i", "x"}}).body, "no such server");
  // A form with no parts is refused, but an empty file part is accepted and stored as an empty
  // icon.
  EXPECT_EQ(post_form(base_ + "/icon", {}).body, "no file uploaded");
  EXPECT_EQ(post_form(base_ + "/icon", {{"i", ""}}).status, 204);
  const Reply empty = call("GET", base_ + "/icon");
  EXPECT_EQ(empty.status, 200);
  EXPECT_TRUE(empty.body.empty());
}

}  // namespace
}  // namespace hq::web::testing
