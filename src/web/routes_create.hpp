#pragma once
// POST /servers of the API router (nested under /api): creates a server from
// the posted settings, publishes the server list on the status channel
// whatever the outcome, then answers 200 with the new record or 400 with the
// reason.

#include "server/manager/app_state.hpp"
#include "server/manager/create.hpp"
#include "web/router.hpp"

#include <cstdint>
#include <memory>

namespace hq::web::routes {

// The smallest memory a server may be given: a Java server starts with an
// initial heap of at least this much.
inline constexpr std::uint32_t kMinimumRamMb = 512;

void add_create_route(Router& api, std::shared_ptr<server::AppState> state,
                      std::shared_ptr<const server::CreateServices> services);

}  // namespace hq::web::routes
