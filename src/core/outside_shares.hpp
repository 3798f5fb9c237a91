#pragma once
// The bounded parts of the blocking pool that outside calls which may wait
// long on a slow service take, so that such a service never holds up file
// work, backups, the dashboard's files, starts and stops, nor requests of
// another kind:
//
//   lookups    the look-ups made for a dashboard request, one share of
//              max(1, pool/16) places for each LookupKind, so a kind whose
//              places are taken waits only behind its own kind;
//   transfers  the downloads and look-ups of installs and updates:
//              max(1, pool/8) places.
//
// Each outside call takes a place for its own duration only and never asks
// for one while it holds one; it waits without a thread.
//
//   auto place = co_await take_place(shares.lookups.of(LookupKind::versions), request.disconnected,
//                                    shares.bounds.place_wait);
//   if (!place) co_return ...;  // stopped, or place.waited_too_long: nothing was taken
//
// Every call in these shares is bounded (OutsideBounds): a dashboard look-up
// waits at most `place_wait` for its place, and every call at most
// `first_byte` for the first byte of its answer, after which it keeps the
// rate floor or ends.
//
// Other outside calls (sign-in, starts and creations, addresses, UPnP,
// Discord, the cloud registry) take no place of these shares.

#include "core/semaphore.hpp"
#include "core/unless_stopped.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

namespace hq::core {

// The kinds of dashboard look-ups, each queued in a share of its own.
enum class LookupKind {
  versions,  // the Minecraft versions the create dialog offers (the version manifest and documents)
  searches,  // Modrinth searches
  projects,  // Modrinth project pages: projects, their versions and members
  content,   // the content listing's look-ups
  exports,   // the look-ups of the modpack and client-mods exports
};
inline constexpr std::size_t kLookupKinds = 5;

// max(1, blocking_thread_count() / 16): the places of each look-up kind.
std::size_t lookup_places();
// max(1, blocking_thread_count() / 8).
std::size_t transfer_places();

// One share of lookup_places() for each kind. Copies share the same shares.
class LookupShares {
 public:
  LookupShares();
  const std::shared_ptr<Semaphore>& of(LookupKind kind) const noexcept {
    return shares_[static_cast<std::size_t>(kind)];
  }

 private:
  std::array<std::shared_ptr<Semaphore>, kLookupKinds> shares_;
};

// The time limits of the calls in the shares; the defaults are the product's.
struct OutsideBounds {
  // The longest a dashboard look-up waits for its place (installs and
  // updates wait their turn without a limit).
  std::chrono::milliseconds place_wait{std::chrono::seconds(30)};
  // The longest any call waits for the first byte of its answer.
  std::chrono::milliseconds first_byte{std::chrono::seconds(30)};
  // Then the slowest it may go: at least this many bytes a second on average
  // over any whole window, counted from its start (the floor the downloads
  // of server software keep, core/http/transfer_rate.hpp).
  std::uint64_t floor_bytes_per_second = 4096;
  std::chrono::milliseconds floor_window{std::chrono::seconds(60)};
};

struct OutsideShares {
  LookupShares lookups;
  std::shared_ptr<Semaphore> transfers = std::make_shared<Semaphore>(transfer_places());
  OutsideBounds bounds;
};

// How a wait for a place ended: with the place, or without one because its
// stop came or its limit passed.
struct PlaceWait {
  std::optional<Permit> permit;
  bool waited_too_long = false;  // no place within the limit

  explicit operator bool() const noexcept { return permit.has_value(); }
};

// A place of `share`, waited for until `stop` is requested or `limit` (when
// given) has passed. Without a share, an empty permit at once. The caller
// runs on a strand.
Task<PlaceWait> take_place(std::shared_ptr<Semaphore> share, std::stop_token stop,
                           std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace hq::core
