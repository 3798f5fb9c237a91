#pragma once
// Writing records and values as JSON text.
//
//   codec::write_compact(instance)  // answers and channel messages
//   codec::write_pretty(registry)   // files: two-space indent, no final line break
//
// Records are written by their descriptors: every field in declaration order,
// none left out, absent optional values as null. Maps keep their own
// iteration order. Event objects with keys in alphabetical order are built
// with codec::SortedObject.

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/codec/describe.hpp"
#include "core/codec/read.hpp"
#include "core/codec/timestamp.hpp"
#include "core/codec/uuid.hpp"

namespace hq::codec {

// Appends JSON tokens with the separators and indentation of one form.
class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}

  void begin_object();
  void key(std::string_view key);
  void end_object();
  void begin_array();
  void end_array();

  void null();
  void boolean(bool value);
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  void float32(float value);
  void float64(double value);
  void string(std::string_view value);
  void json(const boost::json::value& value);

  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void close(char bracket);
  void newline_indent(std::size_t depth);

  struct Frame {
    std::size_t count = 0;
  };
  bool pretty_;
  bool after_key_ = false;
  std::vector<Frame> frames_;
  std::string out_;
};

// Text forms used by the writer, exposed for other writers of the same rules.
std::string float32_text(float value);  // "12.5", "1e-7"; empty for non-finite values
std::string float64_text(double value);
void append_escaped(std::string& out, std::string_view text);  // without the quotes

// An object whose members are written in alphabetical key order, whatever the
// order they were set in (event objects).
class SortedObject {
 public:
  template <class T>
  SortedObject& set(std::string key, T value);

  void write(Writer& w) const {
    w.begin_object();
    for (const auto& [key, member] : members_) {
      w.key(key);
      member(w);
    }
    w.end_object();
  }

 private:
  std::map<std::string, std::function<void(Writer&)>> members_;
};

namespace detail {

template <class T>
void write_value(Writer& w, const T& value);

template <class K>
std::string key_text(const K& key) {
  if constexpr (std::is_same_v<K, std::string>) {
    return key;
  } else if constexpr (std::is_same_v<K, Uuid>) {
    return key.to_string();
  } else {
    static_assert(always_false<K>, "map keys are texts or UUIDs");
  }
}

template <class T>
void write_value(Writer& w, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.unsigned_integer(value);
  } else if constexpr (std::is_integral_v<T>) {
    w.signed_integer(value);
  } else if constexpr (std::is_same_v<T, float>) {
    w.float32(value);
  } else if constexpr (std::is_same_v<T, double>) {
    w.float64(value);
  } else if constexpr (is_optional_v<T>) {
    if (value) write_value(w, *value);
    else w.null();
  } else if constexpr (is_vector<T>::value) {
    w.begin_array();
    for (const auto& element : value) write_value(w, element);
    w.end_array();
  } else if constexpr (is_map<T>::value) {
    w.begin_object();
    for (const auto& [key, member] : value) {
      w.key(key_text(key));
      write_value(w, member);
    }
    w.end_object();
  } else if constexpr (std::is_same_v<T, Uuid> || std::is_same_v<T, Timestamp>) {
    w.string(value.to_string());
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    w.json(value);
  } else if constexpr (std::is_same_v<T, SortedObject>) {
    value.write(w);
  } else if constexpr (DescribedRecord<T>) {
    w.begin_object();
    for_each_field(descriptor_of<T>(), [&](const auto& f, std::size_t) {
      w.key(f.key);
      write_value(w, value.*(f.member));
    });
    w.end_object();
  } else if constexpr (DescribedEnum<T>) {
    w.string(enum_text(value));
  } else {
    static_assert(always_false<T>, "no JSON form for this type: declare describe(codec::tag_t<T>)");
  }
}

}  // namespace detail

template <class T>
SortedObject& SortedObject::set(std::string key, T value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    // Texts are copied: a pointer or view may not outlive the object.
    members_.insert_or_assign(std::move(key), [v = std::string(std::string_view(value))](Writer& w) { w.string(v); });
  } else {
    members_.insert_or_assign(std::move(key), [v = std::move(value)](Writer& w) { detail::write_value(w, v); });
  }
  return *this;
}

template <class T>
std::string write_compact(const T& value) {
  Writer w(false);
  detail::write_value(w, value);
  return w.take();
}

template <class T>
std::string write_pretty(const T& value) {
  Writer w(true);
  detail::write_value(w, value);
  return w.take();
}

}  // namespace hq::codec
