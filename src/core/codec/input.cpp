/*
 * Hand-written JSON reader over a text and a byte position: scalars, strings and numbers are read
 * in place, and every problem is thrown as a Failure carrying a kind, a reason, the key/index path
 * and a line and column. Callers walk containers through a fixed protocol: next_element before
 * each array element and end_array after the loop; next_key, parse_key, parse_colon and then the
 * value for objects, with end_object last. parse_any builds a boost::json value with that protocol
 * and bounds nesting through enter, while skip_value validates and discards a value with an
 * explicit bracket stack. Data failures raised without a position get one from fix.
 */
#include "core/codec/input.hpp"

#include "core/codec/float_digits.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace hq::codec::detail {
namespace {

// The final return covers values outside the listed enumerators.
const char* syntax_text(Syntax code) {
  switch (code) {
    case Syntax::eof_list: return "EOF while parsing a list";
    case Syntax::eof_object: return "EOF while parsing an object";
    case Syntax::eof_string: return "EOF while parsing a string";
    case Syntax::eof_value: return "EOF while parsing a value";
    case Syntax::expected_colon: return "expected `:`";
    case Syntax::expected_list_comma_or_end: return "expected `,` or `]`";
    case Syntax::expected_object_comma_or_end: return "expected `,` or `}`";
    case Syntax::expected_ident: return "expected ident";
    case Syntax::expected_value: return "expected value";
    case Syntax::invalid_escape: return "invalid escape";
    case Syntax::invalid_number: return "invalid number";
    case Syntax::number_out_of_range: return "number out of range";
    case Syntax::invalid_unicode_code_point: return "invalid unicode code point";
    case Syntax::control_character:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::key_must_be_a_string: return "key must be a string";
    case Syntax::lone_leading_surrogate: return "lone leading surrogate in hex escape";
    case Syntax::trailing_comma: return "trailing comma";
    case Syntax::trailing_characters: return "trailing characters";
    case Syntax::unexpected_end_of_hex_escape: return "unexpected end of hex escape";
    case Syntax::recursion_limit: return "recursion limit exceeded";
  }
  return "invalid JSON";
}

// Truncated input is told apart from malformed input: only the four eof codes map to end_of_input.
ReadErrorKind syntax_kind(Syntax code) {
  switch (code) {
    case Syntax::eof_list:
    case Syntax::eof_object:
    case Syntax::eof_string:
    case Syntax::eof_value: return ReadErrorKind::end_of_input;
    default: return ReadErrorKind::syntax;
  }
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a scalar value no larger than 0x10FFFF, which parse_escape guarantees. Example: U+00E9
// gives 0xC3 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes each multi-byte sequence and refuses stray continuation bytes, truncated sequences,
// overlong forms, surrogates and values above 0x10FFFF. Example: 0xC0 0x80 decodes to 0 in two
// bytes and is refused as overlong.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1Fu;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0Fu;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07u;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

// Writes the shortest round-trip digits in plain positional form, never with an exponent.
// Examples: 123.45 has digits "12345" and exponent 2, giving "123.45"; 0.0015 has digits "15" and
// exponent -3, giving "0." plus two zeros plus "15"; 1e20 gives "1" followed by twenty zeros and
// ".0".
std::string float_text(double value) {
  if (value != value) return "NaN";
  std::string out = std::signbit(value) ? "-" : "";
  const double magnitude = std::fabs(value);
  if (magnitude == std::numeric_limits<double>::infinity()) return out + "inf";
  // Zero keeps its sign, so -0.0 prints as "-0.0".
  if (magnitude == 0.0) return out + "0.0";
  const auto [digits, exponent] = shortest_digits(magnitude);
  const auto n = static_cast<int>(digits.size());
  if (exponent >= 0) {
    if (n <= exponent + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(exponent + 1));
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

std::string quoted_for_failure(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "string \"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string Number::unexpected() const {
  switch (kind) {
    case Kind::unsigned_integer: return "integer `" + std::to_string(u) + "`";
    case Kind::signed_integer: return "integer `" + std::to_string(i) + "`";
    case Kind::floating: return "floating point `" + float_text(f) + "`";
  }
  return {};
}

// Returns the next non-whitespace byte as 0 to 255 without consuming it, or -1 at the end, so -1
// never collides with a real byte.
int Input::skip_whitespace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

// Keys are joined with dots and index segments are appended as they are, giving for example
// players[2].name.
std::string Input::path_text() const {
  std::string out;
  for (const auto& [is_index, segment] : path_) {
    if (!is_index && !out.empty()) out += '.';
    out += segment;
  }
  return out;
}

void Input::push_index(std::size_t index) {
  if (keep_path_) path_.push_back({true, "[" + std::to_string(index) + "]"});
}

Failure Input::at(ReadErrorKind kind, std::string reason, std::size_t offset) const {
  Failure f;
  f.error.kind = kind;
  f.error.reason = std::move(reason);
  f.error.path = path_text();
  const auto before = text_.substr(0, offset);
  const auto nl = before.rfind('\n');
  const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  f.error.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
  f.error.column = offset - line_start;
  f.positioned = true;
  return f;
}

// pos_ here is already past the byte that next() consumed, so the column names that byte.
Failure Input::error(Syntax code) const { return at(syntax_kind(code), syntax_text(code), pos_); }

// The byte at pos_ has only been peeked, so the offset is one past it, clamped to the text length
// for errors at the end.
Failure Input::peek_error(Syntax code) const {
  return at(syntax_kind(code), syntax_text(code), std::min(text_.size(), pos_ + 1));
}

// No position is known here; fix adds one later.
Failure Input::data(std::string reason) const {
  Failure f;
  f.error.kind = ReadErrorKind::data;
  f.error.reason = std::move(reason);
  f.error.path = path_text();
  return f;
}

// The path recorded when the failure was made is kept, since path_ may have changed by the time
// the failure is placed.
Failure Input::fix(Failure failure) const {
  if (failure.positioned) return failure;
  Failure placed = at(failure.error.kind, std::move(failure.error.reason), pos_);
  placed.error.path = std::move(failure.error.path);
  return placed;
}

// Scalars are consumed so their value can be quoted in the reason, and the failure is placed just
// after them. Arrays and objects are described without consuming anything. The failure is returned
// for the caller to throw; only a byte that starts no value throws here.
Failure Input::invalid_type(std::string_view expected) {
  std::string what;
  switch (peek()) {
    case 'n': eat(); parse_ident("ull"); what = "null"; break;
    case 't': eat(); parse_ident("rue"); what = "boolean `true`"; break;
    case 'f': eat(); parse_ident("alse"); what = "boolean `false`"; break;
    case '-': eat(); what = parse_number(false).unexpected(); break;
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': what = parse_number(true).unexpected(); break;
    case '"': eat(); what = quoted_for_failure(parse_string()); break;
    case '[': what = "sequence"; break;
    case '{': what = "map"; break;
    default: throw peek_error(Syntax::expected_value);
  }
  std::string reason = "invalid type: ";
  reason += what;
  reason += ", expected ";
  reason += expected;
  return fix(data(std::move(reason)));
}

// The caller has already consumed the first letter.
void Input::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    const int c = next();
    if (c < 0) throw error(Syntax::eof_value);
    if (c != static_cast<unsigned char>(expected)) throw error(Syntax::expected_ident);
  }
}

// When positive is false the caller has eaten the '-', so start steps back one byte to keep the
// sign in the lexeme for from_chars. With convert false the number is only checked and an empty
// Number comes back.
Number Input::parse_number(bool positive, bool convert) {
  const std::size_t start = positive ? pos_ : pos_ - 1;
  const int first = next();
  if (first < 0) throw error(Syntax::eof_value);
  std::uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    // A leading zero may not be followed by another digit, so "01" is refused.
    if (is_digit(peek())) throw peek_error(Syntax::invalid_number);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      // Once a digit would push the significand past 2^64-1, accumulation stops but digits are
      // still consumed. For example, 18446744073709551616 is then read as a floating value.
      if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        overflow = true;
      } else if (!overflow) {
        significand = significand * 10 + digit;
      }
      eat();
    }
  } else {
    throw error(Syntax::invalid_number);
  }
  bool fractional = false;
  if (peek() == '.') {
    fractional = true;
    eat();
    // "1." at the end of the text is reported as eof_value, and "1.x" as invalid_number.
    if (!is_digit(peek())) throw peek_error(peek() < 0 ? Syntax::eof_value : Syntax::invalid_number);
    while (is_digit(peek())) eat();
  }
  long exponent = 0;
  if (peek() == 'e' || peek() == 'E') {
    fractional = true;
    eat();
    bool negative_exponent = false;
    if (peek() == '+' || peek() == '-') negative_exponent = next() == '-';
    const int d = next();
    if (d < 0) throw error(Syntax::eof_value);
    if (!is_digit(d)) throw error(Syntax::invalid_number);
    exponent = d - '0';
    while (is_digit(peek())) {
      // Growth stops past 100000 so the long cannot overflow; the remaining digits are consumed,
      // and from_chars still sees the whole lexeme.
      if (exponent < 100000) exponent = exponent * 10 + (next() - '0');
      else eat();
    }
    if (negative_exponent) exponent = -exponent;
  }

  Number n;
  if (!convert) return n;
  if (!fractional && !overflow) {
    if (positive) {
      n.kind = Number::Kind::unsigned_integer;
      n.u = significand;
      return n;
    }
    // -2^63 needs its own case because negating 2^63 as int64 would overflow. A significand of
    // zero ("-0") and negatives beyond -2^63 become doubles, so "-0" reads as -0.0.
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (significand != 0 && significand <= limit) {
      n.kind = Number::Kind::signed_integer;
      n.i = significand == limit ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(significand);
      return n;
    }
    n.kind = Number::Kind::floating;
    n.f = -static_cast<double>(significand);
    return n;
  }
  n.kind = Number::Kind::floating;
  const char* b = text_.data() + start;
  const char* e = text_.data() + pos_;
  const auto res = std::from_chars(b, e, n.f);
  if (res.ec == std::errc::result_out_of_range) {
    // Decimal magnitude of the first significant digit decides between a
    // value too large (refused) and one too small (zero).
    const std::string_view lexeme(b, static_cast<std::size_t>(e - b));
    // Example: "0.000123e-400" has its first significant digit at index 5 and its point at 1, so
    // magnitude is -3; -403 is not positive, so the value reads as zero. "12.5e400" gives 2 + 400
    // and is refused. A nonzero digit found only in the exponent leaves magnitude at 0.
    const auto mantissa_end = std::min(lexeme.find_first_of("eE"), lexeme.size());
    const auto point = std::min(lexeme.find('.'), mantissa_end);
    const auto first_significant = lexeme.find_first_of("123456789");
    long magnitude = 0;
    if (first_significant < point) {
      magnitude = static_cast<long>(point - first_significant);
    } else if (first_significant < mantissa_end) {
      magnitude = -static_cast<long>(first_significant - point - 1);
    }
    if (magnitude + exponent > 0) throw error(Syntax::number_out_of_range);
    n.f = positive ? 0.0 : -0.0;
  }
  return n;
}

