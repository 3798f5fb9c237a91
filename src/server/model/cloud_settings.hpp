#pragma once
// The cloud host registry's settings, taken from the environment at start-up.

#include <string>

#include "core/codec/describe.hpp"

namespace hq::server {

struct SupabaseSettings {
  std::string url;
  std::string anon_key;

  friend bool operator==(const SupabaseSettings&, const SupabaseSettings&) = default;
};

inline auto describe(codec::tag_t<SupabaseSettings>) {
  using R = SupabaseSettings;
  return codec::record<R>("SupabaseSettings", codec::field("url", &R::url), codec::field("anon_key", &R::anon_key));
}

}  // namespace hq::server
