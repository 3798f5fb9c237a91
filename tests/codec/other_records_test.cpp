// Written forms of the listing, modpack and cloud records.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codec_test_support.hpp"
#include "core/codec/codec.hpp"
#include "server/model/cloud_settings.hpp"
#include "server/model/listings.hpp"
#include "server/model/mrpack_index.hpp"

namespace hq::server {
namespace {

using codec::testing::data_file;

// Writing keeps declaration order and writes every member; the kind enumerator comes out as its
// lowercase text and a size above the 32-bit range is written exactly, then reading the single
// written entry gives back an equal value.
TEST(OtherRecords, ListingsWriteEveryMember) {
  const BackupEntry backup{"delta-20240501-180307.zip", BackupKind::delta,
                           *codec::Timestamp::parse("2024-05-01T18:03:07Z"), 5000000000ull};
  EXPECT_EQ(codec::write_compact(std::vector<BackupEntry>{backup}),
            R"([{"filename":"delta-20240501-180307.zip","kind":"delta","taken_at":"2024-05-01T18:03:07Z","size_bytes":5000000000}])");
  EXPECT_EQ(*codec::read<BackupEntry>(codec::write_compact(backup)), backup);

  EXPECT_EQ(codec::write_compact(FileEntry{"D\xEF\xBF\xBDp\xEF\xBF\xBDt", true, 0, "D%E9p%F4t"}),
            "{\"name\":\"D\xEF\xBF\xBDp\xEF\xBF\xBDt\",\"is_dir\":true,\"size\":0,\"id\":\"D%E9p%F4t\"}");

  // Only four members are set; every optional member left empty is written as null rather than
  // left out, and the two booleans as false.
  ContentEntry unknown;
  unknown.filename = "custom.jar";
  unknown.content_dir = "mods";
  unknown.size = 42;
  unknown.id = "mods/custom.jar";
  EXPECT_EQ(codec::write_compact(unknown),
            R"({"filename":"custom.jar","content_dir":"mods","disabled":false,"size":42,"project_id":null,)"
            R"("slug":null,"project_type":null,"client_side":null,"title":null,"icon_url":null,)"
            R"("version_number":null,"update_available":false,"id":"mods/custom.jar"})");
}

TEST(OtherRecords, ModpackIndexPretty) {
  MrpackIndex index;
  index.game = "minecraft";
  index.version_id = "1.0.0";
  index.name = "My Pack";
  index.files.push_back(MrpackFile{"mods/sodium.jar", {"aa", "bb"}, {"required", "unsupported"},
                                   {"https://cdn.modrinth.com/data/x/sodium.jar"}, 123456789012ull});
  index.dependencies = {{"minecraft", "1.21.1"}, {"fabric-loader", "0.16.5"}};
  // The pretty form must match the stored data file byte for byte, so any change to indentation,
  // member order or number formatting needs that file changed too; reading the file back must give
  // the same index.
  EXPECT_EQ(codec::write_pretty(index), data_file("modrinth.index.json"));
  EXPECT_EQ(*codec::read<MrpackIndex>(data_file("modrinth.index.json")), index);
}

TEST(OtherRecords, CloudSettingsOrNull) {
  // An empty optional writes the bare null, and an engaged one writes the record itself with no
  // wrapper around it.
  EXPECT_EQ(codec::write_compact(std::optional<SupabaseSettings>{}), "null");
  EXPECT_EQ(codec::write_compact(std::optional<SupabaseSettings>{{"https://x.supabase.co", "key"}}),
            R"({"url":"https://x.supabase.co","anon_key":"key"})");
}

}  // namespace
}  // namespace hq::server
