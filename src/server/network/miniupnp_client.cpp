/*
 * Implements the gateway client with this program's own SSDP search and HTTP client, using
 * miniupnpc only to parse device descriptions and SOAP answers. `search` gathers SSDP locations,
 * keeps those on a local IPv4 network, fetches each description and picks the WAN connection
 * services whose control address shares the description's host. It prefers one whose GetStatusInfo
 * reports "Connected". The port-mapping actions are SOAP POSTs built by `soap_envelope`. Each
 * request takes its timeouts from the CallLimit's remaining time, so a chain of requests shares
 * one deadline.
 */
#include "server/network/miniupnp_client.hpp"

#include "core/http/client.hpp"
#include "core/markup.hpp"
#include "platform/net_adapters.hpp"
#include "server/network/ssdp.hpp"
#include "server/network/upnp.hpp"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpreplyparse.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace hq::server::upnp {
namespace {

// Both prefixes end in ':' so that only the version digits follow them.
constexpr std::array<std::string_view, 2> kConnectionServices = {
    "urn:schemas-upnp-org:service:WANIPConnection:",
    "urn:schemas-upnp-org:service:WANPPPConnection:",
};

// A WAN connection service type with its version number, nothing else.
bool connection_service(std::string_view type) {
  return std::any_of(kConnectionServices.begin(), kConnectionServices.end(), [&](std::string_view prefix) {
    // Accepts one to three version digits: "...WANIPConnection:2" passes, while a bare
    // "...WANIPConnection:", a ":1234" suffix or ":2x" fail.
    if (!type.starts_with(prefix) || type.size() == prefix.size() || type.size() > prefix.size() + 3) return false;
    const auto version = type.substr(prefix.size());
    return std::all_of(version.begin(), version.end(), [](char c) { return c >= '0' && c <= '9'; });
  });
}

bool printable(std::string_view text) {
  // Rejects empty text and any byte that is a space, a control character, DEL or outside ASCII,
  // whatever the signedness of char.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

// One request to the gateway: no proxy, no redirect, plain HTTP, at most
// `cap` bytes kept, and over by the call's deadline (libcurl then closes the
// connection) or soon after its stop.
core::http::Client gateway_http(const CallLimit& limit, std::size_t cap) {
  core::http::Settings settings;
  // Kept at 1 ms or more, so a spent deadline still gives a positive timeout instead of zero.
  const auto left = std::max(limit.remaining(), std::chrono::milliseconds(1));
  settings.connect_timeout = left;
  settings.total_timeout = left;
  settings.max_redirects = 0;
  settings.allowed_schemes = {"http"};
  settings.max_body_bytes = cap;
  settings.use_environment_proxy = false;
  return core::http::Client(std::move(settings));
}

// The name-value pairs of a SOAP answer, as miniupnpc reads them.
class SoapValues {
 public:
  explicit SoapValues(const std::string& body) {
    // miniupnpc's parser takes an int length; the parsed list is owned by data_ until the
    // destructor frees it.
    ParseNameValue(body.data(), static_cast<int>(body.size()), &data_);
  }
  ~SoapValues() { ClearNameValueList(&data_); }
  // Copying is deleted because two copies would free the same parsed list twice.
  SoapValues(const SoapValues&) = delete;
  SoapValues& operator=(const SoapValues&) = delete;

  std::optional<std::string> get(const char* name) {
    // Returns none when the answer has no element of that name; a present value is copied out.
    const char* value = GetValueFromNameValueList(&data_, name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

 private:
  NameValueParserData data_{};
};

// What a gateway said to one SOAP action.
struct SoapAnswer {
  bool answered = false;              // it answered: carried the action out or refused it
  std::unique_ptr<SoapValues> values;  // the answer's values when it carried it out
};

// Sends one SOAP action.
SoapAnswer soap_call(const Gateway& gateway, std::string_view action,
                     const std::vector<std::pair<std::string, std::string>>& arguments, const CallLimit& limit) {
  // An already-spent limit sends nothing and reads as no answer at all.
  if (limit.over()) return {};
  core::http::RequestOptions options;
  // The header value is the quoted "service type#action", for example
  // "urn:...:WANIPConnection:1#AddPortMapping".
  options.headers = {{"SOAPAction", fmt::format("\"{}#{}\"", gateway.service_type, action)}};
  options.stop = limit.stop;
  const auto answer = gateway_http(limit, kMaxSoapAnswerBytes)
                          .post(gateway.control_url, soap_envelope(gateway.service_type, action, arguments),
                                "text/xml; charset=\"utf-8\"", options);
  if (!answer) return {};
  auto values = std::make_unique<SoapValues>(answer->body);
  // A refusal comes as a SOAP fault (with HTTP 500) that names its UPnP error.
  if (values->get("errorCode")) return SoapAnswer{true, nullptr};
  // A non-200 answer without a fault is treated as no answer.
  if (answer->status != 200) return {};
  return SoapAnswer{true, std::move(values)};
}

// The answer's values when the gateway carried the action out.
std::unique_ptr<SoapValues> soap(const Gateway& gateway, std::string_view action,
                                 const std::vector<std::pair<std::string, std::string>>& arguments,
                                 const CallLimit& limit) {
  // A refusal and a missing answer both give null here; only `soap_call` keeps them apart.
  return soap_call(gateway, action, arguments, limit).values;
}

// The WAN connection services a description names, with their control
// addresses, when those are on the description's own host.
std::vector<Gateway> connection_services(const std::string& description, const std::string& location) {
  IGDdatas data{};
  // The parser fills `first` and `second` with the description's services; each is then tried on
  // its own.
  parserootdesc(description.data(), static_cast<int>(description.size()), &data);
  std::vector<Gateway> found;
  for (const IGDdatas_service* service : {&data.first, &data.second}) {
    if (!connection_service(service->servicetype)) continue;
    IGDdatas one = data;
    // GetUPNPUrls builds the control address from `first`, so the candidate is copied into it
    // before the call.
    one.first = *service;  // the control address is made from `first`
    UPNPUrls urls{};
    GetUPNPUrls(&urls, &one, location.c_str(), 0);
    if (urls.controlURL != nullptr) {
      const std::string control = urls.controlURL;
      // A control address must be plain http, printable, and on the same host as the description,
      // so a description cannot send actions to another machine.
      if (control.starts_with("http://") && printable(control) && url_host(control) == url_host(location)) {
        found.push_back(Gateway{control, service->servicetype});
      }
    }
    // Freed on every pass, including when no control address was made.
    FreeUPNPUrls(&urls);
  }
  return found;
}

std::optional<std::string> fetch_description(const std::string& location, const CallLimit& limit) {
  if (limit.over()) return std::nullopt;
  core::http::RequestOptions options;
  options.stop = limit.stop;
  auto answer = gateway_http(limit, kMaxDescriptionBytes).get(location, options);
  // A transport failure or any status other than 200 gives none.
  if (!answer || answer->status != 200) return std::nullopt;
  return std::move(answer->body);
}

bool connected(const Gateway& gateway, const CallLimit& limit) {
  auto values = soap(gateway, "GetStatusInfo", {}, limit);
  // False when the call failed or the status element is missing, since an empty optional never
  // equals the text.
  return values && values->get("NewConnectionStatus") == "Connected";
}

class MiniupnpClient final : public IgdClient {
 public:
  explicit MiniupnpClient(MiniupnpSettings settings) : settings_(std::move(settings)) {}

  std::optional<Gateway> search(const CallLimit& limit) override {
    // Without a route for the search's datagrams there is nothing to find.
    if (settings_.multicast_interface.empty() && !has_ipv4_route()) return std::nullopt;
    const SsdpSearch ssdp{settings_.search_wait, settings_.multicast_interface};
    const auto locations = ssdp_search(ssdp, limit);
    if (locations.empty()) return std::nullopt;
    // Answers from beyond this machine's own networks are not followed.
    const auto networks = platform::local_ipv4_networks();
    // The first unconnected service is kept as a fallback; for example, if location A only has a
    // disconnected service and B a connected one, B is returned, and if neither is connected, A's
    // is returned.
    std::optional<Gateway> unconnected;
    for (const auto& location : locations) {
      // Once the limit is over, the loop stops and whatever fallback was found so far is returned.
      if (limit.over()) break;
      if (!platform::on_local_network(url_host(location), networks)) continue;
      const auto description = fetch_description(location, limit);
      if (!description) continue;
      for (auto& gateway : connection_services(*description, location)) {
        if (connected(gateway, limit)) return gateway;
        if (!unconnected) unconnected = std::move(gateway);
      }
    }
    return unconnected;
  }

  bool add_port_mapping(const Gateway& gateway, Protocol protocol, std::uint16_t port,
                        const std::string& internal_client, std::chrono::seconds lease,
                        const std::string& description, const CallLimit& limit) override {
    // The same text serves as both external and internal port, since the two are equal by this
    // interface's contract.
    const std::string port_text = std::to_string(port);
    return soap(gateway, "AddPortMapping",
                {{"NewRemoteHost", ""},
                 {"NewExternalPort", port_text},
                 {"NewProtocol", std::string(protocol_name(protocol))},
                 {"NewInternalPort", port_text},
                 {"NewInternalClient", internal_client},
                 {"NewEnabled", "1"},
                 {"NewPortMappingDescription", description},
                 {"NewLeaseDuration", std::to_string(lease.count())}},
                limit) != nullptr;
  }

  std::optional<std::string> external_address(const Gateway& gateway, const CallLimit& limit) override {
    auto values = soap(gateway, "GetExternalIPAddress", {}, limit);
    if (!values) return std::nullopt;
    auto address = values->get("NewExternalIPAddress");
    // An empty address element counts as failure.
    if (!address || address->empty()) return std::nullopt;
    return address;
  }

  bool delete_port_mapping(const Gateway& gateway, Protocol protocol, std::uint16_t port,
                           const CallLimit& limit) override {
    // Returns `answered`, so a refusal such as a fault for an unheld mapping still counts as true.
    return soap_call(gateway, "DeletePortMapping",
                     {{"NewRemoteHost", ""},
                      {"NewExternalPort", std::to_string(port)},
                      {"NewProtocol", std::string(protocol_name(protocol))}},
                     limit)
        .answered;
  }

 private:
  MiniupnpSettings settings_;
};

}  // namespace

// Every value other than udp gives "TCP".
std::string_view protocol_name(Protocol protocol) noexcept { return protocol == Protocol::udp ? "UDP" : "TCP"; }

std::chrono::milliseconds CallLimit::remaining() const noexcept {
  // The cast truncates toward zero, so 0.9 ms left becomes 0 and `over()` is already true; a
  // passed deadline is negative and is clamped to zero.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

std::string url_host(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  // Path, query and fragment are cut first, so an '@' inside them cannot be mistaken for user
  // information.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user information, and everything before it is dropped.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    return close == std::string_view::npos ? std::string() : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

std::string soap_envelope(std::string_view service_type, std::string_view action,
                          const std::vector<std::pair<std::string, std::string>>& arguments) {
  std::string body;
  for (const auto& [name, value] : arguments) {
    const std::string element = core::markup_escaped(name);
    // Each argument becomes an element named after it, for example
    // <NewExternalPort>25565</NewExternalPort>.
    body += fmt::format("<{0}>{1}</{0}>", element, core::markup_escaped(value));
  }
  const std::string verb = core::markup_escaped(action);
  // The action element uses the prefix u, bound to the service type as its namespace, and wraps
  // the argument elements.
  return fmt::format(
      "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:{0} xmlns:u=\"{1}\">{2}</u:{0}>"
      "</s:Body></s:Envelope>\r\n",
      verb, core::markup_escaped(service_type), body);
}

std::unique_ptr<IgdClient> make_miniupnp_client(MiniupnpSettings settings) {
  return std::make_unique<MiniupnpClient>(std::move(settings));
}

}  // namespace hq::server::upnp
