// Reading Modrinth's answers into the records and writing them back.

#include "modrinth/records.hpp"

#include "core/codec/read.hpp"
#include "core/codec/write.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace hq::modrinth {
namespace {

// Reads a recorded answer from the tests' data folder as raw bytes, opened in binary so line
// endings stay as recorded. A file that cannot be opened gives an empty string instead of stopping
// here, so the problem shows up as a failed read in the test.
std::string data_file(const std::string& name) {
  std::ifstream in(std::filesystem::path(HQ_SOURCE_DIR) / "tests/modrinth/data" / name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A JSON object as (key, raw JSON value) members, so cases can drop, replace
// or repeat members and write numbers exactly as Modrinth might.
class Obj {
 public:
  // Keeps the members in the given order. text() writes them in that order, which is what lets
  // reversed() test that key order does not matter.
  Obj(std::initializer_list<std::pair<std::string, std::string>> members) : members_(members) {}

  // Drops every member with the key, including repeats added by plus.
  Obj without(const std::string& key) const {
    Obj copy = *this;
    std::erase_if(copy.members_, [&](const auto& m) { return m.first == key; });
    return copy;
  }
  // Replaces the member's value (or adds the member).
  Obj with(const std::string& key, std::string raw) const {
    Obj copy = *this;
    for (auto& m : copy.members_) {
      // Only the first member with the key is changed; a repeat added by plus keeps its own value.
      if (m.first == key) {
        m.second = std::move(raw);
        return copy;
      }
    }
    copy.members_.emplace_back(key, std::move(raw));
    return copy;
  }
  // Adds the member once more at the end.
  Obj plus(const std::string& key, std::string raw) const {
    Obj copy = *this;
    copy.members_.emplace_back(key, std::move(raw));
    return copy;
  }
  // Used to show that reading does not depend on the order of keys in the answer.
  Obj reversed() const {
    Obj copy = *this;
    std::reverse(copy.members_.begin(), copy.members_.end());
    return copy;
  }
  // Joins the members as "key":raw with commas. Neither keys nor values are escaped, so each raw
  // value must already be JSON text. Example: Obj{{"a","1"},{"b","null"}} gives {"a":1,"b":null}.
  std::string text() const {
    std::string out = "{";
    for (const auto& [key, raw] : members_) {
      // Anything past the opening brace means a member is already written, so a comma goes before
      // every member but the first.
      if (out.size() > 1) out += ',';
      out += '"' + key + "\":" + raw;
    }
    return out + "}";
  }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

// Default license and gallery image. Cases drop single members from these to see which ones the
// records require.
const Obj kLicense{{"id", R"("MIT")"}, {"name", R"("MIT License")"}, {"url", R"("https://mit.example")"}};
const Obj kImage{{"url", R"("https://img.example/1.png")"}, {"title", R"("One")"}, {"description", R"("First")"}};

// A complete project answer. The license object and the gallery array text can be swapped per
// case. published and updated are not real times; reading keeps them as plain text (see the
// key-order test).
Obj project(const Obj& license = kLicense, const std::string& gallery = "[" + kImage.text() + "]") {
  return Obj{{"id", R"("AABBCCDD")"},
             {"slug", R"("lithium")"},
             {"project_type", R"("mod")"},
             {"title", R"("Lithium")"},
             {"description", R"("Fast")"},
             {"body", R"("Long text")"},
             {"icon_url", R"("https://icon.example/i.png")"},
             {"downloads", "12"},
             {"followers", "3"},
             {"categories", R"(["optimization"])"},
             {"gallery", gallery},
             {"source_url", R"("https://src.example")"},
             {"issues_url", R"("https://issues.example")"},
             {"wiki_url", R"("https://wiki.example")"},
             {"discord_url", R"("https://discord.example")"},
             {"client_side", R"("optional")"},
             {"server_side", R"("required")"},
             {"game_versions", R"(["1.21.1"])"},
             {"loaders", R"(["fabric"])"},
             {"published", R"("2024-01-01 whenever")"},
             {"updated", R"("not a time")"},
             {"license", license.text()}};
}

// One search hit. Unlike a project, a hit counts "follows" and has "author" and "versions"
// members.
const Obj kHit{{"project_id", R"("AABBCCDD")"}, {"slug", R"("lithium")"},       {"title", R"("Lithium")"},
               {"description", R"("Fast")"},     {"icon_url", R"("https://i")"}, {"downloads", "5"},
               {"follows", "1"},                 {"categories", R"(["a"])"},     {"project_type", R"("mod")"},
               {"author", R"("jelly")"},         {"versions", R"(["1.21"])"},    {"client_side", R"("optional")"},
               {"server_side", R"("required")"}};

// Wraps one hit in a search page. total is raw text so cases can push it past the 32-bit limit.
std::string search_with(const Obj& hit, const std::string& total = "1") {
  return R"({"hits":[)" + hit.text() + R"(],"total_hits":)" + total + "}";
}

const Obj kFile{{"url", R"("https://cdn.example/a.jar")"},
                {"filename", R"("a.jar")"},
                {"primary", "true"},
                {"hashes", R"({"sha512":"ab","sha1":"cd"})"}};
const Obj kDependency{{"project_id", R"("P1")"}, {"version_id", R"("V1")"}, {"dependency_type", R"("required")"}};

// A version answer with exactly one dependency and one file, either of which can be replaced.
Obj version(const Obj& file = kFile, const Obj& dependency = kDependency) {
  return Obj{{"id", R"("V0")"},
             {"project_id", R"("P0")"},
             {"name", R"("Release 1")"},
             {"version_number", R"("1.0.0")"},
             {"game_versions", R"(["1.21.1"])"},
             {"loaders", R"(["fabric"])"},
             {"dependencies", "[" + dependency.text() + "]"},
             {"files", "[" + file.text() + "]"}};
}

std::string versions_list(const Obj& v) { return "[" + v.text() + "]"; }

const Obj kUser{{"username", R"("jelly")"}, {"avatar_url", R"("https://a")"}};
// One team member with the role Owner around the given user object.
std::string members_with(const Obj& user) { return R"([{"role":"Owner","user":)" + user.text() + "}]"; }

// Every answer shape the client reads, as a read into its record type.
enum class Shape { project, projects, search, versions, version, members, by_hash };

// Reads the text into the record type for the shape and keeps only success or the error, so one
// table can cover every type.
core::Status read_as(Shape shape, const std::string& text) {
  // Generic over each read's result type. The error is moved out because only its message is
  // checked.
  const auto status = [](auto result) -> core::Status {
    if (result) return core::success();
    return std::move(result).error();
  };
  switch (shape) {
    case Shape::project: return status(codec::read<ProjectDetail>(text));
    case Shape::projects: return status(codec::read<std::vector<ProjectDetail>>(text));
    case Shape::search: return status(codec::read<SearchResponse>(text));
    case Shape::versions: return status(codec::read<std::vector<ProjectVersion>>(text));
    case Shape::version: return status(codec::read<ProjectVersion>(text));
    case Shape::members: return status(codec::read<std::vector<TeamMember>>(text));
    case Shape::by_hash: return status(codec::read<VersionsByHash>(text));
  }
  // Reached only for a value outside the seven enumerators, since every one of them returns inside
  // the switch.
  return core::Error{"unknown shape"};
}

struct ReadCase {
  const char* name;
  Shape shape;
  std::string text;
  // Empty: the answer reads. Otherwise a part of the refusal's text.
  std::string refusal;
};

// The table shows the rules as the reads apply them. A missing member and a null one are
// different: project_type may be missing but not null, while icon_url may be either. Unknown
// members of any kind are ignored. A duplicate key is refused even when the first value is null.
// Keys are compared with their letter case. One bad element fails a whole list. Numbers must be
// plain integers within range.
TEST(ModrinthRecords, ReadingRulesAcceptAndRefuseAsAWhole) {
  // 2^64−1 is the largest u64, so it is accepted, while the case that adds one to it is refused.
  const std::string big = "18446744073709551615";
  const std::vector<ReadCase> cases = {
      // Projects.
      {"project as given", Shape::project, project().text(), ""},
      {"project without project_type", Shape::project, project().without("project_type").text(), ""},
      {"project_type null", Shape::project, project().with("project_type", "null").text(), "invalid type: null"},
      {"icon_url null", Shape::project, project().with("icon_url", "null").text(), ""},
      {"no optional links", Shape::project,
       project().without("icon_url").without("source_url").without("issues_url").without("wiki_url")
           .without("discord_url").text(), ""},
      {"license null", Shape::project, project().with("license", "null").text(), "invalid type: null"},
      {"no license", Shape::project, project().without("license").text(), "missing field `license`"},
      {"license without id", Shape::project, project(kLicense.without("id")).text(), "missing field `id`"},
      {"license without name", Shape::project, project(kLicense.without("name")).text(), "missing field `name`"},
      {"license without url", Shape::project, project(kLicense.without("url")).text(), ""},
      {"image without captions", Shape::project,
       project(kLicense, "[" + kImage.without("title").without("description").text() + "]").text(), ""},
      {"image without url", Shape::project, project(kLicense, "[" + kImage.without("url").text() + "]").text(),
       "missing field `url`"},
      {"empty gallery and categories", Shape::project, project(kLicense, "[]").with("categories", "[]").text(), ""},
      {"gallery null", Shape::project, project(kLicense, "null").text(), "invalid type: null"},
      {"downloads 0", Shape::project, project().with("downloads", "0").text(), ""},
      {"downloads at the 64-bit limit", Shape::project, project().with("downloads", big).text(), ""},
      {"downloads beyond 64 bits", Shape::project, project().with("downloads", "18446744073709551616").text(),
       "u64"},
      {"downloads -1", Shape::project, project().with("downloads", "-1").text(), "u64"},
      {"downloads 1.5", Shape::project, project().with("downloads", "1.5").text(), "u64"},
      {"downloads 1e3", Shape::project, project().with("downloads", "1e3").text(), "u64"},
      {"downloads as a string", Shape::project, project().with("downloads", R"("12")").text(), "u64"},
      {"title as a number", Shape::project, project().with("title", "7").text(), "expected a string"},
      {"unknown members of every kind", Shape::project,
       project().plus("team", R"({"a":[1,{"b":null}]})").plus("color", "null").plus("x", "-1.5e9").text(), ""},
      {"duplicate after null", Shape::project, project().with("icon_url", "null").plus("icon_url", R"("x")").text(),
       "duplicate field `icon_url`"},
      {"keys compared with case", Shape::project, project().without("slug").plus("Slug", R"("x")").text(),
       "missing field `slug`"},
      {"one bad project fails the list", Shape::projects,
       "[" + project().text() + "," + project().without("followers").text() + "]", "missing field `followers`"},
      {"trailing whitespace", Shape::project, project().text() + " \r\n\t", ""},
      {"trailing garbage", Shape::project, project().text() + " x", "trailing characters"},
      // Search pages and hits.
      {"total_hits at the 32-bit limit", Shape::search, search_with(kHit, "4294967295"), ""},
      {"total_hits beyond 32 bits", Shape::search, search_with(kHit, "4294967296"), "u32"},
      {"hits twice", Shape::search, R"({"hits":[],"hits":[],"total_hits":0})", "duplicate field `hits`"},
      {"hit without icon_url", Shape::search, search_with(kHit.without("icon_url")), ""},
      {"hit without side fields", Shape::search, search_with(kHit.without("client_side").without("server_side")), ""},
      {"hit client_side null", Shape::search, search_with(kHit.with("client_side", "null")), "invalid type: null"},
      {"hit server_side null", Shape::search, search_with(kHit.with("server_side", "null")), "invalid type: null"},
      {"hit without project_type", Shape::search, search_with(kHit.without("project_type")),
       "missing field `project_type`"},
      {"hit downloads negative", Shape::search, search_with(kHit.with("downloads", "-3")), "u64"},
      {"hit downloads fraction", Shape::search, search_with(kHit.with("downloads", "2.5")), "u64"},
      {"hit downloads at the 64-bit limit", Shape::search, search_with(kHit.with("downloads", big)), ""},
      // Versions, files and dependencies.
      {"no files", Shape::version, version().with("files", "[]").text(), ""},
      {"no dependencies key", Shape::version, version().without("dependencies").text(),
       "missing field `dependencies`"},
      {"empty dependencies", Shape::version, version().with("dependencies", "[]").text(), ""},
      {"file without hashes", Shape::versions, versions_list(version(kFile.without("hashes"))), ""},
      {"hashes null", Shape::versions, versions_list(version(kFile.with("hashes", "null"))), "invalid type: null"},
      {"hashes empty", Shape::versions, versions_list(version(kFile.with("hashes", "{}"))), ""},
      {"file without primary", Shape::versions, versions_list(version(kFile.without("primary"))),
       "missing field `primary`"},
      {"primary null", Shape::versions, versions_list(version(kFile.with("primary", "null"))), "invalid type: null"},
      {"primary as a number", Shape::versions, versions_list(version(kFile.with("primary", "1"))), "expected a boolean"},
      {"dependency type only", Shape::version,
       version(kFile, kDependency.without("project_id").without("version_id")).text(), ""},
      {"dependency without type", Shape::version, version(kFile, kDependency.without("dependency_type")).text(),
       "missing field `dependency_type`"},
      {"version answer as a string", Shape::version, R"("V0")", "invalid type: string"},
      // Members.
      {"member without avatar", Shape::members, members_with(kUser.without("avatar_url")), ""},
      {"member without username", Shape::members, members_with(kUser.without("username")),
       "missing field `username`"},
      // Look-up by digest.
      {"empty digest map", Shape::by_hash, "{}", ""},
      {"digest map with a bad version", Shape::by_hash, R"({"ab":)" + version().without("id").text() + "}",
       "missing field `id`"},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure reported inside this iteration.
    SCOPED_TRACE(c.name);
    const auto status = read_as(c.shape, c.text);
    if (c.refusal.empty()) {
      // gtest evaluates the streamed message only when the check fails, so error() is called only
      // on a failed status.
      EXPECT_TRUE(status.ok()) << status.error().message;
    } else {
      // An ASSERT returns from the whole test body, so the cases after a wrongly accepted refusal
      // do not run.
      ASSERT_FALSE(status.ok());
      EXPECT_NE(status.error().message.find(c.refusal), std::string::npos) << status.error().message;
    }
  }
}

// When a record is written back, every field is present. A missing optional text becomes null, and
// a missing project_type or side field becomes an empty string. Members unknown to the record,
// such as "environment" and "size", are left out.
TEST(ModrinthRecords, AbsentValuesAreWrittenBackInFull) {
  // A hit without icon and side fields, a project without type and links,
  // a file without hashes and a dependency without ids.
  const auto page = codec::read<SearchResponse>(
      search_with(kHit.without("icon_url").without("client_side").without("server_side").plus("environment", "{}")));
  ASSERT_TRUE(page.ok()) << page.error().message;
  EXPECT_EQ(codec::write_compact(*page),
            R"({"hits":[{"project_id":"AABBCCDD","slug":"lithium","title":"Lithium","description":"Fast",)"
            R"("icon_url":null,"downloads":5,"follows":1,"categories":["a"],"project_type":"mod",)"
            R"("author":"jelly","versions":["1.21"],"client_side":"","server_side":""}],"total_hits":1})");

  const auto bare = codec::read<ProjectDetail>(project(kLicense.without("url"), "[]")
                                                   .without("project_type").without("icon_url").without("wiki_url")
                                                   .text());
  ASSERT_TRUE(bare.ok()) << bare.error().message;
  EXPECT_EQ(bare->project_type, "");
  const std::string written = codec::write_compact(*bare);
  // The first 40 characters cover id, slug and the start of "project_type". This shows a field
  // missing from the answer is still written in its place in the record's order.
  EXPECT_EQ(written.substr(0, 40), R"({"id":"AABBCCDD","slug":"lithium","proje)");
  EXPECT_NE(written.find(R"("project_type":"")"), std::string::npos);
  EXPECT_NE(written.find(R"("icon_url":null)"), std::string::npos);
  EXPECT_NE(written.find(R"("wiki_url":null)"), std::string::npos);
  // The license url was missing from the answer and comes back as null, while id and name keep
  // their values.
  EXPECT_NE(written.find(R"("license":{"id":"MIT","name":"MIT License","url":null}})"), std::string::npos);

  const auto v = codec::read<ProjectVersion>(
      version(kFile.without("hashes").plus("size", "9"), kDependency.without("project_id").without("version_id")
                                                             .with("dependency_type", R"("Embedded ")"))
          .text());
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_EQ(codec::write_compact(*v),
            R"({"id":"V0","project_id":"P0","name":"Release 1","version_number":"1.0.0","game_versions":["1.21.1"],)"
            R"("loaders":["fabric"],"dependencies":[{"project_id":null,"version_id":null,"dependency_type":"Embedded "}],)"
            R"("files":[{"url":"https://cdn.example/a.jar","filename":"a.jar","primary":true,)"
            R"("hashes":{"sha512":null,"sha1":null}}]})");

  // Space around the object is accepted. The written members follow the record's order (hits, then
  // total_hits), not the answer's.
  EXPECT_EQ(codec::write_compact(*codec::read<SearchResponse>(R"( {"total_hits":0,"hits":[]} )")),
            R"({"hits":[],"total_hits":0})");
}

TEST(ModrinthRecords, KeyOrderOfTheAnswerDoesNotMatter) {
  const auto forward = codec::read<ProjectDetail>(project().text());
  const auto backward = codec::read<ProjectDetail>(project().reversed().text());
  ASSERT_TRUE(forward.ok() && backward.ok());
  EXPECT_EQ(codec::write_compact(*forward), codec::write_compact(*backward));
  // published is kept exactly as received, which shows it is read as plain text and not parsed as
  // a time.
  EXPECT_EQ(forward->published, "2024-01-01 whenever");
}

// A repeated key in the digest map is not refused, unlike a repeated member of a record. The later
// value replaces the earlier one, so one entry with id V9 remains.
TEST(ModrinthRecords, DigestMapKeepsTheLaterOfARepeatedKey) {
  const auto map = codec::read<VersionsByHash>(R"({"ab":)" + version().text() + R"(,"ab":)" +
                                               version().with("id", R"("V9")").text() + "}");
  ASSERT_TRUE(map.ok()) << map.error().message;
  ASSERT_EQ(map->size(), 1U);
  EXPECT_EQ(map->at("ab").id, "V9");
}

TEST(ModrinthRecords, RecordedAnswersRead) {
  const auto fabric_api = codec::read<ProjectDetail>(data_file("project_P7dR8mSH_fabric-api.json"));
  ASSERT_TRUE(fabric_api.ok()) << fabric_api.error().message;
  EXPECT_EQ(fabric_api->slug, "fabric-api");
  EXPECT_EQ(fabric_api->license.id, "Apache-2.0");
  // The recorded license has no usable url, and the optional reads as empty.
  EXPECT_FALSE(fabric_api->license.url);

  const auto discordsrv = codec::read<ProjectDetail>(data_file("project_discordsrv.json"));
  ASSERT_TRUE(discordsrv.ok()) << discordsrv.error().message;
  EXPECT_EQ(discordsrv->project_type, "mod");  // a plugin, as Modrinth types it
  EXPECT_EQ(discordsrv->server_side, "required");

  const auto bulk = codec::read<std::vector<ProjectDetail>>(data_file("projects_bulk_geyser.json"));
  ASSERT_TRUE(bulk.ok()) << bulk.error().message;
  ASSERT_EQ(bulk->size(), 1U);
  EXPECT_EQ(bulk->front().id, "wKkoqHrH");

  const auto page = codec::read<SearchResponse>(data_file("search.assembled.json"));
  ASSERT_TRUE(page.ok()) << page.error().message;
  EXPECT_EQ(page->total_hits, 61U);
  EXPECT_EQ(page->hits.at(0).project_id, "9uOewQZ0");

  const auto versions = codec::read<std::vector<ProjectVersion>>(data_file("project_fALzjamp_versions_fabric_1.21.1.json"));
  ASSERT_TRUE(versions.ok()) << versions.error().message;
  ASSERT_EQ(versions->size(), 1U);
  const auto& dependency = versions->front().dependencies.at(0);
  EXPECT_EQ(dependency.project_id, "P7dR8mSH");
  // The recorded dependency names a project but no version, so version_id reads as empty.
  EXPECT_FALSE(dependency.version_id);
  EXPECT_EQ(dependency.dependency_type, "required");

  const auto single = codec::read<ProjectVersion>(data_file("version_dPliWter.assembled.json"));
  ASSERT_TRUE(single.ok()) << single.error().message;
  EXPECT_EQ(single->files.at(0).hashes.sha1, "2b68d2bd507cd9f45fdd637ba32e8a47de6bda35");

  const auto members = codec::read<std::vector<TeamMember>>(data_file("project_members.assembled.json"));
  ASSERT_TRUE(members.ok()) << members.error().message;
  EXPECT_EQ(members->at(0).role, "Member");
  EXPECT_EQ(members->at(0).user.username, "my_user");

  const auto by_hash = codec::read<VersionsByHash>(data_file("version_files.response.assembled.json"));
  ASSERT_TRUE(by_hash.ok()) << by_hash.error().message;
  EXPECT_EQ(by_hash->size(), 1U);
  EXPECT_EQ(by_hash->at("2b68d2bd507cd9f45fdd637ba32e8a47de6bda35").id, "dPliWter");
}

}  // namespace
}  // namespace hq::modrinth
