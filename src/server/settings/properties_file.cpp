#include "server/settings/properties_file.hpp"

#include "core/turns.hpp"
#include "platform/bounded_read.hpp"
#include "server/registry/staged_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/locale/utf.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

namespace hq::server::properties {
namespace fs = std::filesystem;

namespace {

// Reads of a file that keeps changing before a rewrite gives up.
constexpr int kReads = 4;
// How long a rewrite gives a writer that has truncated the file to write it.
constexpr std::chrono::milliseconds kEmptyFileWait{200};

// A file by its folder and name.
struct FileKey {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string name;  // the whole path when the folder could not be looked at
  friend bool operator<(const FileKey& a, const FileKey& b) {
    return std::tie(a.device, a.inode, a.name) < std::tie(b.device, b.inode, b.name);
  }
};

std::shared_ptr<core::Mutex> turn_for(const FileKey& key) {
  static core::Turns<FileKey> turns;
  return turns.of(key);
}

std::string system_text(int error_number) { return std::system_category().message(error_number); }

// A failure of the system, told with the file's name.
core::Error not_written(const fs::path& file, const std::string& text) {
  return core::Error(file.filename().string() + " could not be written (" + text + ")");
}

core::Error kept_changing(const std::string& name) {
  return core::Error(name + " kept changing while it was rewritten; try again");
}

core::Error empty_while_running(const std::string& name) {
  return core::Error(name + " was empty while the server may have been writing it; try again, or stop the server first");
}

struct Current {
  std::string text;
  std::optional<mode_t> mode;  // none when the file does not exist yet
  platform::UniqueFd folder;   // the folder it was read from
  // The file as it was opened for the read; none when there was none.
  std::optional<platform::FileIdentity> identity;
};

// A game server's settings file is a few kilobytes; anything near this size is not one.
constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

// The whole file, opened without following a link and without waiting on a
// FIFO; a file that does not exist is empty text. A link, FIFO, device or
// folder at its name, or a file larger than kMaxFileBytes, refuses the
// rewrite and is left as it is; any other failure is the system's sentence.
core::Result<Current> read_current(const fs::path& file) {
  const fs::path folder_path = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  const std::string name = file.filename().string();
  auto folder = platform::open_folder_beneath(folder_path, {});
  if (folder.fault == platform::ReadFault::missing) return Current{};
  if (!folder.ok()) return not_written(file, system_text(folder.error != 0 ? folder.error : ENOTDIR));
  Current current;
  current.folder = std::move(folder.fd);
  auto read = platform::read_head_at(current.folder.get(), name, kMaxFileBytes + 1);
  switch (read.fault) {
    case platform::ReadFault::none: break;
    case platform::ReadFault::missing: return current;
    case platform::ReadFault::not_regular: {
      struct stat info {};
      if (::fstatat(current.folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
        return not_written(file, system_text(EISDIR));
      }
      return core::Error(name + " is not a regular file (a link, FIFO or device); it was left as it is");
    }
    case platform::ReadFault::failed: return not_written(file, system_text(read.error));
  }
  if (!read.whole() || read.bytes.size() > kMaxFileBytes) {
    return core::Error(name + " is larger than 1 MiB; it was left as it is");
  }
  current.text = std::move(read.bytes);
  current.identity = read.identity;
  current.mode = static_cast<mode_t>(read.mode & 07777);
  return current;
}

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\f'; }

// A Java comment: its first character other than space, tab or form feed is "#" or "!".
bool is_comment(std::string_view line) noexcept {
  const auto first = std::find_if_not(line.begin(), line.end(), is_blank);
  return first != line.end() && (*first == '#' || *first == '!');
}

// The line ends in an odd number of backslashes.
bool runs_on(std::string_view line) noexcept {
  std::size_t backslashes = 0;
  for (auto it = line.rbegin(); it != line.rend() && *it == '\\'; ++it) ++backslashes;
  return backslashes % 2 == 1;
}

// A logical line of Java's: its physical lines joined, the backslash that
// continues each and the blanks that begin each dropped.
std::string joined(const GameLine& line) {
  std::string whole;
  for (std::size_t i = 0; i < line.lines.size(); ++i) {
    std::string_view part = line.lines[i];
    part.remove_prefix(static_cast<std::size_t>(std::find_if_not(part.begin(), part.end(), is_blank) - part.begin()));
    if (i + 1 < line.lines.size() || line.open) part.remove_suffix(1);  // the continuing backslash
    whole += part;
  }
  return whole;
}

// The UTF-16 unit of the four hex digits at `text`; none for another text.
std::optional<std::uint32_t> code_unit(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  std::uint32_t unit = 0;
  const char* end = text.data() + 4;
  const auto [stop, fault] = std::from_chars(text.data(), end, unit, 16);
  if (fault != std::errc() || stop != end) return std::nullopt;
  return unit;
}

bool is_high_surrogate(std::uint32_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Java's escapes undone; none for a malformed \uXXXX.
std::optional<std::string> unescaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    const char next = text[++i];
    switch (next) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        const auto unit = code_unit(text.substr(i + 1));
        if (!unit) return std::nullopt;
        i += 4;
        std::uint32_t code = *unit;
        // A pair of escaped surrogates is one character.
        if (is_high_surrogate(code) && text.substr(i + 1, 2) == "\\u") {
          if (const auto low = code_unit(text.substr(i + 3)); low && is_low_surrogate(*low)) {
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
            i += 6;
          }
        }
        // A surrogate alone has no UTF-8 form: Java writes it as "?".
        if (is_high_surrogate(code) || is_low_surrogate(code)) {
          out += '?';
        } else {
          boost::locale::utf::utf_traits<char>::encode(code, std::back_inserter(out));
        }
        break;
      }
      default: out += next;
    }
  }
  return out;
}

