/*
 * Checks Endpoints::from_environment: a set variable overrides its endpoint with any trailing
 * slash dropped, an empty value counts as unset and keeps the default, and a comma list is split
 * with empty entries skipped. Endpoints with no variable set keep their defaults.
 */
#include "core/endpoints.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace hq::core {
namespace {

TEST(Endpoints, EnvironmentOverridesTheRealServices) {
  ::setenv("HOLLOWQUILL_MODRINTH_URL", "http://127.0.0.1:9000/v2/", 1);
  ::setenv("HOLLOWQUILL_PAPER_URL", "", 1);
  ::setenv("HOLLOWQUILL_PUBLIC_IP_URLS", "http://127.0.0.1:1,,http://127.0.0.1:2/", 1);
  const Endpoints e = Endpoints::from_environment();
  EXPECT_EQ(e.modrinth, "http://127.0.0.1:9000/v2");  // no final slash
  EXPECT_EQ(e.paper, Endpoints::defaults().paper);     // empty means unset
  EXPECT_EQ(e.public_ip, (std::vector<std::string>{"http://127.0.0.1:1", "http://127.0.0.1:2"}));
  EXPECT_EQ(e.manifest, "https://piston-meta.mojang.com");
  ::unsetenv("HOLLOWQUILL_MODRINTH_URL");
  ::unsetenv("HOLLOWQUILL_PAPER_URL");
  ::unsetenv("HOLLOWQUILL_PUBLIC_IP_URLS");
}

}  // namespace
}  // namespace hq::core
