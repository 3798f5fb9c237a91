#include "server/mod_resolver/verified_download.hpp"

#include "modrinth/verified_file.hpp"

namespace hq::server::mod_resolver {

core::Task<core::Result<std::string>> download_verified(const modrinth::ModrinthClient& client,
                                                        modrinth::VersionFile file) {
  if (!modrinth::has_digest(file)) co_return modrinth::verify_download(file, {}).error();
  auto bytes = co_await client.download(file.url);
  if (!bytes) co_return std::move(bytes).error();
  if (auto verified = modrinth::verify_download(file, *bytes); !verified) co_return std::move(verified).error();
  co_return std::move(bytes).value();
}

}  // namespace hq::server::mod_resolver