// One logical line of Java's as its key and value; none for a malformed
// escape.
std::optional<std::pair<std::string, std::string>> java_setting(std::string_view line) {
  std::size_t key_end = 0;
  std::size_t value_start = line.size();
  bool separator = false;
  bool escaped = false;
  for (; key_end < line.size(); ++key_end) {
    const char c = line[key_end];
    if (!escaped && (c == '=' || c == ':')) {
      value_start = key_end + 1;
      separator = true;
      break;
    }
    if (!escaped && is_blank(c)) {
      value_start = key_end + 1;
      break;
    }
    escaped = c == '\\' ? !escaped : false;
  }
  for (; value_start < line.size(); ++value_start) {
    const char c = line[value_start];
    if (is_blank(c)) continue;
    if (!separator && (c == '=' || c == ':')) {
      separator = true;
      continue;
    }
    break;
  }
  auto key = unescaped(line.substr(0, key_end));
  auto value = unescaped(line.substr(std::min(value_start, line.size())));
  if (!key || !value) return std::nullopt;
  return std::pair{std::move(*key), std::move(*value)};
}

}  // namespace

std::optional<std::map<std::string, std::string>> values_of(std::string_view text, Reader reader) {
  std::map<std::string, std::string> values;
  for (const auto& line : game_lines(text, reader)) {
    const std::string& first = line.lines.front();
    if (reader == Reader::bedrock) {
      const auto equals = first.find('=');
      if (first.starts_with('#') || equals == std::string::npos) continue;
      values[first.substr(0, equals)] = first.substr(equals + 1);
      continue;
    }
    if (is_comment(first)) continue;
    const std::string whole = joined(line);
    if (whole.empty()) continue;
    auto setting = java_setting(whole);
    if (!setting) return std::nullopt;
    values[std::move(setting->first)] = std::move(setting->second);
  }
  return values;
}

bool is_difficulty(std::string_view text) noexcept {
  return std::find(kDifficulties.begin(), kDifficulties.end(), text) != kDifficulties.end();
}

std::uint8_t view_distance_read(Edition edition, std::uint8_t given) noexcept {
  if (edition == Edition::bedrock) return std::max<std::uint8_t>(given, 5);
  return std::clamp<std::uint8_t>(given, 2, 32);
}

std::uint8_t simulation_distance_read(Edition edition, std::uint8_t given) noexcept {
  if (edition == Edition::bedrock) return std::clamp<std::uint8_t>(given, 4, 12);
  return std::clamp<std::uint8_t>(given, 2, 32);
}

bool holds_line_break(std::string_view text) noexcept { return text.find_first_of("\r\n") != std::string_view::npos; }

