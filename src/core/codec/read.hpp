#pragma once
// Reading records and values from JSON text.
//
//   auto config = codec::read<ServerConfig>(text);          // core::Result
//   auto body = codec::read_detailed<ToggleBody>(text, codec::ReadOptions::request_body());
//
// Records are read by their descriptors (describe.hpp): members in any order,
// keys compared byte for byte, unknown members skipped, a repeated member
// refused before its second value is read, the first absent required member
// refused once the object closes, defaults for the others, null only for
// optional members, and the array form in declaration order. Every failure
// text ends with " at line L column C".

#include <boost/json/value.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/codec/describe.hpp"
#include "core/codec/input.hpp"
#include "core/codec/read_error.hpp"
#include "core/codec/timestamp.hpp"
#include "core/codec/uuid.hpp"
#include "core/result.hpp"

namespace hq::codec {

struct ReadOptions {
  // Put the member path ("enabled: ", "config.port: ", "[3]: ") in front of a
  // failure that arose inside a member's value.
  bool member_path = false;
  // Leave whatever follows the first complete value unexamined; otherwise only
  // white space may follow it.
  bool allow_trailing_text = false;

  // The rules of the web API's request bodies.
  static ReadOptions request_body() { return ReadOptions{true, true}; }
};

template <class T>
class [[nodiscard]] ReadResult {
 public:
  ReadResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}       // NOLINT: implicit by design
  ReadResult(ReadError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const ReadError& error() const& { return std::get<1>(state_); }

  core::Result<T> to_result() && {
    if (ok()) return std::move(*this).value();
    return core::Error(error().message());
  }

 private:
  std::variant<T, ReadError> state_;
};

namespace detail {

template <class>
inline constexpr bool always_false = false;

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct is_map<std::unordered_map<K, V, H, E, A>> : std::true_type {};

bool read_bool(Input& in);
std::string read_string(Input& in);
// A JSON number; anything else fails as "invalid type: ..., expected <expected>".
Number read_number(Input& in, std::string_view expected);
// A JSON string holding a value of a text form (ids, time stamps).
std::string read_text_form(Input& in, std::string_view expected);
Uuid read_uuid(Input& in);
Timestamp read_timestamp(Input& in);
Uuid uuid_key(Input& in, const std::string& key);
// The index of the value among the texts, from either enumeration form.
std::size_t read_enum_index(Input& in, const std::string_view* texts, std::size_t count);
[[noreturn]] void fail_value(Input& in, const Number& n, std::string_view expected);
[[noreturn]] void fail_length(Input& in, std::size_t index, std::string_view record, std::size_t size);
[[noreturn]] void fail_missing(Input& in, std::string_view key);
[[noreturn]] void fail_duplicate(Input& in, std::string_view key);

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

// Opens an array or object, runs the body, and closes it even after a failure
// of the body, so that a failure the body raised itself is placed after the
// closing bracket.
template <class Body>
void bracketed(Input& in, bool object, Body&& body) {
  in.enter();
  in.eat();
  std::optional<Failure> failure;
  try {
    body();
  } catch (Failure& f) {
    failure = std::move(f);
  }
  try {
    if (object) in.end_object();
    else in.end_array();
  } catch (Failure& f) {
    if (!failure) failure = std::move(f);
  }
  in.leave();
  if (failure) throw in.fix(std::move(*failure));
}

template <class T>
void read_value(Input& in, T& out);

template <class I>
void read_integer(Input& in, I& out) {
  const Number n = read_number(in, integer_name<I>());
  using Kind = Number::Kind;
  if (n.kind == Kind::floating) {
    throw in.fix(in.data("invalid type: " + n.unexpected() + ", expected " + std::string(integer_name<I>())));
  }
  if (n.kind == Kind::unsigned_integer) {
    if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) fail_value(in, n, integer_name<I>());
    out = static_cast<I>(n.u);
    return;
  }
  if constexpr (std::is_signed_v<I>) {
    if (n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
      out = static_cast<I>(n.i);
      return;
    }
  }
  fail_value(in, n, integer_name<I>());
}

template <class F>
void read_float(Input& in, F& out) {
  const Number n = read_number(in, sizeof(F) == 4 ? "f32" : "f64");
  switch (n.kind) {
    case Number::Kind::unsigned_integer: out = static_cast<F>(n.u); break;
    case Number::Kind::signed_integer: out = static_cast<F>(n.i); break;
    case Number::Kind::floating:
      // Beyond the width's range the value is an infinity, as the conversion
      // itself would leave undefined.
      if (n.f > static_cast<double>(std::numeric_limits<F>::max())) out = std::numeric_limits<F>::infinity();
      else if (n.f < -static_cast<double>(std::numeric_limits<F>::max())) out = -std::numeric_limits<F>::infinity();
      else out = static_cast<F>(n.f);
      break;
  }
}

template <class T, std::size_t... I, class Fn>
void for_each_field(const T& descriptor, std::index_sequence<I...>, Fn&& fn) {
  (fn(std::get<I>(descriptor.fields), I), ...);
}
template <class D, class Fn>
void for_each_field(const D& descriptor, Fn&& fn) {
  for_each_field(descriptor, std::make_index_sequence<D::size>{}, std::forward<Fn>(fn));
}

template <class R, class D>
void read_record_object(Input& in, R& out, const D& d) {
  std::array<bool, D::size> seen{};
  bool first = true;
  while (in.next_key(first)) {
    const std::string key = in.parse_key();
    bool known = false;
    for_each_field(d, [&](const auto& f, std::size_t i) {
      if (known || f.key != key) return;
      known = true;
      if (seen[i]) fail_duplicate(in, key);
      in.parse_colon();
      PathScope scope(in, key);
      read_value(in, out.*(f.member));
      seen[i] = true;
    });
    if (!known) {
      in.parse_colon();
      PathScope scope(in, key);
      in.skip_value();
    }
  }
  for_each_field(d, [&](const auto& f, std::size_t i) {
    if (seen[i]) return;
    if constexpr (std::decay_t<decltype(f)>::may_be_absent) {
      f.apply_default(out);
    } else {
      fail_missing(in, f.key);
    }
  });
}

template <class R, class D>
void read_record_array(Input& in, R& out, const D& d) {
  bool first = true;
  bool ended = false;
  for_each_field(d, [&](const auto& f, std::size_t i) {
    if (!ended && in.next_element(first)) {
      PathScope scope(in, i);
      read_value(in, out.*(f.member));
      return;
    }
    ended = true;
    if constexpr (std::decay_t<decltype(f)>::has_default) {
      f.apply_default(out);
    } else {
      fail_length(in, i, d.name, D::size);
    }
  });
}

template <class R>
void read_record(Input& in, R& out) {
  const auto& d = descriptor_of<R>();
  const int c = in.skip_whitespace();
  if (c < 0) throw in.peek_error(Syntax::eof_value);
  if (c == '{') {
    bracketed(in, true, [&] { read_record_object(in, out, d); });
  } else if (c == '[') {
    bracketed(in, false, [&] { read_record_array(in, out, d); });
  } else {
    throw in.invalid_type("struct " + std::string(d.name));
  }
}

template <class E>
void read_enum(Input& in, E& out) {
  const auto& d = descriptor_of<E>();
  std::array<std::string_view, std::tuple_size_v<decltype(d.values)>> texts{};
  for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = d.values[i].second;
  out = d.values[read_enum_index(in, texts.data(), texts.size())].first;
}

template <class V>
void read_vector(Input& in, V& out) {
  const int c = in.skip_whitespace();
  if (c < 0) throw in.peek_error(Syntax::eof_value);
  if (c != '[') throw in.invalid_type("a sequence");
  out.clear();
  bracketed(in, false, [&] {
    bool first = true;
    for (std::size_t i = 0; in.next_element(first); ++i) {
      PathScope scope(in, i);
      typename V::value_type element{};
      read_value(in, element);
      out.push_back(std::move(element));
    }
  });
}

template <class M>
void read_map(Input& in, M& out) {
  using Key = typename M::key_type;
  const int c = in.skip_whitespace();
  if (c < 0) throw in.peek_error(Syntax::eof_value);
  if (c != '{') throw in.invalid_type("a map");
  out.clear();
  bracketed(in, true, [&] {
    bool first = true;
    while (in.next_key(first)) {
      std::string text = in.parse_key();
      Key key{};
      if constexpr (std::is_same_v<Key, std::string>) {
        key = text;
      } else if constexpr (std::is_same_v<Key, Uuid>) {
        key = uuid_key(in, text);
      } else {
        static_assert(always_false<Key>, "map keys are texts or UUIDs");
      }
      in.parse_colon();
      PathScope scope(in, text);
      typename M::mapped_type value{};
      read_value(in, value);
      out.insert_or_assign(std::move(key), std::move(value));
    }
  });
}

template <class T>
void read_value(Input& in, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    out = read_bool(in);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = read_string(in);
  } else if constexpr (std::is_integral_v<T>) {
    read_integer(in, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    read_float(in, out);
  } else if constexpr (is_optional_v<T>) {
    if (in.skip_whitespace() == 'n') {
      in.eat();
      in.parse_ident("ull");
      out.reset();
    } else {
      typename T::value_type inner{};
      read_value(in, inner);
      out = std::move(inner);
    }
  } else if constexpr (is_vector<T>::value) {
    read_vector(in, out);
  } else if constexpr (is_map<T>::value) {
    read_map(in, out);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    out = read_uuid(in);
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    out = read_timestamp(in);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    out = in.parse_any();
  } else if constexpr (DescribedRecord<T>) {
    read_record(in, out);
  } else if constexpr (DescribedEnum<T>) {
    read_enum(in, out);
  } else {
    static_assert(always_false<T>, "no JSON form for this type: declare describe(codec::tag_t<T>)");
  }
}

}  // namespace detail

template <class T>
ReadResult<T> read_detailed(std::string_view text, const ReadOptions& options = {}) {
  detail::Input in(text, options.member_path);
  try {
    T value{};
    detail::read_value(in, value);
    if (!options.allow_trailing_text) in.end_of_document();
    return value;
  } catch (detail::Failure& failure) {
    return in.fix(std::move(failure)).error;
  }
}

template <class T>
core::Result<T> read(std::string_view text, const ReadOptions& options = {}) {
  return read_detailed<T>(text, options).to_result();
}

}  // namespace hq::codec