std::uint16_t Input::hex_escape() {
  // With fewer than four bytes left, the position moves to the end so the error points there.
  if (pos_ + 4 > text_.size()) {
    pos_ = text_.size();
    throw error(Syntax::eof_string);
  }
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_value(text_[pos_]);
    // Each byte is consumed before it is checked, so an invalid_escape column names the bad hex
    // digit.
    ++pos_;
    if (v < 0) throw error(Syntax::invalid_escape);
    n = static_cast<std::uint16_t>((n << 4) | v);
  }
  return n;
}

// A null out means the string is being skipped: the escape letter and four hex digits are still
// checked, but no text is decoded and surrogate pairs are not matched.
void Input::parse_escape(std::string* out) {
  const int c = next();
  if (c < 0) throw error(Syntax::eof_string);
  char simple = 0;
  switch (c) {
    case '"': simple = '"'; break;
    case '\\': simple = '\\'; break;
    case '/': simple = '/'; break;
    case 'b': simple = '\b'; break;
    case 'f': simple = '\f'; break;
    case 'n': simple = '\n'; break;
    case 'r': simple = '\r'; break;
    case 't': simple = '\t'; break;
    case 'u': break;
    default: throw error(Syntax::invalid_escape);
  }
  if (simple != 0) {
    if (out) *out += simple;
    return;
  }
  const std::uint16_t n1 = hex_escape();
  if (!out) return;  // a skipped string is not decoded
  // A value in 0xDC00 to 0xDFFF cannot start a pair and is refused.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) throw error(Syntax::lone_leading_surrogate);
  std::uint32_t cp = n1;
  if (n1 >= 0xD800 && n1 <= 0xDBFF) {
    for (char expected : {'\\', 'u'}) {
      const int p = peek();
      if (p < 0) throw error(Syntax::eof_string);
      eat();
      if (p != expected) throw error(Syntax::unexpected_end_of_hex_escape);
    }
    const std::uint16_t n2 = hex_escape();
    if (n2 < 0xDC00 || n2 > 0xDFFF) throw error(Syntax::lone_leading_surrogate);
    cp = ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000u;
  }
  append_utf8(*out, cp);
}

