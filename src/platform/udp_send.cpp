/*
 * Sends one UDP datagram over IPv4 to a numeric address and port. It uses a new socket bound to
 * any local address on a port the system picks, with broadcast switched on when the target asks
 * for it. The socket closes on return.
 */
#include "platform/udp_send.hpp"

#include "platform/unique_fd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace hq::platform {

core::Status send_datagram(const DatagramTarget& target, std::string_view bytes) {
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(target.port);
  const std::string address(target.ipv4);
  // inet_pton gives 1 only for numeric IPv4 text. Anything else, a host name included, fails here
  // before a socket is opened.
  if (::inet_pton(AF_INET, address.c_str(), &destination.sin_addr) != 1) {
    return core::Error("could not send the datagram");
  }

  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return core::Error("could not open a UDP socket");
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return core::Error("could not open a UDP socket");
  }
  if (target.broadcast) {
    const int on = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
      return core::Error("could not enable broadcasting");
    }
  }
  // MSG_DONTWAIT never waits for buffer space. A full buffer fails the send, and so does a
  // datagram sent only in part.
  const auto sent = ::sendto(socket.get(), bytes.data(), bytes.size(), MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
  if (sent < 0 || static_cast<std::size_t>(sent) != bytes.size()) return core::Error("could not send the datagram");
  return core::success();
}

}  // namespace hq::platform
