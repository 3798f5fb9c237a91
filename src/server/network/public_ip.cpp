/*
 * Finds this machine's public IPv4 address by asking up to three HTTP echo services. public_ipv4
 * asks them one after another and stops at the first trimmed answer that is four-part dotted
 * decimal. public_ipv4_answers asks all three at once and returns every answer that came back, in
 * service order and without that check. Each request uses the given timeout for both connecting
 * and the whole exchange.
 */
#include "server/network/public_ip.hpp"

#include "core/http/client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <utility>

namespace hq::server::upnp {
namespace {

std::string_view trim(std::string_view text) {
  // Text made only of whitespace gives an empty view.
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

core::http::Client echo_client(std::chrono::milliseconds timeout) {
  core::http::Settings settings;
  settings.total_timeout = timeout;
  settings.connect_timeout = timeout;
  return core::http::Client(settings);
}

}  // namespace

std::vector<std::string> echo_service_urls(const std::vector<std::string>& base_urls) {
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < base_urls.size() && i < 3; ++i) {
    urls.push_back(base_urls[i] + (i == 1 ? "/ip" : "/"));
  }
  return urls;
}

bool is_ipv4_text(std::string_view text) {
  if (text.empty() || text.size() > 15) return false;
  boost::system::error_code error;
  const std::string copy(text);
  boost::asio::ip::make_address_v4(copy, error);
  if (error) return false;
  // inet_pton also takes forms such as "1" or "0x7f.1"; only four decimal parts count.
  int dots = 0;
  for (const char c : text) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

std::vector<std::string> present_addresses(std::vector<std::optional<std::string>> answers) {
  std::vector<std::string> present;
  for (auto& answer : answers) {
    if (answer) present.push_back(std::move(*answer));
  }
  return present;
}

core::Task<std::optional<std::string>> fetch_text(const core::http::Client& client, std::string url) {
  auto answer = co_await client.get_async(std::move(url));
  if (!answer) co_return std::nullopt;
  // The body is returned trimmed; the HTTP status is not looked at here.
  co_return std::string(trim(answer->body));
}

namespace {

core::Task<std::optional<std::string>> fetch_nth(const core::http::Client& client,
                                                 const std::vector<std::string>& urls, std::size_t index) {
  // With fewer than three URLs, the missing slots give none, so the joined wait below always has
  // three tasks.
  if (index >= urls.size()) co_return std::nullopt;
  co_return co_await fetch_text(client, urls[index]);
}

}  // namespace

core::Task<std::optional<std::string>> public_ipv4(std::vector<std::string> base_urls,
                                                   std::chrono::milliseconds timeout) {
  const core::http::Client client = echo_client(timeout);
  for (auto& url : echo_service_urls(base_urls)) {
    // The services are asked in turn, so a slow first one delays the rest by up to its timeout.
    auto answer = co_await fetch_text(client, std::move(url));
    if (answer && is_ipv4_text(*answer)) co_return answer;
  }
  co_return std::nullopt;
}

core::Task<std::vector<std::string>> public_ipv4_answers(std::vector<std::string> base_urls,
                                                         std::chrono::milliseconds timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  const core::http::Client client = echo_client(timeout);
  const auto urls = echo_service_urls(base_urls);
  // The three requests run at once; the answers keep the services' order.
  auto first = fetch_nth(client, urls, 0);
  auto second = fetch_nth(client, urls, 1);
  auto third = fetch_nth(client, urls, 2);
  // Waits until all three requests are done, so the total time is that of the slowest one.
  auto [one, two, three] = co_await (std::move(first) && std::move(second) && std::move(third));
  std::vector<std::optional<std::string>> answers;
  answers.push_back(std::move(one));
  answers.push_back(std::move(two));
  answers.push_back(std::move(three));
  // Missing answers are dropped, so the result holds zero to three entries, and once one is
  // missing an entry's position no longer tells which service gave it.
  co_return present_addresses(std::move(answers));
}

}  // namespace hq::server::upnp