core::Status check_lines(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    if (holds_line_break(line)) return core::Error("a line of server.properties cannot hold a line break");
  }
  return core::success();
}

Reader reader_of(Edition edition) noexcept { return edition == Edition::bedrock ? Reader::bedrock : Reader::java; }

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find_first_of("\r\n");
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    const bool pair = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
    text.remove_prefix(end + (pair ? 2 : 1));
  }
  return lines;
}

std::vector<GameLine> game_lines(std::string_view text, Reader reader) {
  std::vector<GameLine> lines;
  bool going_on = false;
  for (auto& physical : split_lines(text)) {
    if (going_on) {
      lines.back().lines.push_back(std::move(physical));
    } else {
      lines.emplace_back();
      lines.back().lines.push_back(std::move(physical));
    }
    const std::string& first = lines.back().lines.front();
    going_on = reader == Reader::java && !is_comment(first) && runs_on(lines.back().lines.back());
    lines.back().open = going_on;
  }
  return lines;
}

bool sets_key(std::string_view line, std::string_view key) noexcept {
  return line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=';
}

std::string rewritten(std::string_view text, const std::vector<std::string>& keys,
                      const std::vector<std::string>& appended, Reader reader) {
  std::string out;
  out.reserve(text.size() + 64 * appended.size() + 1);
  bool last_open = false;
  for (const auto& line : game_lines(text, reader)) {
    const std::string& first = line.lines.front();
    const bool owned = std::any_of(keys.begin(), keys.end(), [&](const std::string& key) { return sets_key(first, key); });
    if (owned) continue;
    for (const auto& physical : line.lines) {
      out += physical;
      out += '\n';
    }
    last_open = line.open;
  }
  // The kept line that would run on takes this empty line, not an appended one.
  if (last_open) out += '\n';
  for (const auto& line : appended) {
    out += line;
    out += '\n';
  }
  return out;
}

std::shared_ptr<core::Mutex> turn_of(const fs::path& file) {
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    return turn_for({static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                     file.filename().string()});
  }
  std::error_code ec;
  fs::path whole = fs::absolute(file, ec);
  if (ec) whole = file;
  return turn_for({0, 0, whole.lexically_normal().string()});
}

std::shared_ptr<core::Mutex> turn_at(int folder_fd, std::string_view name) {
  struct stat info {};
  if (::fstat(folder_fd, &info) == 0) {
    return turn_for({static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), std::string(name)});
  }
  return turn_for({0, 0, std::string(name)});  // shared by such names, which costs only waits
}

core::Result<StagedRewrite> StagedRewrite::stage(const fs::path& file, std::vector<std::string> keys,
                                                 std::vector<std::string> appended, Reader reader,
                                                 BeforeRename before_rename, GameProcess game) {
  return made(file, std::move(keys), std::move(appended), reader, std::move(before_rename), game, std::nullopt);
}

core::Result<std::optional<StagedRewrite>> StagedRewrite::stage_over(const fs::path& file, std::string placed,
                                                                     std::vector<std::string> keys,
                                                                     std::vector<std::string> appended, Reader reader,
                                                                     BeforeRename before_rename) {
  auto rewrite = made(file, std::move(keys), std::move(appended), reader, std::move(before_rename),
                      GameProcess::none, std::move(placed));
  if (!rewrite) return rewrite.error();
  if (!rewrite->staged_) return std::optional<StagedRewrite>();
  return std::optional<StagedRewrite>(std::move(*rewrite));
}

core::Result<StagedRewrite> StagedRewrite::made(const fs::path& file, std::vector<std::string> keys,
                                                std::vector<std::string> appended, Reader reader,
                                                BeforeRename before_rename, GameProcess game,
                                                std::optional<std::string> placed) {
  if (auto checked = check_lines(appended); !checked) return checked.error();
  StagedRewrite rewrite;
  rewrite.file_ = file;
  rewrite.keys_ = std::move(keys);
  rewrite.appended_ = std::move(appended);
  rewrite.reader_ = reader;
  rewrite.before_rename_ = std::move(before_rename);
  rewrite.game_ = game;
  rewrite.placed_ = std::move(placed);
  if (auto staged = rewrite.read_and_stage(); !staged) return staged.error();
  return rewrite;
}

