/*
 * Tests the JSON form of a manifest and its store. Each path maps to a pair of a time and a size,
 * written pretty-printed in path order, and must read back equal. Paths whose bytes are not UTF-8
 * move to a hex-keyed member of their own. The reader refuses text that is not a manifest, and the
 * store loads a missing or broken file as empty.
 */
#include "server/backup/manifest_json.hpp"
#include "server/backup/manifest_store.hpp"

#include "backup/backup_test_util.hpp"

#include <gtest/gtest.h>

namespace hq::server::backup {
namespace {

// The output lists "ops.json" before the region file although it was added second, and an empty
// manifest still writes an empty "files" object.
TEST(ManifestJson, WritesThePrettyFormInPathOrder) {
  Manifest manifest;
  manifest.files["world/region/r.0.0.mca"] = {1700000000, 8192};
  manifest.files["ops.json"] = {0, 2};
  EXPECT_EQ(write_manifest_json(manifest),
            "{\n"
            "  \"files\": {\n"
            "    \"ops.json\": [\n"
            "      0,\n"
            "      2\n"
            "    ],\n"
            "    \"world/region/r.0.0.mca\": [\n"
            "      1700000000,\n"
            "      8192\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(write_manifest_json(Manifest{}), "{\n  \"files\": {}\n}");
}

TEST(ManifestJson, ReadsWhatItWritesIncludingOddNames) {
  Manifest manifest;
  // Edge values: a negative time, the largest unsigned 64-bit size and the largest signed 64-bit
  // time. The key also holds a quote and a backslash, which must be escaped.
  manifest.files["world/quote\"and\\slash"] = {-5, 18446744073709551615ull};
  manifest.files["world/ünïcode.dat"] = {9223372036854775807ll, 0};
  EXPECT_EQ(read_manifest_json(write_manifest_json(manifest)), manifest);
}

// A path whose bytes are not UTF-8 cannot be a JSON key: it travels
// hex-encoded in a member of its own, which manifests without such paths
// (every earlier version's among them) do not have.
TEST(ManifestJson, KeepsPathsThatAreNotUtf8InAMemberOfTheirOwn) {
  Manifest manifest;
  // The lone \xe9 byte is not valid UTF-8, so this path leaves "files" and is keyed under
  // "files_hex" by the hex of its bytes, two digits per byte.
  manifest.files["world/data/caf\xe9.dat"] = {100, 5};
  manifest.files["ops.json"] = {0, 2};
  const std::string text = write_manifest_json(manifest);
  EXPECT_EQ(text,
            "{\n"
            "  \"files\": {\n"
            "    \"ops.json\": [\n"
            "      0,\n"
            "      2\n"
            "    ]\n"
            "  },\n"
            "  \"files_hex\": {\n"
            "    \"776f726c642f646174612f636166e92e646174\": [\n"
            "      100,\n"
            "      5\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(read_manifest_json(text), manifest);
  // In order: "files_hex" not an object, an odd number of hex digits, digits that are not hex, an
  // empty key, and a pair short of its second number.
  for (const char* damaged : {
           "{\"files\": {}, \"files_hex\": []}",
           "{\"files\": {}, \"files_hex\": {\"6\": [1, 2]}}",
           "{\"files\": {}, \"files_hex\": {\"zz\": [1, 2]}}",
           "{\"files\": {}, \"files_hex\": {\"\": [1, 2]}}",
           "{\"files\": {}, \"files_hex\": {\"61\": [1]}}",
       }) {
    EXPECT_FALSE(read_manifest_json(damaged).has_value()) << damaged;
  }
}

TEST(ManifestJson, RefusesDocumentsThatAreNotAManifest) {
  const char* cases[] = {
      "",
      "{\"files\": {\"a\": [1, 2]}",             // cut short
      "{\"files\": {}} x",                       // trailing text
      "{\"other\": {}}",                         // no files
      "{\"files\": []}",                         // files not an object
      "{\"files\": {\"a\": [1]}}",               // one element
      "{\"files\": {\"a\": [1, 2, 3]}}",         // three elements
      "{\"files\": {\"a\": [1.5, 2]}}",          // not an integer
      "{\"files\": {\"a\": [1, -2]}}",           // negative size
      "{\"files\": {\"a\": [9223372036854775808, 2]}}",  // time beyond 64-bit signed
      "{\"files\": {\"a\": {\"m\": 1}}}",
  };
  for (const char* text : cases) EXPECT_FALSE(read_manifest_json(text).has_value()) << text;
  // Surrounding whitespace and unknown members are accepted; only a well-formed "files" object is
  // required.
  EXPECT_TRUE(read_manifest_json(" {\"extra\": 1, \"files\": {}} \n").has_value());
}

TEST(ManifestStore, MissingOrBrokenFilesLoadAsEmptyAndSavesReplaceWhole) {
  testing::TempDir server;
  EXPECT_TRUE(load_manifest(server.path()).files.empty());

  Manifest manifest;
  manifest.files["level.dat"] = {42, 7};
  ASSERT_TRUE(save_manifest(server.path(), manifest));
  EXPECT_EQ(load_manifest(server.path()), manifest);
  // After a save, backups/ holds just the manifest file.
  EXPECT_EQ(testing::snapshot(server / "backups").size(), 1u) << "no temporary file stays behind";

  // A truncated document loads as empty rather than as an error.
  testing::write_file(manifest_path(server.path()), "{\"files\": {\"level.dat\": [42,");
  EXPECT_TRUE(load_manifest(server.path()).files.empty());
}

}  // namespace
}  // namespace hq::server::backup
