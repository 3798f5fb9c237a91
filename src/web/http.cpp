/*
 * Implements header lookup, mapping between method text and the enum, one-time body reads through
 * the request's BodySource, and the response factories.
 */
#include "web/http.hpp"

#include <algorithm>
#include <cctype>
#include <unistd.h>

namespace hq::web {

namespace {

// The cast to unsigned char avoids passing a negative char to std::tolower, which is undefined.
char lower(char c) noexcept { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

Method parse_method(std::string_view text) {
  if (text == "GET") return Method::get;
  if (text == "HEAD") return Method::head;
  if (text == "POST") return Method::post;
  if (text == "PUT") return Method::put;
  if (text == "PATCH") return Method::patch;
  if (text == "DELETE") return Method::delete_;
  if (text == "OPTIONS") return Method::options;
  // The match is case-sensitive, so "get" maps to Method::other.
  return Method::other;
}

std::string_view method_name(Method method) {
  switch (method) {
    case Method::get: return "GET";
    case Method::head: return "HEAD";
    case Method::post: return "POST";
    case Method::put: return "PUT";
    case Method::patch: return "PATCH";
    case Method::delete_: return "DELETE";
    case Method::options: return "OPTIONS";
    case Method::other: break;
  }
  // Method::other has no name and yields the empty string.
  return "";
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (const auto& field : fields_) {
    // Only the first field of that name is returned; later duplicates are reachable only through
    // fields().
    if (iequals(field.name, name)) return std::string_view(field.value);
  }
  return std::nullopt;
}

void Headers::set(std::string_view name, std::string value) {
  // Every field of that name is erased before the new one is appended, so the field moves to the
  // end of the order.
  erase(name);
  add(name, std::move(value));
}

void Headers::add(std::string_view name, std::string value) { fields_.push_back({std::string(name), std::move(value)}); }

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [name](const Field& field) { return iequals(field.name, name); });
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  // Names compare case-sensitively, and the first match wins.
  for (const auto& [key, value] : params_) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

core::Task<BodyRead> Request::read_body() {
  // After any earlier read, including read_body_some, this fails with a transport fault. With no
  // source, the result is an empty body with no fault, and the body is not marked consumed.
  if (body_consumed_) co_return BodyRead{BodyRead::Fault::transport, {}, "the body was read already"};
  if (!body_source_) co_return BodyRead{};
  body_consumed_ = true;
  co_return co_await body_source_->read(body_limit_);
}

core::Task<BodyPiece> Request::read_body_some() {
  // Repeated calls are allowed while streaming, but after read_body they fail.
  if (body_consumed_ && !body_streaming_) {
    co_return BodyPiece{BodyRead::Fault::transport, {}, false, "the body was read already"};
  }
  // With no source, a single empty piece is returned, already marked as the end.
  if (!body_source_) co_return BodyPiece{BodyRead::Fault::none, {}, true, {}};
  body_consumed_ = true;
  body_streaming_ = true;
  co_return co_await body_source_->read_some(body_limit_);
}

core::Task<BodyPiece> BodySource::read_some(std::size_t limit) {
  BodyRead whole = co_await read(limit);
  // By default the whole body arrives in one piece marked end, with any fault carried over.
  co_return BodyPiece{whole.fault, std::move(whole.body), true, std::move(whole.reason)};
}

FileBody::~FileBody() {
  // FileBody owns the descriptor. Copying is deleted, so the descriptor is closed exactly once.
  if (fd >= 0) ::close(fd);
}

Response Response::empty(int status) { return Response(status); }

Response Response::text(int status, std::string text) {
  Response response(status);
  response.headers.set("content-type", "text/plain; charset=utf-8");
  response.body = std::move(text);
  return response;
}

Response Response::json(std::string json_text, int status) {
  Response response(status);
  response.headers.set("content-type", "application/json");
  response.body = std::move(json_text);
  return response;
}

Response Response::websocket(SocketHandler handler, std::size_t queue_limit) {
  // This overload keeps the default byte limit and sets only the message count.
  return websocket(std::move(handler), QueueLimit{.messages = queue_limit});
}

Response Response::websocket(SocketHandler handler, QueueLimit limit) {
  Response response(101);
  // Both limits are raised to at least 1, so a zero becomes 1.
  response.upgrade = std::make_shared<Upgrade>(Upgrade{std::move(handler), std::max<std::size_t>(1, limit.messages),
                                                       std::max<std::size_t>(1, limit.bytes)});
  return response;
}

}  // namespace hq::web
