// mDNS advertising against a real avahi-daemon: the daemon runs on a private
// D-Bus system bus inside a network namespace of the test's own that has only
// the loopback interface, so nothing is sent to the machine's real network.
// Needs root, iproute2, dbus-daemon, avahi-daemon and avahi-browse; skips
// with the reason otherwise.

#include "platform/mdns.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace hq::platform {
namespace {

using namespace std::chrono_literals;

// Runs a throwaway avahi-daemon inside a loopback-only network namespace, on a private D-Bus
// system bus that lives in a scratch directory. SetUp skips unless the process is root, the tools
// are installed and namespaces can be made, and it must create the namespace, then the bus, then
// the daemon. It points DBUS_SYSTEM_BUS_ADDRESS at the private bus so advertise_mdns in this
// process talks to that daemon. TearDown kills whatever runs in the namespace, deletes it and
// stops the bus. shell returns std::system's status, and 0 means the command succeeded.
int shell(const std::string& command) { return std::system(command.c_str()); }

// "command -v" succeeds only when the program is found on PATH.
bool have(const char* program) { return shell(std::string("command -v ") + program + " >/dev/null 2>&1") == 0; }

// A missing file reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class AvahiOnAPrivateBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // These checks come before anything is made, so a skipped test leaves TearDown nothing to
    // undo.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    for (const char* program : {"ip", "unshare", "dbus-daemon", "avahi-daemon", "avahi-browse"}) {
      if (!have(program)) GTEST_SKIP() << program << " is not installed";
    }
    // The pid in the name keeps concurrent test processes from sharing a namespace.
    namespace_ = "hq-mdns-" + std::to_string(::getpid());
    if (shell("ip netns add " + namespace_ + " 2>/dev/null") != 0) {
      GTEST_SKIP() << "network namespaces are not allowed here";
    }
    // Set only after the namespace was added, so TearDown deletes only a namespace this test
    // created.
    made_namespace_ = true;
    // The new namespace's loopback starts down, and the daemon's only allowed interface is lo.
    ASSERT_EQ(shell("ip -n " + namespace_ + " link set lo up"), 0);

    const auto socket = scratch_ / "system_bus_socket";
    // A system-type bus listening on a socket inside the scratch directory, with a default policy
    // that allows every user, name and message.
    scratch_.write("bus.conf",
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>system</type><listen>unix:path=" +
                       socket.string() +
                       "</listen><auth>EXTERNAL</auth>"
                       "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                       "<allow send_type=\"method_call\"/><allow send_type=\"signal\"/>"
                       "<allow send_type=\"method_return\"/><allow send_type=\"error\"/>"
                       "<allow receive_type=\"method_call\"/><allow receive_type=\"signal\"/>"
                       "<allow receive_type=\"method_return\"/><allow receive_type=\"error\"/>"
                       "</policy></busconfig>\n");
    // --print-pid=1 writes the forked daemon's pid to stdout, which is redirected into bus.pid.
    ASSERT_EQ(shell("dbus-daemon --config-file=" + (scratch_ / "bus.conf").string() + " --fork --print-pid=1 > " +
                    (scratch_ / "bus.pid").string()),
              0);
    // If bus.pid is empty, atoi gives 0 and TearDown sends no kill.
    bus_pid_ = std::atoi(read_file(scratch_ / "bus.pid").c_str());
    bus_address_ = "unix:path=" + socket.string();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_address_.c_str(), 1);

    // Limits the daemon to IPv4 on lo and turns off wide-area, reflector and the extra host
    // records, so the private bus carries only what the test publishes.
    scratch_.write("avahi-daemon.conf",
                   "[server]\nhost-name=hqtest\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\n"
                   "allow-interfaces=lo\nenable-dbus=yes\nratelimit-interval-usec=1000000\n"
                   "ratelimit-burst=1000\n[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\n"
                   "publish-workstation=no\npublish-aaaa-on-ipv4=no\npublish-a-on-ipv6=no\n"
                   "[reflector]\nenable-reflector=no\n[rlimits]\n");
    // avahi-daemon keeps its pid file at a fixed path: a private mount keeps
    // it apart from any other daemon on the machine.
    ASSERT_EQ(shell("mkdir -p /run/avahi-daemon"), 0);
    // ip netns exec runs the daemon inside the namespace, and unshare -m gives it a private mount
    // for the tmpfs. The trailing & makes the shell return at once, so a 0 here means only that
    // the daemon was launched, which is why the test retries advertise_mdns.
    ASSERT_EQ(shell("DBUS_SYSTEM_BUS_ADDRESS=" + bus_address_ + " ip netns exec " + namespace_ +
                    " unshare -m sh -c 'mount -t tmpfs tmpfs /run/avahi-daemon && exec avahi-daemon -f " +
                    (scratch_ / "avahi-daemon.conf").string() + " --no-drop-root --no-chroot --no-proc-title' > " +
                    (scratch_ / "avahi.log").string() + " 2>&1 &"),
              0);
  }

  // Processes in the namespace get SIGTERM, then SIGKILL after 200 ms, before the namespace is
  // deleted. The bus daemon runs outside the namespace and is stopped by its pid.
  void TearDown() override {
    if (made_namespace_) {
      shell("ip netns pids " + namespace_ + " 2>/dev/null | xargs -r kill 2>/dev/null");
      std::this_thread::sleep_for(200ms);
      shell("ip netns pids " + namespace_ + " 2>/dev/null | xargs -r kill -9 2>/dev/null");
      shell("ip netns del " + namespace_);
    }
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  // The resolved services of the type, as avahi-browse prints them ("=;…" lines).
  std::string browse() {
    // -r resolves each service, -p prints parsable lines and -t stops after the current list.
    // timeout caps a stuck browse at 10 s.
    const auto out = scratch_ / "browse.txt";
    shell("DBUS_SYSTEM_BUS_ADDRESS=" + bus_address_ + " timeout 10 avahi-browse -rpt _hollowquill._tcp > " +
          out.string() + " 2>/dev/null");
    std::string resolved;
    std::istringstream lines(read_file(out));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("=")) resolved += line + "\n";
    }
    return resolved;
  }

  test::TempDir scratch_;
  std::string namespace_;
  bool made_namespace_ = false;
  int bus_pid_ = 0;
  std::string bus_address_;
};

