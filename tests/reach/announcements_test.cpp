// The LAN announcement packets, built from names that need care, and the
// announcer table on a manual clock with a recording socket layer.

#include "server/lan_broadcast/announcements.hpp"
#include "server/lan_broadcast/lan_broadcast.hpp"

#include "platform/utf8.hpp"
#include "reach/reach_fakes.hpp"
#include "server/manager_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace hq::server::lan_broadcast {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// Writes the low `bytes` bytes of value in big-endian order; for example, be(0x1234, 2) gives the
// bytes 0x12 then 0x34, and any higher bytes are dropped.
std::string be(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

// The explicit length of 16 is needed because the literal contains NUL bytes, which would
// otherwise end the string early.
const std::string kMagic("\x00\xFF\xFF\x00\xFE\xFE\xFE\xFE\xFD\xFD\xFD\xFD\x12\x34\x56\x78", 16);

// The pong as a client reads it, written out by hand.
std::string pong(std::uint64_t millis, std::uint64_t guid, const std::string& text) {
  // The layout is 1 id byte, 8 bytes of milliseconds, 8 bytes of guid, the 16 fixed bytes and a
  // 2-byte length, 35 bytes in all before the text; that is why later tests read the guid at
  // substr(9, 8) and the length at bytes 33 and 34.
  return std::string("\x1C", 1) + be(millis, 8) + be(guid, 8) + kMagic + be(text.size(), 2) + text;
}

TEST(Announcements, JavaTextLosesOnlyBrackets) {
  struct Case {
    std::string name;
    std::string text;
  };
  // Only '[' and ']' are removed from the name, so a name holding tag text cannot close the MOTD
  // early; ';', accented letters and an empty name pass through unchanged.
  const std::vector<Case> cases = {
      {"Survival", "[MOTD]Survival[/MOTD][AD]25565[/AD]"},
      {"[EU] Crafters]", "[MOTD]EU Crafters[/MOTD][AD]25565[/AD]"},
      {"x[/MOTD][AD]1[/AD]", "[MOTD]x/MOTDAD1/AD[/MOTD][AD]25565[/AD]"},
      {"Café; Übung", "[MOTD]Café; Übung[/MOTD][AD]25565[/AD]"},
      {"", "[MOTD][/MOTD][AD]25565[/AD]"},
  };
  for (const auto& c : cases) EXPECT_EQ(java_announcement(c.name, 25565), c.text) << c.name;
}

TEST(Announcements, BedrockPongBytes) {
  const system_clock::time_point now{std::chrono::milliseconds(1'723'900'234'123)};
  const std::uint64_t guid = 1'723'900'000'000'000'007ULL;
  const std::string packet = bedrock_announcement("[EU]; Café;x", guid, 12, 19132, now);
  // In the Bedrock text each ';' in the name becomes ',' because ';' separates fields, while the
  // brackets are kept, unlike the Java text; the guid is written in decimal.
  const std::string text = "MCPE;[EU], Café,x;686;1.21.50;0;12;1723900000000000007;Hollowquill;Survival;1;19132;19132;";
  EXPECT_EQ(packet, pong(1'723'900'234'123ULL, guid, text));
  // Twelve fields before the final ";" whatever the name holds.
  EXPECT_EQ(std::count(text.begin(), text.end(), ';'), 12);
  // A clock before the epoch gives a milliseconds field of zero rather than a wrapped value;
  // substr(1, 8) is that field, just after the id byte.
  EXPECT_EQ(bedrock_announcement("n", 1, 0, 1, system_clock::time_point{-1s}).substr(1, 8), be(0, 8));
}

TEST(Announcements, GuidIsTheClockInNanoseconds) {
  EXPECT_EQ(guid_at(system_clock::time_point{std::chrono::nanoseconds(1'700'000'000'123'456'789)}),
            1'700'000'000'123'456'789ULL);
  // A clock before the epoch gives a guid of 1, not 0 or a wrapped value.
  EXPECT_EQ(guid_at(system_clock::time_point{-1s}), 1U);
}

TEST(Announcements, LongNamesAreCutToOneDatagramAtACharacterBoundary) {
  std::string name;
  for (int i = 0; i < 40000; ++i) name += "é";  // 80,000 bytes
  const std::string java = java_announcement(name, 25565);
  const std::string bedrock = bedrock_announcement(name + ";", 7, 20, 19132, system_clock::now());
  EXPECT_LE(java.size(), kMaxDatagram);
  // The name is 80,000 bytes, so it must be cut; the lower bound allows one byte short of the
  // limit, for when a two-byte é no longer fits.
  EXPECT_GE(java.size(), kMaxDatagram - 1);
  // The closing tags survive the cut, so only the name is shortened.
  EXPECT_TRUE(java.ends_with("é[/MOTD][AD]25565[/AD]"));
  EXPECT_TRUE(platform::is_valid_utf8(java));
  ASSERT_LE(bedrock.size(), kMaxDatagram);
  const std::string text = bedrock.substr(kBedrockHeader);
  // The big-endian length at bytes 33 and 34 has to equal the text actually kept, so the length is
  // written after the cut.
  EXPECT_EQ(static_cast<std::size_t>((static_cast<unsigned char>(bedrock[33]) << 8) |
                                     static_cast<unsigned char>(bedrock[34])),
            text.size());
  EXPECT_TRUE(platform::is_valid_utf8(text));
  // All the fields after the name survive whole; only the name, with its trailing separator, is
  // cut.
  EXPECT_TRUE(text.ends_with(";686;1.21.50;0;20;7;Hollowquill;Survival;1;19132;19132;"));
  // cut_utf8 keeps at most n bytes and backs up to a character start: "aé" is 3 bytes and 2 would
  // split é, so only "a" remains, while "a€b" cut to 4 ends exactly after the 3-byte €.
  EXPECT_EQ(cut_utf8("aé", 2), "a");
  EXPECT_EQ(cut_utf8("a€b", 4), "a€");
}

class Announcers : public ::testing::Test {
 protected:
  std::shared_ptr<LanBroadcaster> broadcaster() {
    // Each broadcaster is given the fixture's current sender_ and clock_, so a test that replaces
    // sender_ must do it before calling this.
    return std::make_shared<LanBroadcaster>(runtime_.executor(), sender_, clock_);
  }
  template <class T>
  T run(core::Task<T> task) {
    return testing::run(runtime_, std::move(task));
  }
  // Waits until `count` datagrams were sent.
  bool sent(std::size_t count) {
    return testing::eventually([&] { return sender_->count() >= count; });
  }
  // Moves the clock one period on once the announcers are asleep.
  void tick(std::size_t sleepers = 1) {
    // Waiting until the announcers sleep before advancing makes the advance land on a sleep that
    // has already begun.
    ASSERT_TRUE(clock_->wait_for_sleepers(sleepers, 10s));
    clock_->advance(kPeriod);
  }

  core::Runtime runtime_{2};
  std::shared_ptr<core::ManualClock> clock_ =
      std::make_shared<core::ManualClock>(system_clock::time_point{std::chrono::seconds(1'700'000'000)});
  std::shared_ptr<test::RecordingSender> sender_ = std::make_shared<test::RecordingSender>();
  ServerId id_ = ServerId::random();
};

TEST_F(Announcers, EachEditionSendsItsAnnouncementsAtOnceAndEveryPeriod) {
  struct Case {
    Edition edition;
    std::optional<std::uint16_t> bedrock_port;
    std::vector<std::string> destinations;  // one round
    std::vector<std::uint16_t> announced_ports;
  };
  // Java goes only to the multicast group and Bedrock only to broadcast, both announcing the
  // server port 25565 whatever bedrock_port says; javageyser adds a broadcast of the Bedrock port
  // only when one is set.
  const std::vector<Case> cases = {
      {Edition::java, 19133, {"224.0.2.60:4445"}, {25565}},
      {Edition::bedrock, 19133, {"255.255.255.255:19132"}, {25565}},
      {Edition::javageyser, std::nullopt, {"224.0.2.60:4445"}, {25565}},
      {Edition::javageyser, 19133, {"224.0.2.60:4445", "255.255.255.255:19132"}, {25565, 19133}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.edition));
    // A fresh sender for each case makes the counts start at zero, and it is replaced before
    // broadcaster() captures it.
    sender_ = std::make_shared<test::RecordingSender>();
    auto table = broadcaster();
    run(table->start(id_, Announced{"Hub", c.edition, 25565, c.bedrock_port, 20}));
    ASSERT_TRUE(sent(c.destinations.size()));  // the first round leaves at once
    tick();
    ASSERT_TRUE(sent(2 * c.destinations.size()));
    run(table->stop(id_));
    const auto rounds = sender_->sent();
    ASSERT_EQ(rounds.size(), 2 * c.destinations.size());
    for (std::size_t i = 0; i < rounds.size(); ++i) {
      const auto& d = rounds[i];
      // Within a round the datagrams leave in the order listed, so the index modulo the round size
      // picks the expected destination.
      const std::size_t k = i % c.destinations.size();
      EXPECT_EQ(d.address + ":" + std::to_string(d.port), c.destinations[k]);
      // Only datagrams to kBedrockPort are sent with the broadcast flag.
      EXPECT_EQ(d.broadcast, d.port == kBedrockPort);
      const std::string port = std::to_string(c.announced_ports[k]);
      if (d.broadcast) {
        EXPECT_TRUE(d.bytes.ends_with(";" + port + ";" + port + ";"));
      } else {
        EXPECT_EQ(d.bytes, "[MOTD]Hub[/MOTD][AD]" + port + "[/AD]");
      }
    }
  }
}

TEST_F(Announcers, RefusedBroadcastsLeaveTheJavaAnnouncements) {
  // With broadcasts refused, javageyser keeps sending its Java datagram, one each round, so two
  // rounds give two datagrams, all to kJavaPort.
  sender_->refuse_broadcast = true;
  auto table = broadcaster();
  run(table->start(id_, Announced{"Hub", Edition::javageyser, 25565, 19132, 20}));
  ASSERT_TRUE(sent(1));
  tick();
  ASSERT_TRUE(sent(2));
  run(table->stop(id_));
  for (const auto& d : sender_->sent()) EXPECT_EQ(d.port, kJavaPort);
}

TEST_F(Announcers, AStartReplacesTheRunningAnnouncerWithANewGuid) {
  auto table = broadcaster();
  const Announced hub{"Hub", Edition::bedrock, 19132, std::nullopt, 20};
  run(table->start(id_, hub));
  ASSERT_TRUE(sent(1));
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 10s));
  clock_->advance(1ms);  // the next announcer's clock reading differs
  // A second start for the same id replaces the first announcer, so count() stays at 1.
  run(table->start(id_, hub));
  ASSERT_TRUE(sent(2));
  EXPECT_EQ(run(table->count()), 1U);
  tick();  // only the new announcer is left asleep
  ASSERT_TRUE(sent(3));
  run(table->stop(id_));
  const auto rounds = sender_->sent();
  ASSERT_EQ(rounds.size(), 3U);
  // The guid follows the id byte and the 8-byte milliseconds field, so it occupies bytes 9 to 16.
  const auto guid = [](const test::SentDatagram& d) { return d.bytes.substr(9, 8); };
  // The guid comes from the clock at start, so the 1 ms advance is what makes the two guids
  // differ.
  EXPECT_NE(guid(rounds[0]), guid(rounds[1]));
  EXPECT_EQ(guid(rounds[1]), guid(rounds[2]));
  EXPECT_EQ(clock_->sleepers(), 0U);
}

TEST_F(Announcers, NothingIsSentAfterAStop) {
  auto table = broadcaster();
  run(table->start(id_, Announced{"Hub", Edition::java, 25565, std::nullopt, 20}));
  ASSERT_TRUE(sent(1));
  run(table->stop(id_));
  run(table->stop(id_));  // a second stop finds nothing to do
  EXPECT_EQ(run(table->count()), 0U);
  EXPECT_EQ(clock_->sleepers(), 0U);
  // Ten periods later the count is still the single datagram from the first round.
  clock_->advance(10 * kPeriod);
  EXPECT_EQ(sender_->count(), 1U);
}

}  // namespace
}  // namespace hq::server::lan_broadcast
