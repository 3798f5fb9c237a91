#pragma once
// server.properties, the settings file a Java or Bedrock server reads when its
// process starts. Hollowquill owns a few of its keys: a rewrite drops every
// line that sets one of them and appends the new lines at the end, keeping
// every other line (comments, blank lines, unknown keys) in its order.
//
// Lines are taken as the game takes them. A Java server reads the file with
// java.util.Properties: a line ends at a line feed, a carriage return or
// both, and a line that is not a comment and ends in an odd number of
// backslashes goes on into the next one. Bedrock Dedicated Server reads it
// line by line, with the same line ends. A rewrite drops or keeps the
// game's lines whole, so no line of the user's changes meaning.
//
// A rewrite never loses the file: a file that is not there counts as empty,
// a link, FIFO, device or file over 1 MiB at its name refuses the rewrite
// and is left as it is (neither waited on, followed nor read whole), any
// other read failure refuses it with the system's sentence, and the new text
// replaces the old one by renaming a finished file over it. Every writer of
// the program takes the file's turn (turn_of) around its reading and
// renaming; a writer from outside (the game itself, a plugin, an editor)
// that changes the file between the rewrite's read and its rename is found
// by the file's identity, and the rewrite reads it again. Such a writer
// truncates the file before it writes it anew: a file found empty is read
// again a moment later.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/rw_lock.hpp"
#include "platform/bounded_read.hpp"
#include "platform/unique_fd.hpp"
#include "server/registry/staged_file.hpp"
#include "server/model/server_config.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hq::server::properties {

inline constexpr std::string_view kFileName = "server.properties";

// The difficulties a server reads, and the sentence refusing any other text.
inline constexpr std::array<std::string_view, 4> kDifficulties = {"peaceful", "easy", "normal", "hard"};
inline constexpr std::string_view kUnknownDifficulty = "difficulty must be one of peaceful, easy, normal or hard";
bool is_difficulty(std::string_view text) noexcept;

// The distances a server of the edition reads from the numbers given: Java
// 2 to 32 for both; Bedrock a view distance of at least 5 and a tick
// distance of 4 to 12. The file gets these, and so does the record.
std::uint8_t view_distance_read(Edition edition, std::uint8_t given) noexcept;
std::uint8_t simulation_distance_read(Edition edition, std::uint8_t given) noexcept;

// A value with a line break would add lines of its own to the file.
bool holds_line_break(std::string_view text) noexcept;
// Refuses lines that hold a line break: "a line of server.properties cannot
// hold a line break".
core::Status check_lines(const std::vector<std::string>& lines);

// How the server's game reads the file.
enum class Reader {
  java,     // java.util.Properties: lines run on after an odd number of backslashes
  bedrock,  // line by line
};
Reader reader_of(Edition edition) noexcept;

// The physical lines of `text`: a line ends at a line feed, a carriage
// return, or a carriage return and a line feed together; the end of the last
// line makes no extra empty line. Blank lines stay.
std::vector<std::string> split_lines(std::string_view text);

// One line as the reader takes it: its physical lines in order. `open` when
// the last of them would run on into whatever comes next (the file ended
// while it went on).
struct GameLine {
  std::vector<std::string> lines;
  bool open = false;
};

// The lines of `text` as `reader` takes them. For Java a line goes on while
// its physical line ends in an odd number of backslashes, unless it is a
// comment (its first character other than space, tab or form feed is "#" or
// "!"), which never goes on.
std::vector<GameLine> game_lines(std::string_view text, Reader reader);

// True when `line` sets `key`: it starts with the key followed by "=" (case
// sensitive; " key=" or "#key=" do not count).
bool sets_key(std::string_view line, std::string_view key) noexcept;

// The value the game reads for each key of `text`, the last line that sets
// a key holding. For Java as java.util.Properties loads it: comments and
// blank lines skipped, continued lines joined (their leading blanks
// dropped), the key ending at the first "=", ":" or blank that no backslash
// escapes, the blanks and one "=" or ":" after it skipped, and the escapes
// of key and value undone (\t, \n, \r, \f, \uXXXX as UTF-8, any other
// character as itself); none when a \u escape is malformed, as the game then
// reads no setting of the file. For Bedrock a line that is no comment sets
// the key before its first "=" to the text after it.
std::optional<std::map<std::string, std::string>> values_of(std::string_view text, Reader reader);

// `text` without the lines (as `reader` takes them) whose first physical
// line sets any of `keys`, then `appended`, every physical line ended by a
// bare line feed. When the last line kept would run on, an empty line comes
// before the appended ones, so that none of them is read as part of it.
// `appended` holds no line break.
std::string rewritten(std::string_view text, const std::vector<std::string>& keys,
                      const std::vector<std::string>& appended, Reader reader);

// Called with each staged file of a rewrite, before anything else happens
// (tests use it to hold or fail a rewrite); a failure gives the rewrite up.
using BeforeRename = std::function<core::Status(const std::filesystem::path&)>;

// Whether a process of the server was running when the caller asked the
// process table (before it took any turn): its game may be writing the file.
enum class GameProcess { none, running };

