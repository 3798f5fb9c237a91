#pragma once
// The request readers: the server id of a path, query-string records and JSON
// bodies. Each gives the record or the refusal to answer with, so a handler
// reads what it needs in order (path id, query, body) and returns the first
// refusal unchanged.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "web/http.hpp"

#include <boost/uuid/uuid.hpp>

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace hq::web {

// The largest JSON body a route reads unless it sets its own limit.
inline constexpr std::size_t kJsonBodyLimit = 2 * 1024 * 1024;

// A request that a reader turned down: its status and plain-text body.
struct Refusal {
  int status = 400;
  std::string text;

  Response response() const { return Response::text(status, text); }
};

// A record read from a request, or the refusal.
template <class T>
class [[nodiscard]] Read {
 public:
  Read(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Read(Refusal refusal) : state_(std::in_place_index<1>, std::move(refusal)) {}  // NOLINT

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& operator*() & { return std::get<0>(state_); }
  T&& operator*() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &std::get<0>(state_); }
  const Refusal& refusal() const { return std::get<1>(state_); }
  Response response() const { return refusal().response(); }

 private:
  std::variant<T, Refusal> state_;
};

// ---- path id ----------------------------------------------------------------

// Parses a UUID in hyphenated, simple, braced or "urn:uuid:" form; the error
// is the reason why not ("invalid length: found 3").
core::Result<boost::uuids::uuid> parse_uuid(std::string_view text);

// The server id of a path segment; refused with 400 "Invalid URL: UUID
// parsing failed: " and the reason.
Read<boost::uuids::uuid> read_path_id(std::string_view segment);
// The same for the route's ":name" parameter.
Read<boost::uuids::uuid> read_path_id(const Request& request, std::string_view name = "id");

// ---- query strings ----------------------------------------------------------

// How a query value is decoded before it is stored.
enum class QueryDecoding {
  text,   // "+" and %XX, then bytes that are not UTF-8 as U+FFFD
  bytes,  // "+" and %XX, the bytes kept as they are (a path, whose names may be any bytes)
  none,   // as it stands in the query (an entry's id, which carries escapes of its own)
};

// One key of a query record: how its value is stored in the record, and
// whether the record is refused without it. Keys left out keep the record's
// default member values.
template <class Record>
struct QueryKey {
  std::string_view name;
  // Stores the decoded value, or gives the reason why it does not convert.
  std::function<std::optional<std::string>(Record&, std::string_view)> store;
  bool required = false;
  QueryDecoding decoding = QueryDecoding::text;
};

namespace detail {

std::optional<std::string> convert_bool(std::string_view text, bool& out);
std::optional<std::string> convert_unsigned(std::string_view text, std::uint64_t max, std::uint64_t& out);

template <class V>
std::optional<std::string> convert(std::string_view text, V& out) {
  if constexpr (std::is_same_v<V, std::string>) {
    out = std::string(text);
    return std::nullopt;
  } else if constexpr (std::is_same_v<V, bool>) {
    return convert_bool(text, out);
  } else if constexpr (std::is_integral_v<V> && std::is_unsigned_v<V>) {
    std::uint64_t wide = 0;
    if (auto reason = convert_unsigned(text, std::numeric_limits<V>::max(), wide)) return reason;
    out = static_cast<V>(wide);
    return std::nullopt;
  } else {
    static_assert(sizeof(V) == 0, "query keys hold text, booleans or unsigned integers");
  }
}

template <class V>
struct IsOptional : std::false_type {};
template <class V>
struct IsOptional<std::optional<V>> : std::true_type {};

}  // namespace detail

enum class Presence { optional, required };

// A key stored in `member`: text, boolean, unsigned integer, or std::optional
// of one of those (absent stays empty).
template <class Record, class V>
QueryKey<Record> query_key(std::string_view name, V Record::*member, Presence presence = Presence::optional) {
  QueryKey<Record> key;
  key.name = name;
  key.required = presence == Presence::required;
  key.store = [member](Record& record, std::string_view text) -> std::optional<std::string> {
    if constexpr (detail::IsOptional<V>::value) {
      typename V::value_type value{};
      if (auto reason = detail::convert(text, value)) return reason;
      record.*member = std::move(value);
      return std::nullopt;
    } else {
      return detail::convert(text, record.*member);
    }
  };
  return key;
}

// The key with its value decoded as `decoding` says.
template <class Record>
QueryKey<Record> decoded_as(QueryKey<Record> key, QueryDecoding decoding) {
  key.decoding = decoding;
  return key;
}

namespace detail {

// Walks the query once: for each declared key, in the order of the query,
// calls store(index, value) with the value decoded as the key's `decoding`
// says; returns the reason of the first refusal.
std::optional<std::string> walk_query(std::string_view query, const std::vector<std::string_view>& names,
                                      const std::vector<bool>& required, const std::vector<QueryDecoding>& decodings,
                                      const std::function<std::optional<std::string>(std::size_t, std::string_view)>& store);

Refusal query_refusal(std::string reason);

}  // namespace detail

// Reads a query record; refused with 400 "Failed to deserialize query string:
// " and the reason. Undeclared keys (`token`, `key`) are ignored.
template <class Record>
Read<Record> read_query(std::string_view query, std::initializer_list<QueryKey<Record>> keys) {
  Record record{};
  std::vector<std::string_view> names;
  std::vector<bool> required;
  std::vector<QueryDecoding> decodings;
  for (const auto& key : keys) {
    names.push_back(key.name);
    required.push_back(key.required);
    decodings.push_back(key.decoding);
  }
  const auto* first = keys.begin();
  auto reason = detail::walk_query(query, names, required, decodings, [&](std::size_t index, std::string_view value) {
    return first[index].store(record, value);
  });
  if (reason) return detail::query_refusal(std::move(*reason));
  return record;
}

// ---- JSON bodies ------------------------------------------------------------

// True when the Content-Type names JSON: application/json, or an application
// subtype with the "+json" suffix; parameters allowed.
bool is_json_content_type(std::string_view value);

// True when a JSON reader's reason is about syntax (answered 400) rather than
// the shape or the values of the record (answered 422). A leading member path
// ("enabled", "config.port", "[6]") and ": " is looked through.
bool is_json_syntax_reason(std::string_view reason);

namespace detail {

// Checks the content type and reads the body within the route's limit.
core::Task<Read<std::string>> read_json_text(Request& request);
Refusal json_refusal(std::string reason);

}  // namespace detail

// Reads the body as a record with `parse` (text -> core::Result<T>, the error
// being the JSON reader's reason with its position). Refusals: 415 without a
// JSON content type, 413 past the route's limit, 400 when receiving fails or
// the JSON is malformed, 422 when it does not fit the record.
template <class T, class Parse>
  requires std::invocable<Parse&, std::string_view>
core::Task<Read<T>> read_json_body(Request& request, Parse parse) {
  auto text = co_await detail::read_json_text(request);
  if (!text) co_return text.refusal();
  core::Result<T> parsed = parse(std::string_view(*text));
  if (!parsed) co_return detail::json_refusal(std::move(parsed).error().message);
  co_return std::move(parsed).value();
}

// ---- bodies -----------------------------------------------------------------

// The body length the request announces (Content-Length), when it is a whole
// number; none for a chunked body.
std::optional<std::uint64_t> announced_length(const Request& request);

// ---- answers ----------------------------------------------------------------

// The answer for an operation's outcome: `ok` on success, 400 with the
// sentence on failure.
Response answer(const core::Status& status, int ok = 204);

}  // namespace hq::web