// The advertisement should be visible while the returned object lives and gone from browse results
// once it is replaced.
TEST_F(AvahiOnAPrivateBus, ServiceIsSeenWhileAdvertisedAndGoneAfter) {
  MdnsService service{"Hollowquill", "_hollowquill._tcp", "hollowquill-test.local", "127.0.0.1", 8080};
  core::Result<std::unique_ptr<MdnsAdvertisement>> advertised = core::Error("not tried");
  // The daemon takes a moment to come up on the bus.
  for (int attempt = 0; attempt < 50 && !advertised; ++attempt) {
    // Up to 50 tries 200 ms apart gives the daemon about 10 s to come up on the bus.
    advertised = advertise_mdns(service);
    if (!advertised) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(advertised) << advertised.error().message << "\n" << read_file(scratch_ / "avahi.log");
  EXPECT_EQ((*advertised)->host_name(), "hollowquill-test.local");

  const auto seen = browse();
  // Fields of avahi-browse's parsable output: protocol, name, type, domain, host, address, port.
  EXPECT_NE(seen.find(";IPv4;Hollowquill;_hollowquill._tcp;local;hollowquill-test.local;127.0.0.1;8080;"),
            std::string::npos)
      << seen;

  // Replacing the Result destroys the held advertisement, and the loop then allows up to 20
  // browses 250 ms apart for the service to disappear.
  advertised = core::Error("withdrawn");
  std::string after;
  for (int attempt = 0; attempt < 20; ++attempt) {
    after = browse();
    if (after.empty()) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(after, "");
}

TEST(Mdns, RefusesWithoutAResponderOrAnAddress) {
  test::TempDir scratch;
  // A bus address where nothing listens stands for a host without avahi-daemon.
  const std::string nowhere = "unix:path=" + (scratch / "no_bus").string();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", nowhere.c_str(), 1);
  // The address points at a socket path in a fresh scratch directory where nothing listens.
  auto refused = advertise_mdns({"Hollowquill", "_hollowquill._tcp", "hollowquill.local", "127.0.0.1", 8080});
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_FALSE(refused);
  // rfind at position 0 returning 0 checks that the message starts with the prefix.
  EXPECT_EQ(refused.error().message.rfind("could not reach the mDNS responder (avahi-daemon): ", 0), 0u)
      << refused.error().message;

  // This call runs after the variable is unset, yet it still expects the address check's exact
  // message.
  auto not_ipv4 = advertise_mdns({"Hollowquill", "_hollowquill._tcp", "hollowquill.local", "fe80::1", 8080});
  ASSERT_FALSE(not_ipv4);
  EXPECT_EQ(not_ipv4.error().message, "the mDNS address is not an IPv4 address: fe80::1");
}

}  // namespace
}  // namespace hq::platform
