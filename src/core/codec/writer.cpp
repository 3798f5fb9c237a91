/*
 * Produces JSON text token by token for the write templates. Each value call first goes through
 * before_value, which uses the stack of open containers to decide whether a comma, a line break
 * and indent, or nothing comes before it. key sets a flag so that the value right after it adds no
 * separator of its own. Containers push a frame on begin and pop it on end, so begin and end calls
 * must pair up, and key is valid only inside an open object. Floating-point values are laid out by
 * float_text from their shortest round-trip digits, and non-finite ones become null.
 */
#include "core/codec/write.hpp"

#include "core/codec/float_digits.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace hq::codec {
namespace {

// Lays out the shortest round-trip digits of a finite value: plain decimal for
// first-digit exponents from min_plain to max_plain, else scientific.
template <class F>
std::string float_text(F value, int min_plain, int max_plain) {
  // An empty text signals NaN or infinity; the Writer turns it into null.
  if (!std::isfinite(value)) return {};
  std::string out = std::signbit(value) ? "-" : "";
  const F magnitude = std::fabs(value);
  // Zero keeps its sign: negative zero is written as "-0.0".
  if (magnitude == F(0)) return out + "0.0";
  const auto [digits, exponent] = detail::shortest_digits(magnitude);
  const auto n = static_cast<int>(digits.size());
  // exponent is the power of ten of the first digit. Digits "125" with exponent 1 give "12.5";
  // with exponent 4 they give "12500.0".
  if (exponent >= 0 && exponent <= max_plain) {
    if (n <= exponent + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(exponent + 1));
    }
  } else if (exponent < 0 && exponent >= min_plain) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(exponent));
  }
  return out;
}

}  // namespace

// Plain decimal is used for first-digit exponents -6 to 12 for float and -5 to 15 for double;
// anything outside that band is scientific.
std::string float32_text(float value) { return float_text(value, -6, 12); }
std::string float64_text(double value) { return float_text(value, -5, 15); }

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
}

void Writer::newline_indent(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

// A value right after a key already has its place. Otherwise, inside a container, a comma goes
// before every element but the first and, when pretty, a line break indented two spaces per open
// level. At top level nothing is added.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (frames_.empty()) return;
  Frame& frame = frames_.back();
  if (frame.count > 0) out_ += ',';
  if (pretty_) newline_indent(frames_.size());
  ++frame.count;
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  frames_.push_back({});
}

// Writes the member separator the way before_value does, then leaves after_key_ set so the
// following value adds none; frames_ must not be empty here.
void Writer::key(std::string_view key) {
  Frame& frame = frames_.back();
  if (frame.count > 0) out_ += ',';
  if (pretty_) newline_indent(frames_.size());
  ++frame.count;
  out_ += '"';
  append_escaped(out_, key);
  out_ += pretty_ ? "\": " : "\":";
  after_key_ = true;
}

void Writer::close(char bracket) {
  const Frame frame = frames_.back();
  frames_.pop_back();
  // An empty container closes right away as {} or []. Otherwise the bracket goes on its own line
  // at the outer depth, so a pretty object with member a = 1 spans three lines.
  if (pretty_ && frame.count > 0) newline_indent(frames_.size());
  out_ += bracket;
}

void Writer::end_object() { close('}'); }

void Writer::begin_array() {
  before_value();
  out_ += '[';
  frames_.push_back({});
}

void Writer::end_array() { close(']'); }

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void Writer::signed_integer(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void Writer::float32(float value) {
  // An empty text, from a non-finite value, is written as null.
  const std::string text = float32_text(value);
  before_value();
  out_ += text.empty() ? "null" : text;
}

void Writer::float64(double value) {
  const std::string text = float64_text(value);
  before_value();
  out_ += text.empty() ? "null" : text;
}

void Writer::string(std::string_view value) {
  before_value();
  out_ += '"';
  append_escaped(out_, value);
  out_ += '"';
}

// Walks the tree node by node through the typed writers, so members come out in the object's
// stored order and doubles follow the same float rules, including null for non-finite values.
void Writer::json(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: null(); break;
    case boost::json::kind::bool_: boolean(value.get_bool()); break;
    case boost::json::kind::int64: signed_integer(value.get_int64()); break;
    case boost::json::kind::uint64: unsigned_integer(value.get_uint64()); break;
    case boost::json::kind::double_: float64(value.get_double()); break;
    case boost::json::kind::string: string(value.get_string()); break;
    case boost::json::kind::array:
      begin_array();
      for (const auto& element : value.get_array()) json(element);
      end_array();
      break;
    case boost::json::kind::object:
      begin_object();
      for (const auto& member : value.get_object()) {
        key(member.key());
        json(member.value());
      }
      end_object();
      break;
  }
}

}  // namespace hq::codec