// A rewrite of server.properties as above, in two steps, so that what the
// rewrite depends on (a settings change's commit) can happen in between:
// `stage` reads the file and writes its new text beside it under a reserved
// write name, flushed to disk; `put_in_place` renames that over the file.
// Both block, and the caller holds the file's turn from the first until the
// object goes. A staged text not put in place is removed when the object
// goes (and after a kill by the start's sweep of reserved names); the file
// is then as it was.
//
// A read that finds an existing file of no bytes (one its writer may have
// truncated and not written yet) waits a moment and reads it again; a file
// still empty then is taken as empty, unless a process of the server runs:
// its game may be the writer, and the rewrite is refused with
// "server.properties was empty while the server may have been writing it;
// try again, or stop the server first". Just before its rename the rewrite
// looks at the file again: when it is no longer the file it read (another
// file, another size, or modified or changed since, to the nanosecond), it
// reads and stages again. A rewrite reads the file at most four times in all
// and then refuses with "server.properties kept changing while it was
// rewritten; try again".
//
// Refusals: appended lines holding a line break (check_lines), which leave
// the file; a failure of the system, "server.properties could not be written
// (<the system's text>)"; a link, FIFO, device or file over 1 MiB, a sentence
// of its own ("... it was left as it is").
class StagedRewrite {
 public:
  static core::Result<StagedRewrite> stage(const std::filesystem::path& file, std::vector<std::string> keys,
                                           std::vector<std::string> appended, Reader reader,
                                           BeforeRename before_rename = {}, GameProcess game = GameProcess::none);
  // The same rewrite made of `placed` (a text the program put in place
  // before) rather than of the file's own text, for a file that another
  // writer has changed since: none when the file still holds exactly
  // `placed`. Read, looked at and refused as above.
  static core::Result<std::optional<StagedRewrite>> stage_over(const std::filesystem::path& file, std::string placed,
                                                               std::vector<std::string> keys,
                                                               std::vector<std::string> appended, Reader reader,
                                                               BeforeRename before_rename = {});

  // The rename, after the look at the file (and any reads again) above. On
  // failure nothing is left staged.
  core::Status put_in_place();
  // Gives the rewrite up: the staged text goes, the file stays as it is.
  void discard() noexcept { staged_.reset(); }
  // The text staged; the file's once it is put in place.
  const std::string& text() const noexcept { return text_; }

 private:
  StagedRewrite() = default;
  // Checked, read and staged: stage's and stage_over's work.
  static core::Result<StagedRewrite> made(const std::filesystem::path& file, std::vector<std::string> keys,
                                          std::vector<std::string> appended, Reader reader,
                                          BeforeRename before_rename, GameProcess game,
                                          std::optional<std::string> placed);
  // One more read of the file (an empty one read again after a moment), and
  // its new text staged; nothing staged when the file holds `placed_`.
  core::Status read_and_stage();

  std::filesystem::path file_;
  std::vector<std::string> keys_;
  std::vector<std::string> appended_;
  Reader reader_ = Reader::java;
  BeforeRename before_rename_;
  GameProcess game_ = GameProcess::none;
  // The text rewritten in place of the file's (stage_over).
  std::optional<std::string> placed_;
  int reads_ = 0;
  // The folder the file was read from and the file as it was read (none
  // when there was none).
  platform::UniqueFd folder_;
  std::optional<platform::FileIdentity> identity_;
  std::optional<registry::StagedFile> staged_;
  std::string text_;
};

// Stages and puts in place at once, blocking; the caller holds the file's turn.
core::Status rewrite_file(const std::filesystem::path& file, const std::vector<std::string>& keys,
                          const std::vector<std::string>& appended, Reader reader,
                          const BeforeRename& before_rename = {});

// The turn of a file among everything the program writes to it (the
// settings and LAN rewrites, the finishing of marked changes, creation, the
// file browser's uploads, removals and renames): whoever holds it reads and
// writes before the next one does. A file is told by its folder (the folder
// itself, however it is reached) and its name.
std::shared_ptr<core::Mutex> turn_of(const std::filesystem::path& file);
// The same for the name `name` in the open folder `folder_fd`.
std::shared_ptr<core::Mutex> turn_at(int folder_fd, std::string_view name);

// The whole text of the file `name` in the open folder `folder_fd`, opened
// and refused as read_bedrock_value below says.
core::Result<std::string> read_text_at(int folder_fd, const std::string& name);

// The value Bedrock Dedicated Server reads for `key` from `file`: the text
// after the "=" of the last of its lines (game_lines) that sets the key;
// none when none does or there is no file. Blocking; the caller holds the
// file's turn. The file is opened as a rewrite opens it: a link, FIFO,
// device or folder at its name gives "server.properties is not a regular
// file (a link, FIFO or device), so it cannot be read", a file over 1 MiB
// "server.properties is larger than 1 MiB, so it cannot be read", any other
// failure "server.properties could not be read (<the system's text>)".
core::Result<std::optional<std::string>> read_bedrock_value(const std::filesystem::path& file,
                                                            std::string_view key);

}  // namespace hq::server::properties