// The opening quote has already been consumed. Runs of plain bytes are copied in one append; a
// quote, a backslash or a byte below 0x20 ends a run. UTF-8 is checked once, over the decoded
// text, when the closing quote is reached.
std::string Input::parse_string() {
  std::string out;
  for (;;) {
    const std::size_t run = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    out.append(text_.substr(run, pos_ - run));
    if (pos_ == text_.size()) throw error(Syntax::eof_string);
    const char c = text_[pos_++];
    if (c == '"') {
      if (!valid_utf8(out)) throw error(Syntax::invalid_unicode_code_point);
      return out;
    }
    if (c != '\\') throw error(Syntax::control_character);
    parse_escape(&out);
  }
}

// Same scanning rules as parse_string, without building text or checking UTF-8.
void Input::skip_string() {
  for (;;) {
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ == text_.size()) throw error(Syntax::eof_string);
    const char c = text_[pos_++];
    if (c == '"') return;
    if (c != '\\') throw error(Syntax::control_character);
    parse_escape(nullptr);
  }
}

// Works without recursion: open holds the enclosing brackets. After each value the inner loop
// accepts a comma or a matching close bracket. Directly after an opening bracket only a close is
// accepted, otherwise control falls through to read a value. So in "[1,]" the ']' is met where a
// value is due and raises expected_value.
void Input::skip_value() {
  std::vector<char> open;  // enclosing brackets, innermost last
  for (;;) {
    const int c = skip_whitespace();
    bool opened = false;
    switch (c) {
      case -1: throw peek_error(Syntax::eof_value);
      case 'n': eat(); parse_ident("ull"); break;
      case 't': eat(); parse_ident("rue"); break;
      case 'f': eat(); parse_ident("alse"); break;
      case '-': eat(); parse_number(false, false); break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': parse_number(true, false); break;
      case '"': eat(); skip_string(); break;
      case '[':
      case '{':
        eat();
        open.push_back(static_cast<char>(c));
        opened = true;
        break;
      default: throw peek_error(Syntax::expected_value);
    }
    if (open.empty()) return;
    bool accept_comma = !opened;
    for (;;) {
      const char frame = open.back();
      const int p = skip_whitespace();
      if (p == ',' && accept_comma) {
        eat();
        break;
      }
      if ((p == ']' && frame == '[') || (p == '}' && frame == '{')) {
        eat();
        open.pop_back();
        if (open.empty()) return;
        accept_comma = true;
        continue;
      }
      if (p < 0) throw peek_error(frame == '[' ? Syntax::eof_list : Syntax::eof_object);
      if (accept_comma)
        throw peek_error(frame == '[' ? Syntax::expected_list_comma_or_end : Syntax::expected_object_comma_or_end);
      break;
    }
    // Inside an object, each value after the first bracket or a comma is preceded by a string key
    // and a colon.
    if (open.back() == '{') {
      int p = skip_whitespace();
      if (p < 0) throw peek_error(Syntax::eof_object);
      if (p != '"') throw peek_error(Syntax::key_must_be_a_string);
      eat();
      skip_string();
      p = skip_whitespace();
      if (p < 0) throw peek_error(Syntax::eof_object);
      if (p != ':') throw peek_error(Syntax::expected_colon);
      eat();
    }
  }
}

