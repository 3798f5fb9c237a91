#pragma once
// One row of the cloud host registry's `hosts` table. The fields are declared
// in alphabetical order, which is the order the registry is sent them in.

#include "core/codec/describe.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace hq::supabase {

struct HostRow {
  std::string host_name;
  std::string id;
  std::string last_seen;  // set by SupabaseClient::upsert_host when it sends
  std::string local_ip;
  std::string mdns_hostname;  // without the final dot
  std::uint16_t port = 8080;

  friend bool operator==(const HostRow&, const HostRow&) = default;
};

inline auto describe(codec::tag_t<HostRow>) {
  using R = HostRow;
  return codec::record<R>("HostRow", codec::field("host_name", &R::host_name), codec::field("id", &R::id),
                          codec::field("last_seen", &R::last_seen), codec::field("local_ip", &R::local_ip),
                          codec::field("mdns_hostname", &R::mdns_hostname), codec::field("port", &R::port));
}

// RFC 3339 text in UTC with the offset written "+00:00" and a fraction of 3, 6
// or 9 digits only when it is not zero: "2026-12-15T10:00:00.5+00:00" is
// written "2026-12-15T10:00:00.500+00:00".
std::string registry_time(std::chrono::system_clock::time_point time);

// This computer's name as the registry shows it: the system's host name with
// invalid UTF-8 replaced, "Hollowquill Host" when it cannot be read.
std::string computer_name();

}  // namespace hq::supabase
