#pragma once
// Record and enumeration descriptors. A record lists its fields once, next to
// its declaration, and the reader and the writer both follow that list:
//
//   struct KnownPlayer { std::string name; codec::Timestamp last_seen; };
//   inline auto describe(codec::tag_t<KnownPlayer>) {
//     return codec::record<KnownPlayer>("KnownPlayer",
//                                       codec::field("name", &KnownPlayer::name),
//                                       codec::field("last_seen", &KnownPlayer::last_seen));
//   }
//
// describe() is found by argument-dependent lookup, so it lives in the
// record's own namespace. A field is
//   - required: codec::field(key, member) with a member that is not optional;
//   - optional: codec::field(key, member) with a std::optional member: absent
//     or null in an object reads as none, but an array must still hold it;
//   - defaulted: codec::field(key, member, codec::or_default) (the member's
//     value in a default-made record, so in-class initialisers are the single
//     source of defaults) or codec::field(key, member, codec::or_value(v)):
//     absent in either JSON shape reads as that value.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace hq::codec {

template <class T>
struct tag_t {
  using type = T;
};
template <class T>
inline constexpr tag_t<T> tag{};

// Field policies.
struct NoDefault {};
struct DefaultInit {};
template <class V>
struct DefaultValue {
  V value;
};
inline constexpr DefaultInit or_default{};
template <class V>
constexpr DefaultValue<V> or_value(V value) {
  return DefaultValue<V>{std::move(value)};
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <class Record, class Member, class Policy>
struct Field {
  using record_type = Record;
  using member_type = Member;

  std::string_view key;
  Member Record::*member;
  Policy policy;

  static constexpr bool has_default = !std::is_same_v<Policy, NoDefault>;
  // Absent from an object without being a failure.
  static constexpr bool may_be_absent = has_default || is_optional_v<Member>;

  void apply_default(Record& record) const {
    if constexpr (std::is_same_v<Policy, NoDefault>) {
      record.*member = Member{};
    } else if constexpr (std::is_same_v<Policy, DefaultInit>) {
      static const Record initial{};
      record.*member = initial.*member;
    } else {
      record.*member = static_cast<Member>(policy.value);
    }
  }
};

template <class Record, class Member>
constexpr Field<Record, Member, NoDefault> field(std::string_view key, Member Record::*member) {
  return {key, member, {}};
}
template <class Record, class Member, class Policy>
constexpr Field<Record, Member, Policy> field(std::string_view key, Member Record::*member, Policy policy) {
  return {key, member, std::move(policy)};
}

template <class Record, class... Fields>
struct RecordDescriptor {
  using record_type = Record;
  static constexpr std::size_t size = sizeof...(Fields);

  std::string_view name;
  std::tuple<Fields...> fields;
};

template <class Record, class... Fields>
constexpr RecordDescriptor<Record, Fields...> record(std::string_view name, Fields... fields) {
  return {name, std::tuple<Fields...>(std::move(fields)...)};
}

template <class Enum, std::size_t N>
struct EnumDescriptor {
  using enum_type = Enum;
  std::string_view name;
  std::array<std::pair<Enum, std::string_view>, N> values;
};

// codec::enumeration<Edition>("Edition", {{Edition::java, "java"}, ...}):
// the texts in declared order, which is also the order failure texts list them.
template <class Enum, std::size_t N>
constexpr EnumDescriptor<Enum, N> enumeration(std::string_view name,
                                              const std::pair<Enum, std::string_view> (&values)[N]) {
  EnumDescriptor<Enum, N> d{name, {}};
  for (std::size_t i = 0; i < N; ++i) d.values[i] = values[i];
  return d;
}

template <class T>
struct is_record_descriptor : std::false_type {};
template <class R, class... F>
struct is_record_descriptor<RecordDescriptor<R, F...>> : std::true_type {};
template <class T>
struct is_enum_descriptor : std::false_type {};
template <class E, std::size_t N>
struct is_enum_descriptor<EnumDescriptor<E, N>> : std::true_type {};

template <class T>
concept Described = requires { describe(tag<T>); };
template <class T>
concept DescribedRecord = Described<T> && is_record_descriptor<decltype(describe(tag<T>))>::value;
template <class T>
concept DescribedEnum = Described<T> && is_enum_descriptor<decltype(describe(tag<T>))>::value;

// The descriptor of T, built once.
template <Described T>
const auto& descriptor_of() {
  static const auto descriptor = describe(tag<T>);
  return descriptor;
}

// The text of an enumeration value.
template <DescribedEnum E>
std::string_view enum_text(E value) {
  for (const auto& [v, text] : descriptor_of<E>().values)
    if (v == value) return text;
  return {};
}

}  // namespace hq::codec
