/*
 * Readers for scalar JSON values and the failure helpers that read.hpp's templates call. Each
 * reader skips white space, reports the end of text with peek_error, and reports a value of
 * another kind with invalid_type. Ids and time stamps are JSON strings that are parsed afterwards.
 * Enumerations accept either a bare string or a one-member object whose value is null.
 */
#include "core/codec/read.hpp"

#include <fmt/format.h>

namespace hq::codec::detail {

// Any first byte other than 't' or 'f', including a quote or a digit, is a wrong type.
bool read_bool(Input& in) {
  switch (in.skip_whitespace()) {
    case -1: throw in.peek_error(Syntax::eof_value);
    case 't': in.eat(); in.parse_ident("rue"); return true;
    case 'f': in.eat(); in.parse_ident("alse"); return false;
    default: throw in.invalid_type("a boolean");
  }
}

std::string read_string(Input& in) { return read_text_form(in, "a string"); }

std::string read_text_form(Input& in, std::string_view expected) {
  const int c = in.skip_whitespace();
  if (c < 0) throw in.peek_error(Syntax::eof_value);
  if (c != '"') throw in.invalid_type(expected);
  in.eat();
  return in.parse_string();
}

Number read_number(Input& in, std::string_view expected) {
  const int c = in.skip_whitespace();
  if (c < 0) throw in.peek_error(Syntax::eof_value);
  // A '-' is consumed here and passed on as positive false; a leading '+' or '.' is a wrong type.
  if (c == '-') {
    in.eat();
    return in.parse_number(false);
  }
  if (c >= '0' && c <= '9') return in.parse_number(true);
  throw in.invalid_type(expected);
}

Uuid read_uuid(Input& in) {
  const std::string text = read_text_form(in, "a formatted UUID string");
  auto id = Uuid::parse(text);
  // fix places the failure where the reader stopped, just past the string's closing quote.
  if (!id) throw in.fix(in.data(id.error().message));
  return *id;
}

Uuid uuid_key(Input& in, const std::string& key) {
  auto id = Uuid::parse(key);
  // There is no fix here: the key was read inside read_map's bracketed body, which positions the
  // failure after the object's closing brace.
  if (!id) throw in.data(id.error().message);
  return *id;
}

Timestamp read_timestamp(Input& in) {
  const std::string text = read_text_form(in, "an RFC 3339 formatted date and time string");
  auto time = Timestamp::parse(text);
  if (!time) throw in.fix(in.data(time.error().message));
  return *time;
}

namespace {

// Two texts give "`a` or `b`"; three give "one of `a`, `b`, `c`".
std::string one_of(const std::string_view* texts, std::size_t count) {
  switch (count) {
    case 0: return "there are no variants";
    case 1: return fmt::format("`{}`", texts[0]);
    case 2: return fmt::format("`{}` or `{}`", texts[0], texts[1]);
    default: break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", texts[i]);
  }
  return out;
}

std::size_t variant_index(Input& in, const std::string_view* texts, std::size_t count) {
  const std::string text = read_text_form(in, "variant identifier");
  for (std::size_t i = 0; i < count; ++i)
    if (texts[i] == text) return i;
  throw in.fix(in.data(fmt::format("unknown variant `{}`, expected {}", text, one_of(texts, count))));
}

}  // namespace

std::size_t read_enum_index(Input& in, const std::string_view* texts, std::size_t count) {
  const int c = in.skip_whitespace();
  if (c == '"') return variant_index(in, texts, count);
  if (c < 0) throw in.peek_error(Syntax::eof_value);
  // Anything other than a string or an object is a syntax failure here, not a type failure.
  if (c != '{') throw in.peek_error(Syntax::expected_value);
  // {"variant": null}
  in.enter();
  in.eat();
  const std::size_t index = variant_index(in, texts, count);
  in.parse_colon();
  {
    // A failure in the unit value is reported with the variant's name as its path.
    PathScope scope(in, texts[index]);
    const int v = in.skip_whitespace();
    if (v < 0) throw in.peek_error(Syntax::eof_value);
    if (v != 'n') throw in.invalid_type("unit");
    in.eat();
    in.parse_ident("ull");
  }
  in.leave();
  const int end = in.skip_whitespace();
  if (end == '}') {
    in.eat();
    return index;
  }
  throw in.error(end < 0 ? Syntax::eof_object : Syntax::expected_value);
}

// Example: -1 read for a u8 gives "invalid value: integer `-1`, expected u8".
void fail_value(Input& in, const Number& n, std::string_view expected) {
  throw in.fix(in.data(fmt::format("invalid value: {}, expected {}", n.unexpected(), expected)));
}

// There is no fix here: this failure and the next two are thrown inside bracketed bodies, which
// position them after the closing bracket.
void fail_length(Input& in, std::size_t index, std::string_view record, std::size_t size) {
  throw in.data(fmt::format("invalid length {}, expected struct {} with {} element{}", index, record, size,
                            size == 1 ? "" : "s"));
}

void fail_missing(Input& in, std::string_view key) { throw in.data(fmt::format("missing field `{}`", key)); }

void fail_duplicate(Input& in, std::string_view key) { throw in.data(fmt::format("duplicate field `{}`", key)); }

}  // namespace hq::codec::detail
