#pragma once
// Two network namespaces made for one test and joined by a veth pair: a
// "sender" side, whose default and multicast routes lead over the pair, and
// a "listener" side. Nothing the test sends there reaches a real network.
// A thread enters a side with NetnsEntry; threads it starts afterwards (a run
// time's workers) live in that side too.

#include <optional>
#include <string>

namespace hq::test {

class NetnsPair {
 public:
  // None, with the reason, where namespaces cannot be made (no privileges,
  // no `ip`).
  static std::optional<NetnsPair> make(std::string& why_not);
  ~NetnsPair();
  NetnsPair(NetnsPair&& other) noexcept;
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;
  NetnsPair& operator=(NetnsPair&&) = delete;

  const std::string& sender() const { return sender_; }
  const std::string& listener() const { return listener_; }
  // The listener side's address on the pair.
  static constexpr const char* kListenerAddress = "10.213.0.2";

 private:
  NetnsPair(std::string sender, std::string listener) : sender_(std::move(sender)), listener_(std::move(listener)) {}
  std::string sender_;
  std::string listener_;
};

// Moves the calling thread into a named namespace and back on destruction.
class NetnsEntry {
 public:
  explicit NetnsEntry(const std::string& name);
  ~NetnsEntry();
  NetnsEntry(const NetnsEntry&) = delete;
  NetnsEntry& operator=(const NetnsEntry&) = delete;
  bool ok() const { return entered_; }

 private:
  int original_ = -1;
  bool entered_ = false;
};

// A UDP socket of the calling thread's namespace bound to 0.0.0.0:port,
// joined to `group` on `interface_address` when a group is given.
class UdpListener {
 public:
  UdpListener(unsigned short port, const char* group = nullptr, const char* interface_address = nullptr);
  ~UdpListener();
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;
  bool ok() const { return fd_ >= 0; }
  // The next datagram within `timeout_ms`, or none.
  std::optional<std::string> receive(int timeout_ms);
  // Drops what has arrived so far.
  void drain();

 private:
  int fd_ = -1;
};

}  // namespace hq::test
