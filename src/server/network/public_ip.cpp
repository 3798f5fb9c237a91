#include "server/network/public_ip.hpp"

#include "core/http/client.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <utility>

namespace hq::server::upnp {
namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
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

core::Task<std::optional<std::string>> public_ipv4(std::vector<std::string> base_urls,
                                                   std::chrono::milliseconds timeout) {
  core::http::Settings settings;
  settings.total_timeout = timeout;
  settings.connect_timeout = timeout;
  const core::http::Client client(settings);
  for (auto& url : echo_service_urls(base_urls)) {
    auto answer = co_await client.get_async(std::move(url));
    if (!answer) continue;
    const auto text = trim(answer->body);
    if (is_ipv4_text(text)) co_return std::string(text);
  }
  co_return std::nullopt;
}

}  // namespace hq::server::upnp