boost::json::value Input::parse_any() {
  const int c = skip_whitespace();
  switch (c) {
    case -1: throw peek_error(Syntax::eof_value);
    case 'n': eat(); parse_ident("ull"); return nullptr;
    case 't': eat(); parse_ident("rue"); return true;
    case 'f': eat(); parse_ident("alse"); return false;
    case '"': eat(); return boost::json::string(parse_string());
    case '[': {
      // enter runs before the bracket is consumed, so a recursion_limit error points at that
      // bracket.
      enter();
      eat();
      boost::json::array array;
      bool first = true;
      while (next_element(first)) array.push_back(parse_any());
      end_array();
      leave();
      return array;
    }
    case '{': {
      enter();
      eat();
      boost::json::object object;
      bool first = true;
      while (next_key(first)) {
        std::string key = parse_key();
        parse_colon();
        // A repeated key keeps only its last value.
        object[key] = parse_any();
      }
      end_object();
      leave();
      return object;
    }
    default: break;
  }
  if (c != '-' && !is_digit(c)) throw peek_error(Syntax::expected_value);
  const bool positive = c != '-';
  if (!positive) eat();
  const Number n = parse_number(positive);
  switch (n.kind) {
    case Number::Kind::unsigned_integer: return n.u;
    case Number::Kind::signed_integer: return n.i;
    case Number::Kind::floating: return n.f;
  }
  return nullptr;
}

