#pragma once
// The text being read and the primitives that every value reader uses: the
// cursor, white space, literals, numbers and strings, skipping of unwanted
// values, and the failures with their positions.
//
// Positions follow one convention throughout: a failure caused by a byte that
// was consumed reports the cursor after it; a failure caused by a byte that was
// only looked at reports the column just past that byte. A failure raised by a
// record or value reader itself (a missing member, a value out of range) is
// positioned where the reader stopped once it finished with the value.

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec/read_error.hpp"

namespace hq::codec::detail {

enum class Syntax {
  eof_list,
  eof_object,
  eof_string,
  eof_value,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_ident,
  expected_value,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode_code_point,
  control_character,
  key_must_be_a_string,
  lone_leading_surrogate,
  trailing_comma,
  trailing_characters,
  unexpected_end_of_hex_escape,
  recursion_limit,
};

// Thrown inside the codec only; read() turns it into a ReadError.
struct Failure {
  ReadError error;
  bool positioned = false;
};

// A JSON number as the text spelled it.
struct Number {
  enum class Kind { unsigned_integer, signed_integer, floating } kind = Kind::unsigned_integer;
  std::uint64_t u = 0;
  std::int64_t i = 0;  // negative values only
  double f = 0.0;

  // "integer `5`", "integer `-1`", "floating point `1024.0`".
  std::string unexpected() const;
};

// "floating point" text of a double: plain decimal digits, always with a point.
std::string float_text(double value);
// A string quoted and escaped for a failure text: "string \"a\\tb\"" (not
// std::quoted, which a call with a std::string would find as well).
std::string quoted_for_failure(std::string_view text);

class Input {
 public:
  Input(std::string_view text, bool keep_path) : text_(text), keep_path_(keep_path) {}

  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  void eat() { ++pos_; }
  int next() {
    const int c = peek();
    if (c >= 0) ++pos_;
    return c;
  }
  // Skips white space; returns the next byte (not consumed) or -1 at the end.
  int skip_whitespace();
  std::size_t offset() const { return pos_; }
  std::string_view text() const { return text_; }

  // Failures. error(): caused by a consumed byte; peek_error(): by the byte
  // under the cursor; data(): raised by a value reader, positioned later.
  Failure error(Syntax code) const;
  Failure peek_error(Syntax code) const;
  Failure data(std::string reason) const;
  Failure fix(Failure failure) const;
  // "invalid type: <what is there>, expected <expected>", consuming the value.
  Failure invalid_type(std::string_view expected);

  void parse_ident(std::string_view rest);
  // After an optional '-' was consumed (positive false). Without conversion
  // only the spelling is checked (skipped values may be out of range).
  Number parse_number(bool positive, bool convert = true);
  // After the opening quote was consumed; decodes escapes, checks UTF-8.
  std::string parse_string();
  // Skips any one value, checking its syntax.
  void skip_value();
  // Reads any one value as a JSON tree.
  boost::json::value parse_any();

  // Nesting depth guard for arrays and objects.
  void enter();
  void leave() { ++remaining_depth_; }

  // Separators inside arrays and objects: next_element/next_key return false
  // at the closing bracket (not consumed); "first" tracks the first entry.
  bool next_element(bool& first);
  bool next_key(bool& first);  // leaves the cursor on the key's opening quote
  std::string parse_key();     // consumes the quoted key
  void parse_colon();
  void end_array();
  void end_object();
  void end_of_document();

  // Member path of the value being read.
  void push_key(std::string_view key) {
    if (keep_path_) path_.push_back({false, std::string(key)});
  }
  void push_index(std::size_t index);
  void pop_path() {
    if (keep_path_) path_.pop_back();
  }

 private:
  Failure at(ReadErrorKind kind, std::string reason, std::size_t offset) const;
  std::string path_text() const;
  void skip_string();
  void parse_escape(std::string* out);
  std::uint16_t hex_escape();

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_ = 128;
  bool keep_path_;
  std::vector<std::pair<bool, std::string>> path_;  // {is index, text}
};

// Keeps a path segment for the life of a scope.
class PathScope {
 public:
  PathScope(Input& in, std::string_view key) : in_(in) { in_.push_key(key); }
  PathScope(Input& in, std::size_t index) : in_(in) { in_.push_index(index); }
  ~PathScope() { in_.pop_path(); }
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;

 private:
  Input& in_;
};

}  // namespace hq::codec::detail
