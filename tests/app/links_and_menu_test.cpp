// Links of the program's scheme, the tray menu's items and actions, and the
// names downloads are saved under.

#include "app/deep_link.hpp"
#include "app/download_names.hpp"
#include "app/tray_menu.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace hq::app {
namespace {

// The canonical form of an id: lowercase and hyphenated. kPage is the dashboard page a link for it
// should open.
constexpr std::string_view kId = "3f2a1b4c-5d6e-4f70-8a9b-0c1d2e3f4a5b";
const std::string kPage = "/servers/" + std::string(kId);

TEST(DeepLinkTest, ReadsTheIdFromThePathOrTheHost) {
  struct Case {
    std::string link;
    DeepLink::Kind kind;
    std::string id_text;
  };
  const std::string id(kId);
  // Server links may carry the id as the host or after "server/", with extra slashes, a query or a
  // fragment, and with the scheme in any case. A form without "//", another scheme or plain text
  // is ignored, with empty id_text. When the id does not parse, id_text holds the segment read as
  // the id: "bedrock" for the join link, "server" when nothing follows it.
  const Case cases[] = {
      {"hollowquill://server/" + id, DeepLink::Kind::server, id},
      {"hollowquill://" + id, DeepLink::Kind::server, id},
      {"hollowquill://server//" + id, DeepLink::Kind::server, id},
      {"hollowquill://server/" + id + "?tab=settings#top", DeepLink::Kind::server, id},
      {"HollowQuill://server/" + id, DeepLink::Kind::server, id},
      {"hollowquill://join/bedrock/192.168.1.20/19132", DeepLink::Kind::invalid_id, "bedrock"},
      {"hollowquill://server/", DeepLink::Kind::invalid_id, "server"},
      {"hollowquill://server/not-a-uuid", DeepLink::Kind::invalid_id, "not-a-uuid"},
      {"hollowquill:" + id, DeepLink::Kind::ignored, ""},
      {"https://server/" + id, DeepLink::Kind::ignored, ""},
      {"file:///home/user/world.zip", DeepLink::Kind::ignored, ""},
      {"not a link at all", DeepLink::Kind::ignored, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const DeepLink read = read_deep_link(c.link);
    EXPECT_EQ(read.kind, c.kind);
    EXPECT_EQ(read.id_text, c.id_text);
    // Only a link read as a server link is checked for a page path.
    if (c.kind == DeepLink::Kind::server) {
      EXPECT_EQ(read.path, kPage);
    }
  }
}

// The dashboard finds a server by its id exactly as the registry writes it,
// so every accepted form opens the page of the canonical id.
TEST(DeepLinkTest, OpensEveryFormOfTheIdWithItsCanonicalText) {
  // Uppercase, braced, urn:uuid and unhyphenated forms all parse. id_text keeps the text as
  // written, while the path always uses the canonical lowercase hyphenated id.
  const std::string upper = "3F2A1B4C-5D6E-4F70-8A9B-0C1D2E3F4A5B";
  for (const std::string& form : {upper, "{" + std::string(kId) + "}", "urn:uuid:" + std::string(kId),
                                  std::string("3f2a1b4c5d6e4f708a9b0c1d2e3f4a5b")}) {
    SCOPED_TRACE(form);
    const DeepLink read = read_deep_link("hollowquill://server/" + form);
    ASSERT_EQ(read.kind, DeepLink::Kind::server);
    EXPECT_EQ(read.id_text, form);
    EXPECT_EQ(read.path, kPage);
  }
}

// Each call makes a fresh random id, so the stop entries built from these servers have distinct
// ids.
server::ServerInstance server_named(std::string name, server::ServerStatus status) {
  server::ServerInstance server;
  server.id = server::ServerId::random();
  server.config.name = std::move(name);
  server.status = status;
  return server;
}

// Separators show as "---", so expected lists can mark them inline.
std::vector<std::string> labels(const std::vector<TrayItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.kind == TrayItem::Kind::separator ? "---" : item.label);
  return out;
}

// An empty list and a list of only offline servers give the same five items. Item 0 is "open",
// item 4 is "quit", and item 2 is a disabled placeholder with id "none".
TEST(TrayMenuTest, WithoutRunningServersShowsThePlaceholder) {
  const std::vector<std::string> expected{"Open Dashboard", "---", "No servers running", "---",
                                          "Quit Hollowquill (stops all servers)"};
  EXPECT_EQ(labels(tray_menu_items({})), expected);
  const std::vector<server::ServerInstance> offline{server_named("A", server::ServerStatus::offline),
                                                    server_named("B", server::ServerStatus::offline)};
  const auto items = tray_menu_items(offline);
  EXPECT_EQ(labels(items), expected);
  EXPECT_EQ(items[2].id, "none");
  EXPECT_FALSE(items[2].enabled);
  EXPECT_EQ(items[0].id, "open");
  EXPECT_EQ(items[4].id, "quit");
}

// Only offline servers are left out. Errored, starting, stopping and restarting servers each get
// an enabled stop entry in input order. The name is put between quotes as it is, with inner quotes
// and non-ASCII letters unchanged.
TEST(TrayMenuTest, EveryServerThatIsNotOfflineGetsAStopEntryInListOrder) {
  using server::ServerStatus;
  const std::vector<server::ServerInstance> servers{
      server_named("Errored", ServerStatus::errored),   server_named("Off", ServerStatus::offline),
      server_named("Starting", ServerStatus::starting), server_named("Online", ServerStatus::online),
      server_named("Stopping", ServerStatus::stopping), server_named("Say \"hi\" \u00e9t\u00e9", ServerStatus::restarting),
  };
  const auto items = tray_menu_items(servers);
  const std::vector<std::string> expected{"Open Dashboard",        "---",
                                          "Stop \"Errored\"",      "Stop \"Starting\"",
                                          "Stop \"Online\"",       "Stop \"Stopping\"",
                                          "Stop \"Say \"hi\" \u00e9t\u00e9\"", "---",
                                          "Quit Hollowquill (stops all servers)"};
  EXPECT_EQ(labels(items), expected);
  // Ids are "stop:" plus the canonical id. Item 6 belongs to servers[5] because "Off" has no
  // entry.
  EXPECT_EQ(items[2].id, "stop:" + servers[0].id.to_string());
  EXPECT_EQ(items[6].id, "stop:" + servers[5].id.to_string());
  EXPECT_TRUE(items[6].enabled);
}

TEST(TrayMenuTest, ItemIdentifiersMapToTheirActions) {
  const auto id = server::ServerId::random();
  const std::string text = id.to_string();
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // After "stop:" every form below parses to the same id.
  for (const std::string& form : {text, upper, "{" + text + "}", "urn:uuid:" + text}) {
    const auto action = tray_action("stop:" + form);
    ASSERT_TRUE(action) << form;
    EXPECT_EQ(action->kind, TrayAction::Kind::stop);
    EXPECT_EQ(action->server, id);
  }
  EXPECT_EQ(tray_action("open")->kind, TrayAction::Kind::open);
  EXPECT_EQ(tray_action("quit")->kind, TrayAction::Kind::quit);
  const std::string capitalised = "Stop:" + text;
  // The prefix is case-sensitive and must be followed by a valid id. Exact names only: a trailing
  // space, "none" or an empty string give no action.
  for (const std::string_view nothing : {std::string_view("none"), std::string_view(""), std::string_view("stop:"),
                                         std::string_view("stop:xyz"), std::string_view(capitalised),
                                         std::string_view("quit ")}) {
    EXPECT_FALSE(tray_action(nothing)) << nothing;
  }
}

TEST(DownloadNameTest, KeepsOnlyAPlainFileName) {
  // Folder parts for both slash kinds are dropped, along with leading dots and control characters.
  // A name with nothing left becomes "download", and non-ASCII letters stay.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"world.zip", "world.zip"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"dir\\evil.exe", "evil.exe"},
      {"line\nbreak.txt", "linebreak.txt"},
      {"...", "download"},
      {"", "download"},
      {"My Server \u2014 mods.mrpack", "My Server \u2014 mods.mrpack"},
  };
  for (const auto& [suggested, expected] : cases) EXPECT_EQ(safe_download_name(suggested), expected) << suggested;
}

TEST(DownloadNameTest, NeverReplacesAFileAlreadyThere) {
  test::TempDir folder;
  // A free name is returned as it is. Otherwise " (n)" goes before the extension with the first
  // unused n: with world.zip and world (1).zip taken, that is world (2).zip. A name without an
  // extension gets the number at its end.
  EXPECT_EQ(unused_path(folder.path(), "world.zip"), folder.path() / "world.zip");
  std::ofstream(folder.path() / "world.zip") << "old";
  std::ofstream(folder.path() / "world (1).zip") << "older";
  EXPECT_EQ(unused_path(folder.path(), "world.zip"), folder.path() / "world (2).zip");
  std::ofstream(folder.path() / "notes") << "x";
  EXPECT_EQ(unused_path(folder.path(), "notes"), folder.path() / "notes (1)");
}

}  // namespace
}  // namespace hq::app