core::Status StagedRewrite::read_and_stage() {
  staged_.reset();
  const std::string name = file_.filename().string();
  bool waited = false;
  for (;;) {
    if (reads_ >= kReads) return kept_changing(name);
    auto current = read_current(file_);
    ++reads_;
    if (!current) return current.error();
    // A writer that truncates the file and then writes it anew (the game
    // saving its settings, a plugin) is given a moment to finish.
    if (current->identity && current->text.empty()) {
      if (!waited) {
        if (reads_ >= kReads) return kept_changing(name);
        waited = true;
        std::this_thread::sleep_for(kEmptyFileWait);
        continue;
      }
      // Still empty: with the game running, it may still be that writer.
      if (game_ == GameProcess::running && !placed_) return empty_while_running(name);
    }
    if (placed_ && current->identity && current->text == *placed_) {
      text_ = *placed_;
      return core::success();
    }
    std::string text = rewritten(placed_ ? *placed_ : current->text, keys_, appended_, reader_);
    auto staged = registry::StagedFile::write(file_, text);
    if (!staged) return not_written(file_, staged.error().message);
    // The replacement keeps the old file's permissions; a new file stays
    // readable by its owner only, as it may come to hold the RCON password.
    if (current->mode && ::chmod(staged->path().c_str(), *current->mode) != 0) {
      return not_written(file_, system_text(errno));
    }
    if (before_rename_) {
      if (auto held = before_rename_(staged->path()); !held) return not_written(file_, held.error().message);
    }
    folder_ = std::move(current->folder);
    identity_ = current->identity;
    staged_ = std::move(*staged);
    text_ = std::move(text);
    return core::success();
  }
}

core::Status StagedRewrite::put_in_place() {
  const std::string name = file_.filename().string();
  for (;;) {
    if (!staged_) return core::Error("nothing of " + name + " is staged");
    // Just before the rename: still the file that was read?
    if (!folder_ || platform::identity_at(folder_.get(), name) == identity_) {
      core::Status placed = staged_->put_in_place();
      staged_.reset();
      if (!placed) return not_written(file_, placed.error().message);
      return core::success();
    }
    if (auto again = read_and_stage(); !again) return again;
    // The file holds the text to be put back again: nothing is left to do.
    if (placed_ && !staged_) return core::success();
  }
}

core::Status rewrite_file(const fs::path& file, const std::vector<std::string>& keys,
                          const std::vector<std::string>& appended, Reader reader, const BeforeRename& before_rename) {
  auto staged = StagedRewrite::stage(file, keys, appended, reader, before_rename);
  if (!staged) return staged.error();
  return staged->put_in_place();
}

namespace {

// A bounded read's text, or the sentence of its refusal.
core::Result<std::string> whole_text(platform::BoundedRead read) {
  const std::string name(kFileName);
  switch (read.fault) {
    case platform::ReadFault::none: break;
    case platform::ReadFault::missing: return core::Error(name + " could not be read (" + system_text(ENOENT) + ")");
    case platform::ReadFault::not_regular:
      return core::Error(name + " is not a regular file (a link, FIFO or device), so it cannot be read");
    case platform::ReadFault::failed: return core::Error(name + " could not be read (" + system_text(read.error) + ")");
  }
  if (!read.whole() || read.bytes.size() > kMaxFileBytes) {
    return core::Error(name + " is larger than 1 MiB, so it cannot be read");
  }
  return std::move(read.bytes);
}

}  // namespace

core::Result<std::string> read_text_at(int folder_fd, const std::string& name) {
  return whole_text(platform::read_head_at(folder_fd, name, kMaxFileBytes + 1));
}

core::Result<std::optional<std::string>> read_bedrock_value(const fs::path& file, std::string_view key) {
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  auto read = platform::read_head(folder, file.filename().string(), kMaxFileBytes + 1);
  if (read.fault == platform::ReadFault::missing) return std::optional<std::string>();
  auto text = whole_text(std::move(read));
  if (!text) return text.error();
  std::optional<std::string> value;
  for (const auto& line : game_lines(*text, Reader::bedrock)) {
    const std::string& first = line.lines.front();
    if (sets_key(first, key)) value = first.substr(key.size() + 1);
  }
  return value;
}

}  // namespace hq::server::properties
