#pragma once
// The IPv4 address the internet sees for this network, asked of plain-text
// echo services (each answers a GET with the caller's address as its body).

#include "core/endpoints.hpp"
#include "core/http/client.hpp"
#include "core/runtime.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hq::server::upnp {

// The echo services in the order they are asked: the first at the root of its
// base address, the second at "/ip", the third at its root.
std::vector<std::string> echo_service_urls(const std::vector<std::string>& base_urls);

// True for dotted-decimal IPv4 text ("203.0.113.7"), at most 15 characters.
bool is_ipv4_text(std::string_view text);

// The answers that came back, in the order of the list they answer for.
std::vector<std::string> present_addresses(std::vector<std::optional<std::string>> answers);

// One GET of `url` with `client`: the trimmed body whatever the status, or
// nothing when the request or its body failed.
core::Task<std::optional<std::string>> fetch_text(const core::http::Client& client, std::string url);

// Asks the services one after another, each request limited to `timeout`,
// and gives the first trimmed body that reads as an IPv4 address, whatever
// the answer's status; nothing when none does. Never fails, logs nothing.
core::Task<std::optional<std::string>> public_ipv4(std::vector<std::string> base_urls = core::endpoints().public_ip,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(4));

// Asks all the services at once, each request limited to `timeout`, and
// gives every answer that came back in the services' order, unchecked (an
// error page is an answer like any other).
core::Task<std::vector<std::string>> public_ipv4_answers(
    std::vector<std::string> base_urls = core::endpoints().public_ip,
    std::chrono::milliseconds timeout = std::chrono::seconds(4));

}  // namespace hq::server::upnp
