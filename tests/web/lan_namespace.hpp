#pragma once
// LAN stand-ins for the web tests: a network namespace of the test's own with
// extra addresses on its loopback device (not loopback addresses to the
// server), and connections from those addresses.

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace hq::web::testing {

// A network namespace named `prefix` and the process id, with `addresses`
// extra addresses on its loopback device, which the calling thread (and the
// threads it starts meanwhile) enters for its lifetime. Needs root and ip.
class EnteredNamespace {
 public:
  EnteredNamespace(const std::string& prefix, int addresses);
  ~EnteredNamespace();
  EnteredNamespace(const EnteredNamespace&) = delete;
  EnteredNamespace& operator=(const EnteredNamespace&) = delete;

  bool entered() const { return entered_; }
  // The i-th extra address, from 0: 10.200.0.2, 10.200.0.3, ...
  static std::string lan_address(int i) { return "10.200.0." + std::to_string(2 + i); }

 private:
  std::string name_;
  bool created_ = false;
  bool entered_ = false;
  int own_ = -1;
};

sockaddr_in address_of(const std::string& ip, std::uint16_t port);

// A connection from `from` to the server at `to`, with a small receive
// buffer so that a client that never reads fills it soon; -1 on failure.
int connect_from(const std::string& from, const std::string& to, std::uint16_t port);

// The connection is still established (the server has not closed it).
bool established(int fd);

}  // namespace hq::web::testing
