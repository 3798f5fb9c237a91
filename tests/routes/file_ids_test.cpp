// Entries named by their ids: every listed entry carries the id of its bytes,
// and every file route given an id acts on exactly those bytes, also where
// names are not UTF-8 (a plugin writing ISO-8859-1 names) and where two
// names show alike.

#include "routes/file_routes_fixture.hpp"
#include "server/files/entry_id.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <tuple>

namespace hq::web::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEscapes = "path escapes the server directory";
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// A listing's entries as (name, id, is_dir).
using Listed = std::set<std::tuple<std::string, std::string, bool>>;

Listed listed(const Reply& reply) {
  Listed entries;
  for (const auto& entry : boost::json::parse(reply.body).as_array()) {
    entries.emplace(entry.at("name").as_string(), entry.at("id").as_string(), entry.at("is_dir").as_bool());
  }
  return entries;
}

TEST_F(FileRoutes, EveryListedEntryCarriesTheIdOfItsBytes) {
  const fs::path plugins = server_.dir / "plugins";
  for (const std::string name : {"M\xFCller.yml", "M\xE4ller.yml", "normal.yml", "two\nlines.txt",
                                 "b\xEF\xBF\xBD.txt", "D\xE9p\xF4t/inner.txt"}) {
    write_bytes(plugins / name, name);
  }
  const Reply reply = call("GET", base_ + "/files?path=plugins");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(listed(reply), (Listed{
                               {"M" + kReplacement + "ller.yml", "plugins/M%FCller.yml", false},
                               {"M" + kReplacement + "ller.yml", "plugins/M%E4ller.yml", false},
                               {"normal.yml", "plugins/normal.yml", false},
                               {"two\nlines.txt", "plugins/two%0Alines.txt", false},
                               {"b" + kReplacement + ".txt", "plugins/b%EF%BF%BD.txt", false},
                               {"D" + kReplacement + "p" + kReplacement + "t", "plugins/D%E9p%F4t", true},
                           }));
  // Each id reads back to an entry's own bytes.
  for (const auto& [name, id, is_dir] : listed(reply)) {
    const auto bytes = server::files::entry_path(id);
    ASSERT_TRUE(bytes) << id;
    EXPECT_TRUE(fs::exists(server_.dir / *bytes)) << id;
  }
  // A folder is listed by its id, sent as it is, as by its path; the top by
  // the empty id.
  EXPECT_EQ(listed(call("GET", base_ + "/files?id=plugins/D%E9p%F4t")),
            (Listed{{"inner.txt", "plugins/D%E9p%F4t/inner.txt", false}}));
  EXPECT_EQ(call("GET", base_ + "/files?id=").body, call("GET", base_ + "/files").body);
  EXPECT_EQ(listed(call("GET", base_ + "/files?path=plugins%2F.%2Fnormal.yml%2F..%2FD%E9p%F4t")),
            (Listed{{"inner.txt", "plugins/D%E9p%F4t/inner.txt", false}}));
}

