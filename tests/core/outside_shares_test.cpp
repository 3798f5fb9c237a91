#include "core/outside_shares.hpp"

#include "core/async_helpers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <vector>

namespace hq::core {
namespace {

using namespace std::chrono_literals;

// Every place of `share` that is free just now.
std::vector<Permit> take_all(Semaphore& share) {
  std::vector<Permit> taken;
  while (auto permit = share.try_acquire()) taken.push_back(std::move(*permit));
  return taken;
}

TEST(OutsideShares, EachLookUpKindQueuesInAShareOfItsOwnWithTheProductsBounds) {
  const std::size_t pool = blocking_thread_count();
  EXPECT_EQ(lookup_places(), std::max<std::size_t>(1, pool / 16));
  EXPECT_EQ(transfer_places(), std::max<std::size_t>(1, pool / 8));

  const OutsideShares shares;
  std::vector<std::vector<Permit>> held;
  for (const auto kind : {LookupKind::versions, LookupKind::searches, LookupKind::projects, LookupKind::content,
                          LookupKind::exports}) {
    // Every earlier kind's places are taken; this kind's are all free.
    held.push_back(take_all(*shares.lookups.of(kind)));
    EXPECT_EQ(held.back().size(), lookup_places()) << static_cast<int>(kind);
  }
  EXPECT_EQ(take_all(*shares.transfers).size(), transfer_places());
  // Copies share the same shares.
  const OutsideShares copy = shares;
  EXPECT_FALSE(copy.lookups.of(LookupKind::content)->try_acquire());

  // The limits the program keeps.
  const OutsideBounds bounds;
  EXPECT_EQ(bounds.place_wait, 30s);
  EXPECT_EQ(bounds.first_byte, 30s);
  EXPECT_EQ(bounds.floor_bytes_per_second, 4096U);
  EXPECT_EQ(bounds.floor_window, 60s);
}

TEST(OutsideShares, AWaitForAPlaceEndsAtItsLimitOrItsStopAndTakesNothing) {
  Runtime runtime(2);
  const auto strand = asio::make_strand(runtime.executor());
  const auto wait = [&](std::shared_ptr<Semaphore> share, std::stop_token stop,
                        std::optional<std::chrono::milliseconds> limit) {
    return asio::co_spawn(strand, take_place(std::move(share), std::move(stop), limit), asio::use_future);
  };
  const auto share = std::make_shared<Semaphore>(1);

  {
    auto place = wait(share, {}, 1s).get();  // a free place is taken at once
    EXPECT_TRUE(place);
    EXPECT_FALSE(place.waited_too_long);
    EXPECT_FALSE(share->try_acquire());
  }
  auto held = share->try_acquire();
  ASSERT_TRUE(held);

  // Past its limit the wait ends without a place and leaves the queue.
  auto late = wait(share, {}, 200ms);
  ASSERT_EQ(late.wait_for(async_test::kPatience), std::future_status::ready);
  const auto too_long = late.get();
  EXPECT_FALSE(too_long);
  EXPECT_TRUE(too_long.waited_too_long);

  // A stop ends a wait with or without a limit, and is not a wait too long.
  for (const auto& limit : std::vector<std::optional<std::chrono::milliseconds>>{60s, std::nullopt}) {
    std::stop_source stop;
    auto left = wait(share, stop.get_token(), limit);
    async_test::settle();
    stop.request_stop();
    ASSERT_EQ(left.wait_for(async_test::kPatience), std::future_status::ready);
    const auto stopped = left.get();
    EXPECT_FALSE(stopped);
    EXPECT_FALSE(stopped.waited_too_long);
  }

  // A place given back within the limit goes to the one still waiting, and
  // nobody who left took it meanwhile.
  auto patient = wait(share, {}, 60s);
  async_test::settle();
  held->release();
  ASSERT_EQ(patient.wait_for(async_test::kPatience), std::future_status::ready);
  EXPECT_TRUE(patient.get());
  EXPECT_TRUE(share->try_acquire());
}

}  // namespace
}  // namespace hq::core
