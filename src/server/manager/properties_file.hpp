#pragma once
// server.properties, the settings file a Java or Bedrock server reads when its
// process starts. Hollowquill owns a few of its keys: a rewrite drops every
// line that sets one of them and appends the new lines at the end, keeping
// every other line (comments, blank lines, unknown keys) in its order.
//
// A rewrite never loses the file: a file that is not there counts as empty,
// a link, FIFO, device or file over 1 MiB at its name refuses the rewrite
// and is left as it is (neither waited on, followed nor read whole), any
// other read failure refuses it with the system's sentence, and
// the new text replaces the old one by renaming a finished file over it.
// Rewrites of one file run one at a time, so two concurrent changes of one
// server never interleave their read and write.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/rw_lock.hpp"

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace hq::server::properties {

inline constexpr std::string_view kFileName = "server.properties";

// The difficulties a server reads, and the sentence refusing any other text.
inline constexpr std::array<std::string_view, 4> kDifficulties = {"peaceful", "easy", "normal", "hard"};
inline constexpr std::string_view kUnknownDifficulty = "difficulty must be one of peaceful, easy, normal or hard";
bool is_difficulty(std::string_view text) noexcept;

// A value with a line break would add lines of its own to the file.
bool holds_line_break(std::string_view text) noexcept;
// Refuses lines that hold a line break: "a line of server.properties cannot
// hold a line break".
core::Status check_lines(const std::vector<std::string>& lines);

// The lines of `text`: a line ends at a line feed, a carriage return just
// before it is dropped (any other carriage return stays), and the line feed
// that ends the last line makes no extra empty line. Blank lines stay.
std::vector<std::string> split_lines(std::string_view text);

// True when `line` sets `key`: it starts with the key followed by "=" (case
// sensitive; " key=" or "#key=" do not count).
bool sets_key(std::string_view line, std::string_view key) noexcept;

// `text` without the lines that set any of `keys`, then `appended`, every
// line ended by a bare line feed. `appended` holds no line break.
std::string rewritten(std::string_view text, const std::vector<std::string>& keys,
                      const std::vector<std::string>& appended);

// Called with the written temporary file before it replaces the old one
// (tests use it to hold or fail a rewrite); a failure aborts the rewrite.
using BeforeRename = std::function<core::Status(const std::filesystem::path&)>;

// Rewrites `file` as above, blocking; serialised per file. Appended lines
// holding a line break refuse the rewrite (check_lines) and leave the file.
// A failure of the system reads "server.properties could not be written
// (<the system's text>)"; a link, FIFO, device or file over 1 MiB is refused
// with a sentence of its own ("... it was left as it is").
core::Status rewrite_file(const std::filesystem::path& file, const std::vector<std::string>& keys,
                          const std::vector<std::string>& appended, const BeforeRename& before_rename = {});

// The turn of `file` among the changes that rewrite it: whoever holds it
// reads what to write and writes it before the next one reads.
std::shared_ptr<core::Mutex> turn_of(const std::filesystem::path& file);

// The same on the blocking pool.
core::Task<core::Status> rewrite(std::filesystem::path file, std::vector<std::string> keys,
                                 std::vector<std::string> appended);

}  // namespace hq::server::properties