// `b\xff.txt` beside a real `b\uFFFD.txt`: whichever form names one of them
// removes that one only, and a folder or a link goes by its id as a whole.
TEST_F(FileRoutes, ADeleteRemovesTheBytesItNamesAndNothingElse) {
  const fs::path plugins = server_.dir / "plugins";
  const std::string raw = "b\xFF.txt";
  const std::string replaced = "b" + kReplacement + ".txt";
  struct Row {
    std::string query;
    std::vector<std::string> gone;  // of the plugins folder
  };
  const std::vector<Row> rows = {
      {"id=plugins/b%FF.txt", {raw}},
      {"id=plugins/b%ff.txt", {raw}},
      {"path=plugins/b%FF.txt", {raw}},
      {"id=plugins/b%EF%BF%BD.txt", {replaced}},
      {"path=plugins%2Fb%EF%BF%BD.txt", {replaced}},
      {"id=plugins/D%E9p%F4t", {"D\xE9p\xF4t/", "D\xE9p\xF4t/inner.txt"}},
      {"id=plugins/inside", {"inside"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query);
    fs::remove_all(server_.dir);
    write_bytes(plugins / raw, "raw");
    write_bytes(plugins / replaced, "replaced");
    write_bytes(plugins / "D\xE9p\xF4t/inner.txt", "inner");
    fs::create_directory_symlink(plugins / "D\xE9p\xF4t", plugins / "inside");
    auto expected = snapshot(plugins);
    for (const auto& name : row.gone) expected.erase(name);
    const Reply reply = call("DELETE", base_ + "/files?" + row.query);
    EXPECT_EQ(reply.status, 204) << reply.body;
    EXPECT_EQ(snapshot(plugins), expected);
  }
}

// A folder whose name is ISO-8859-1 can be listed, uploaded into, and its
// files downloaded, disabled, shown and deleted, each by its id; the same
// pair of names in mods/ each acts on its own file.
TEST_F(FileRoutes, AFolderWhoseNameIsNotUtf8IsUsedByItsId) {
  const fs::path depot = server_.dir / "D\xE9p\xF4t";
  write_bytes(depot / "M\xFCller.jar", "jar bytes");
  write_bytes(server_.dir / "mods/M\xFCller.jar", "ue");
  write_bytes(server_.dir / "mods/M\xE4ller.jar", "ae");

  EXPECT_EQ(post_form(base_ + "/files/upload?dir_id=D%E9p%F4t", {{"new.txt", "new"}}).status, 204);
  EXPECT_EQ(read_bytes(depot / "new.txt"), "new");
  EXPECT_EQ(listed(call("GET", base_ + "/files?id=D%E9p%F4t")),
            (Listed{{"M" + kReplacement + "ller.jar", "D%E9p%F4t/M%FCller.jar", false},
                    {"new.txt", "D%E9p%F4t/new.txt", false}}));

  const Reply download = call("GET", base_ + "/files/download?id=D%E9p%F4t/M%FCller.jar");
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, "jar bytes");
  EXPECT_EQ(download.header("content-disposition"),
            "attachment; filename=\"Mller.jar\"; filename*=UTF-8''M%EF%BF%BDller.jar");

  const Reply disabled = post_json(base_ + "/files/enabled", R"({"id":"D%E9p%F4t/M%FCller.jar","enabled":false})");
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_EQ(boost::json::parse(disabled.body).at("new_name").as_string(), "M" + kReplacement + "ller.jar.disabled");
  EXPECT_EQ(read_bytes(depot / "M\xFCller.jar.disabled"), "jar bytes");

  EXPECT_EQ(post_json(base_ + "/files/reveal", R"({"id":"D%E9p%F4t/M%FCller.jar.disabled"})").status, 204);
  ASSERT_TRUE(server::testing::eventually([&] { return !opener_calls().empty(); }));
  EXPECT_EQ(opener_calls().back(), depot.string());

  EXPECT_EQ(call("DELETE", base_ + "/files?id=D%E9p%F4t/new.txt").status, 204);
  EXPECT_FALSE(fs::exists(depot / "new.txt"));

  // The pair in mods/: each row acts on its own file.
  EXPECT_EQ(post_json(base_ + "/files/enabled", R"({"id":"mods/M%E4ller.jar","enabled":false})").status, 200);
  EXPECT_EQ(call("DELETE", base_ + "/files?id=mods/M%FCller.jar").status, 204);
  EXPECT_EQ(snapshot(server_.dir / "mods"), (std::map<std::string, std::string>{{"M\xE4ller.jar.disabled", "ae"}}));

  // A folder an upload makes is a name coming in, held to the name rule.
  const Reply made = post_form(base_ + "/files/upload?dir_id=N%E9w", {{"a.txt", "a"}});
  EXPECT_EQ(made.status, 400);
  EXPECT_EQ(made.body, "invalid folder name: folder names must be valid UTF-8");
  EXPECT_FALSE(fs::exists(server_.dir / "N\xE9w"));
}