// Each nested container costs one level and the level reaching zero is refused. Example: with
// remaining_depth_ at 3, the third open bracket still inside the first two throws.
void Input::enter() {
  if (--remaining_depth_ == 0) throw peek_error(Syntax::recursion_limit);
}

// Call with first set to true before each element. Consumes a separating comma and returns false
// at ']' without eating it, leaving that to end_array. Example: in "[1 2]" the '2' meets a
// non-first call with no comma and raises expected_list_comma_or_end.
bool Input::next_element(bool& first) {
  int c = skip_whitespace();
  if (c == ']') return false;
  if (c == ',' && !first) {
    eat();
    c = skip_whitespace();
  } else if (c >= 0) {
    if (!first) throw peek_error(Syntax::expected_list_comma_or_end);
    first = false;
  } else {
    throw peek_error(Syntax::eof_list);
  }
  if (c == ']') throw peek_error(Syntax::trailing_comma);
  if (c < 0) throw peek_error(Syntax::eof_value);
  return true;
}

// Returns true with the position on the key's opening quote, which parse_key then consumes.
bool Input::next_key(bool& first) {
  int c = skip_whitespace();
  if (c == '}') return false;
  if (c == ',' && !first) {
    eat();
    c = skip_whitespace();
  } else if (c >= 0) {
    if (!first) throw peek_error(Syntax::expected_object_comma_or_end);
    first = false;
  } else {
    throw peek_error(Syntax::eof_object);
  }
  if (c == '"') return true;
  if (c == '}') throw peek_error(Syntax::trailing_comma);
  if (c < 0) throw peek_error(Syntax::eof_value);
  throw peek_error(Syntax::key_must_be_a_string);
}

std::string Input::parse_key() {
  eat();
  return parse_string();
}

void Input::parse_colon() {
  const int c = skip_whitespace();
  if (c == ':') {
    eat();
    return;
  }
  throw peek_error(c < 0 ? Syntax::eof_object : Syntax::expected_colon);
}

// Besides the normal close, this is reached when a caller stops reading before the list ends: a
// comma followed by ']' is a trailing comma, and any further element is reported as trailing
// characters.
void Input::end_array() {
  const int c = skip_whitespace();
  if (c == ']') {
    eat();
    return;
  }
  if (c == ',') {
    eat();
    throw peek_error(skip_whitespace() == ']' ? Syntax::trailing_comma : Syntax::trailing_characters);
  }
  throw peek_error(c < 0 ? Syntax::eof_list : Syntax::trailing_characters);
}

void Input::end_object() {
  const int c = skip_whitespace();
  if (c == '}') {
    eat();
    return;
  }
  // A comma here is reported as a trailing comma whatever follows it.
  if (c == ',') throw peek_error(Syntax::trailing_comma);
  throw peek_error(c < 0 ? Syntax::eof_object : Syntax::trailing_characters);
}

void Input::end_of_document() {
  // Only whitespace may follow the top-level value.
  if (skip_whitespace() >= 0) throw peek_error(Syntax::trailing_characters);
}

}  // namespace hq::codec::detail
