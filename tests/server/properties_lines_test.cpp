// server.properties as the game reads it: files in every line form an
// editor, a user or a plugin leaves are rewritten by a settings change and
// a LAN switch that change every owned key, and then read by
// java.util.Properties itself (a small Java program, through both of its
// ways of loading a file): every key of the user's keeps its value, every
// owned key has the record's, and no key appears that the file did not have.

#include "manager_fixture.hpp"
#include "server/settings/properties_file.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <stdio.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace hq::server {
namespace {

namespace fs = std::filesystem;
using testing::run;
using testing::read_file;

using Keys = std::map<std::string, std::string>;

// What java.util.Properties read from one file.
struct Read {
  Keys stream;  // load(InputStream), ISO 8859-1
  Keys reader;  // load(Reader) over UTF-8
};

std::string unhex(const std::string& digits) {
  if (digits == "-") return {};
  std::string bytes;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Runs the game's reader once over all the files.
std::vector<Read> read_with_java(const std::vector<fs::path>& files) {
  std::string command = "'" HQ_JAVA "' -cp '" HQ_PROPERTIES_DUMP_JAR "' PropertiesDump";
  for (const auto& file : files) command += " '" + file.string() + "'";
  command += " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("could not run " + command);
  std::string output;
  char buffer[4096];
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  if (::pclose(pipe) != 0) throw std::runtime_error("the reader failed: " + output);

  std::vector<Read> reads(files.size());
  std::istringstream lines(output);
  std::string line;
  Keys* into = nullptr;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first;
    std::string second;
    words >> first >> second;
    if (first == "file") {
      std::string way;
      words >> way;
      Read& read = reads.at(std::stoul(second));
      into = way == "stream" ? &read.stream : &read.reader;
      continue;
    }
    if (into == nullptr) throw std::runtime_error("the reader said: " + output);
    into->emplace(unhex(first), unhex(second));
  }
  return reads;
}

// Files in the line forms an editor, a user or a plugin leaves.
struct LineForm {
  const char* what;
  std::string text;
};
std::vector<LineForm> line_forms() {
  return {
    {"carriage returns alone (an old Mac editor)", "view-distance=10\rmotd=Mac\rserver-port=25565\rlevel-seed=42\r"},
    {"carriage returns alone, the LAN key first", "server-ip=\rserver-port=25565\rmotd=Mac\rlevel-seed=42"},
    {"CRLF", "motd=A\r\nview-distance=10\r\ndifficulty=easy\r\npvp=true\r\n"},
    {"mixed line ends", "motd=A\r\nlevel-seed=1\rview-distance=3\npvp=false\r\n\r\rspawn-protection=16"},
    {"a byte order mark (its first key then holds it)", "\xEF\xBB\xBFview-distance=10\nmotd=B\nlevel-name=world\n"},
    {"comments with ! and #", "# comment\n! another\n  #view-distance=99\nmotd=C\n\t!difficulty=peaceful\n"},
    {"a comment ending in a backslash", "# a note \\\nview-distance=10\n  ! also \\\nmotd=D\n"},
    {"a continuation on the last line, with a final line break", "server-port=25565\nmotd=Last \\\n"},
    {"a continuation on the last line, without one", "server-port=25565\nmotd=Last \\"},
    {"a continuation at the end of a file of carriage returns", "level-seed=9\rmotd=M \\\r"},
    {"a continued value in the middle", "motd=Hello \\\n   World \\\r\n  again\nview-distance=10\nlevel-seed=7\n"},
    {"duplicate keys", "motd=One\nview-distance=5\nmotd=Two\nview-distance=6\n"},
    {"an owned key continued over a line", "view-distance=10\\\nserver-port=25565\nmotd=E\n"},
    {"an even number of backslashes ends the line", "motd=path\\\\\nview-distance=10\nlevel-name=w\\\\\\\\\n"},
    {"continued lines that look like a comment or are blank",
     "motd=A\\\n#not a comment\nlevel-seed=1\\\n   \nview-distance=4\n"},
    {"owned keys with other separators", "view-distance 8\ndifficulty:easy\nwhite-list = true\nmotd=F\n"},
  };
}

TEST(GameReader, EveryKeyOfTheUsersKeepsItsValueAndEveryOwnedKeyHasTheRecords) {
  const std::vector<LineForm> cases = line_forms();
  // The record's owned keys after the two changes below.
  const Keys owned = {{"view-distance", "17"},
                      {"simulation-distance", "9"},
                      {"difficulty", "hard"},
                      {"white-list", "true"},
                      {"server-ip", "127.0.0.1"}};

  core::Runtime runtime{2};
  test::TempDir temp;
  auto manager = testing::make_manager(runtime, temp / "servers");
  const auto server = testing::make_server(temp / "servers", "Lines");
  fs::create_directories(server.dir);
  run(runtime, manager->upsert(server));
  ASSERT_TRUE(run(runtime, manager->save_registry()));

  std::vector<fs::path> files;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const fs::path original = temp / ("original-" + std::to_string(i));
    std::ofstream(original, std::ios::binary) << cases[i].text;
    std::ofstream(server.dir / properties::kFileName, std::ios::binary) << cases[i].text;
    ServerConfigPatch patch;
    patch.view_distance = 17;
    patch.simulation_distance = 9;
    patch.difficulty = "hard";
    patch.private_mode = true;
    const auto changed = run(runtime, manager->update_settings(server.id, patch));
    ASSERT_TRUE(changed) << changed.error().message;
    const auto switched = run(runtime, manager->set_lan_open(server.id, false));
    ASSERT_TRUE(switched) << switched.error().message;
    const fs::path rewritten = temp / ("rewritten-" + std::to_string(i));
    fs::copy_file(server.dir / properties::kFileName, rewritten);
    files.push_back(original);
    files.push_back(rewritten);
  }