// Each route reads `path` or `id` with the address, before it looks for the
// server: an id that names no single entry, one that is no id, and a
// request that gives both forms are refused, and nothing anywhere changes.
TEST_F(FileRoutes, IdsThatNameNoSingleEntryAreRefusedWithTheAddress) {
  write_bytes(server_.dir / "plugins/a.jar", "a");
  fs::create_directory_symlink(sentinel_, server_.dir / "out");
  const auto sentinel_before = snapshot(sentinel_);
  const auto server_before = snapshot(server_.dir);
  using Send = std::function<Reply(const std::string& server, const std::string& id)>;
  const std::vector<std::pair<const char*, Send>> routes = {
      {"list", [&](const std::string& s, const std::string& id) { return call("GET", s + "/files?id=" + id); }},
      {"download",
       [&](const std::string& s, const std::string& id) { return call("GET", s + "/files/download?id=" + id); }},
      {"delete", [&](const std::string& s, const std::string& id) { return call("DELETE", s + "/files?id=" + id); }},
      {"upload",
       [&](const std::string& s, const std::string& id) {
         return post_form(s + "/files/upload?dir_id=" + id, {{"x.txt", "x"}});
       }},
      {"enable",
       [&](const std::string& s, const std::string& id) {
         return post_json(s + "/files/enabled", R"({"id":")" + id + R"(","enabled":false})");
       }},
      {"reveal",
       [&](const std::string& s, const std::string& id) {
         return post_json(s + "/files/reveal", R"({"id":")" + id + R"("})");
       }},
  };
  const std::string invalid(server::files::kInvalidId);
  // Ids as the dashboard sends them, in the query and in JSON alike.
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"plugins/%00", kEscapes},     {"plugins/..", kEscapes},      {"./plugins", kEscapes},
      {"plugins//a.jar", kEscapes},  {"/plugins", kEscapes},        {"plugins/", kEscapes},
      {"..%2Fsentinel", kEscapes},   {"%2E%2E/sentinel", kEscapes}, {"plugins%2Fa.jar", kEscapes},
      {"100%", invalid},             {"a%2", invalid},              {"a+b", invalid},
      {"%G0", invalid},
  };
  const std::string stranger = "/" + server::ServerId::random().to_string();
  for (const auto& [route, send] : routes) {
    for (const auto& [id, refusal] : ids) {
      SCOPED_TRACE(std::string(route) + " " + id);
      for (const auto& server : {base_, stranger}) {
        const Reply reply = send(server, id);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, refusal);
      }
    }
  }
  const std::vector<std::pair<const char*, std::function<Reply(const std::string&)>>> both = {
      {"list", [&](const std::string& s) { return call("GET", s + "/files?path=plugins&id=plugins"); }},
      {"download", [&](const std::string& s) { return call("GET", s + "/files/download?id=a&path=a"); }},
      {"delete", [&](const std::string& s) { return call("DELETE", s + "/files?path=plugins%2Fa.jar&id=x"); }},
      {"upload",
       [&](const std::string& s) { return post_form(s + "/files/upload?dir=plugins&dir_id=plugins", {{"x", "x"}}); }},
      {"enable",
       [&](const std::string& s) {
         return post_json(s + "/files/enabled", R"({"path":"plugins/a.jar","id":"plugins/a.jar","enabled":false})");
       }},
      {"reveal", [&](const std::string& s) { return post_json(s + "/files/reveal", R"({"path":"a","id":"a"})"); }},
  };
  for (const auto& [route, send] : both) {
    SCOPED_TRACE(route);
    for (const auto& server : {base_, stranger}) {
      const Reply reply = send(server);
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, "give either path or id, not both");
    }
  }
  const Reply neither = post_json(base_ + "/files/enabled", R"({"enabled":false})");
  EXPECT_EQ(neither.status, 422);
  EXPECT_EQ(neither.body, "Failed to deserialize the JSON body into the target type: missing field `path`");
  EXPECT_EQ(call("GET", base_ + "/files?id=plugins&id=plugins").body,
            "Failed to deserialize query string: duplicate field `id`");

  EXPECT_EQ(snapshot(sentinel_), sentinel_before);
  EXPECT_EQ(snapshot(server_.dir), server_before);
  EXPECT_TRUE(opener_calls().empty());
}

}  // namespace
}  // namespace hq::web::testing
