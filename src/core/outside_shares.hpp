#pragma once
// The bounded parts of the blocking pool that outside calls which may wait
// long on a slow service take, so that such a service never holds up file
// work, backups, the dashboard's files, starts and stops:
//
//   lookups    the look-ups made for a dashboard request (versions, browsing,
//              the content listing, the exports): max(2, pool/4) places;
//   transfers  the downloads and look-ups of installs and updates:
//              max(1, pool/8) places.
//
// Each outside call takes a place for its own duration only and never asks
// for one while it holds one; it waits without a thread.
//
//   auto place = co_await take_place(shares.lookups, request.disconnected);
//   if (!place) co_return ...;  // stopped while waiting: nothing was taken
//
// Other outside calls (sign-in, starts and creations, addresses, UPnP,
// Discord, the cloud registry) take no place of these shares.

#include "core/semaphore.hpp"
#include "core/unless_stopped.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>

namespace hq::core {

// max(2, blocking_thread_count() / 4).
std::size_t lookup_places();
// max(1, blocking_thread_count() / 8).
std::size_t transfer_places();

struct OutsideShares {
  std::shared_ptr<Semaphore> lookups = std::make_shared<Semaphore>(lookup_places());
  std::shared_ptr<Semaphore> transfers = std::make_shared<Semaphore>(transfer_places());
};

// A place of `share`, waited for until `stop` is requested: nothing then.
// Without a share, an empty permit at once. The caller runs on a strand.
Task<std::optional<Permit>> take_place(std::shared_ptr<Semaphore> share, std::stop_token stop);

}  // namespace hq::core