  const std::vector<Read> reads = read_with_java(files);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].what) + "; rewritten as: " + read_file(files[2 * i + 1]));
    const Read& before = reads[2 * i];
    const Read& after = reads[2 * i + 1];
    for (const auto& [way, keys_before, keys_after] :
         {std::tuple{"load(InputStream)", &before.stream, &after.stream},
          std::tuple{"load(Reader)", &before.reader, &after.reader}}) {
      SCOPED_TRACE(way);
      for (const auto& [key, value] : *keys_before) {
        if (owned.contains(key)) continue;
        const auto found = keys_after->find(key);
        if (found == keys_after->end()) {
          ADD_FAILURE() << "the user's key " << key << " is gone";
          continue;
        }
        EXPECT_EQ(found->second, value) << "the user's key " << key;
      }
      for (const auto& [key, value] : owned) {
        const auto found = keys_after->find(key);
        if (found == keys_after->end()) {
          ADD_FAILURE() << "the owned key " << key << " is not read";
          continue;
        }
        EXPECT_EQ(found->second, value) << "the owned key " << key;
      }
      for (const auto& [key, value] : *keys_after) {
        EXPECT_TRUE(keys_before->contains(key) || owned.contains(key)) << "a key the file did not have: " << key;
      }
    }
  }
  testing::let_go(manager, "the manager");
}

// The values the program takes from a file the owner gives (an upload of
// server.properties) are those the game's reader reads from it, key for
// key, in every line form, with escaped keys and values (characters beyond
// the 16 bits of one escape included), other separators and blanks around
// them; a malformed escape of a character by its code, which makes the
// game's reader fail, gives none.
TEST(GameReader, TheValuesTakenFromAFileAreThoseTheGameReads) {
  std::vector<LineForm> cases = line_forms();
  cases.push_back({"escapes in keys and values", "view\\u002ddistance=11\nmotd=caf\\u00e9\\t\\n\nlevel\\ name=a b\n"});
  cases.push_back({"blanks before keys and around separators", "  view-distance  =  7 \n\tdifficulty\t:\thard\n"});
  cases.push_back({"a key alone, and a separator alone", "pvp\n=value\nmotd=\n"});
  cases.push_back({"an escaped separator in a key", "a\\=b=c\nd\\:e:f\ng\\ h i\n"});
  cases.push_back({"a key continued over lines", "view-dis\\\n   tance=12\nmotd=G\n"});
  cases.push_back({"escaped surrogates, paired and alone", "motd=\\ud83d\\ude00 \\ud83d \\ude00!\nview-distance=9\n"});
  test::TempDir temp;
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    files.push_back(temp / ("given-" + std::to_string(i)));
    std::ofstream(files.back(), std::ios::binary) << cases[i].text;
  }
  const std::vector<Read> reads = read_with_java(files);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const auto taken = properties::values_of(cases[i].text, properties::Reader::java);
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, reads[i].reader);
  }
  EXPECT_EQ(properties::values_of("motd=\\u12G4\nview-distance=6\n", properties::Reader::java), std::nullopt);
  EXPECT_EQ(properties::values_of("motd=\\u12", properties::Reader::java), std::nullopt);
}

}  // namespace
}  // namespace hq::server
