// Attachment names: nothing a file name holds can end the quoted value or
// add a header, and non-ASCII names keep their letters in the RFC 6266 form.

#include "web/content_disposition.hpp"

#include <gtest/gtest.h>

namespace hq::web {
namespace {

TEST(AttachmentDisposition, MakesEveryNameSafe) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"world.zip", R"(attachment; filename="world.zip")"},
      {R"(a"b\c.zip)", R"(attachment; filename="a\"b\\c.zip")"},
      {"evil\r\nSet-Cookie: x=1.zip", R"(attachment; filename="evilSet-Cookie: x=1.zip")"},
      {"Wörld 1.zip", "attachment; filename=\"Wrld 1.zip\"; filename*=UTF-8''W%C3%B6rld%201.zip"},
      {"\xe4\xb8\x96", "attachment; filename=\"download\"; filename*=UTF-8''%E4%B8%96"},
      {"", R"(attachment; filename="download")"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(attachment_disposition(name), expected) << name;
}

}  // namespace
}  // namespace hq::web
