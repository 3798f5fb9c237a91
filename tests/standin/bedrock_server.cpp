// A small stand-in for the Bedrock Dedicated Server, used by the tests. It
// prints the server's console lines, answers console commands, listens on
// UDP server-port (on the loopback address) and answers the RakNet
// unconnected ping. Commands starting with "standin " drive test scenarios
// (see tests/standin/README.md).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Emulates the console and LAN ping of a game server so tests can drive it over stdin and UDP.
// main loads server.properties into a map, and Server::run prints the startup lines and binds the
// socket, then polls stdin and the socket forever. Each complete console line goes through handle,
// and "standin" lines go on to standin, which changes the shared state: the player set, the hang
// flag, held memory blocks and a pending file rewrite. kMagic is the 16-byte block that pings must
// carry at offset 9 and that pongs echo. The process ends only through stop (unless hanging),
// standin crash or exit, a failed bind, or a signal.
constexpr std::array<std::uint8_t, 16> kMagic = {0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
                                                 0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};
// Fixed server id, sent both in the pong's binary header and as a field of the MOTD text.
constexpr std::uint64_t kGuid = 13253860892328930865ULL;

// Builds "YYYY-MM-DD HH:MM:SS:mmm" in local time. The milliseconds are the epoch count modulo
// 1000, printed with three digits, so 7 ms shows as ":007".
std::string stamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  std::array<char, 32> text{};
  std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S", &local);
  std::array<char, 48> full{};
  std::snprintf(full.data(), full.size(), "%s:%03d", text.data(), static_cast<int>(millis));
  return full.data();
}

// Writes without flushing: run flushes after startup and after each handled command, so output
// written in between stays buffered until then.
void info(const std::string& text) { std::cout << '[' << stamp() << " INFO] " << text << '\n'; }

// A missing file yields an empty map, so every lookup falls back. Keys and values are not trimmed,
// and the split is at the first '=', so "a=b=c" stores key "a" with value "b=c". Lines without '='
// are ignored, and a repeated key keeps its last value.
std::map<std::string, std::string> read_properties(const char* path) {
  std::map<std::string, std::string> values;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// The fallback is used only when the key is absent: a present but empty value is returned as an
// empty string.
std::string get(const std::map<std::string, std::string>& values, const std::string& key, const std::string& fallback) {
  const auto found = values.find(key);
  return found == values.end() ? fallback : found->second;
}

// Big-endian, most significant byte first: 0x0102 becomes six zero bytes followed by 01 02.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

class Server {
 public:
  explicit Server(std::map<std::string, std::string> properties) : properties_(std::move(properties)) {}

  int run() {
    info("Starting Server");
    info("Version: 1.21.120.4");
    info("Session ID: 5caac960-df1d-4982-b4ee-d667873b0185");
    info("Build ID: 38170374");
    info("Branch: r/21_u12");
    info("Commit ID: 5eec09a7d1562aa4393106af8069b59876f8cdb9");
    info("Configuration: Publish");
    info("Level Name: " + level_name());
    info("No CDN config file found at: cdn_config.json for dedicated server");
    info("Game mode: 0 Survival");
    info("Difficulty: 1 EASY");
    info("opening worlds/" + level_name() + "/db");
    // On a failed bind the ERROR line is flushed and run returns 1, which main passes on as the
    // exit status.
    if (!bind_socket()) {
      std::cout << "[" << stamp() << " ERROR] Network port occupied, can't start server." << std::endl;
      return 1;
    }
    // port_ is the port actually bound, read back after bind, so a server-port of 0 reports the
    // ephemeral port the system chose.
    info("IPv4 supported, port: " + std::to_string(port_) + ": Used for gameplay and LAN discovery");
    info("IPv6 not supported");
    info("Server started.");
    std::cout.flush();

    std::string pending;
    bool console_open = true;
    for (;;) {
      // The array is rebuilt on each pass so revents start at zero. While the console is closed,
      // poll is given only the socket entry, and fds[0].revents stays zero.
      std::array<pollfd, 2> fds{pollfd{STDIN_FILENO, POLLIN, 0}, pollfd{socket_, POLLIN, 0}};
      const int ready = ::poll(console_open ? fds.data() : fds.data() + 1, console_open ? 2 : 1, -1);
      // A failed poll, for example one interrupted by a signal, is simply retried.
      if (ready < 0) continue;
      if (fds[1].revents & POLLIN) answer_ping();
      // POLLHUP is included so that end of input on a pipe wakes the loop and is seen as read
      // returning 0.
      if (console_open && (fds[0].revents & (POLLIN | POLLHUP))) {
        std::array<char, 4096> chunk{};
        const ssize_t got = ::read(STDIN_FILENO, chunk.data(), chunk.size());
        // End of input or a read error stops watching stdin, but pings are still answered and the
        // loop never leaves here.
        if (got <= 0) {
          console_open = false;  // like the real server, a closed console does not stop it
          continue;
        }
        pending.append(chunk.data(), static_cast<std::size_t>(got));
        // Only complete lines are handled. Given "list\nsa", "list" runs and "sa" stays in pending
        // until its newline arrives.
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
          std::string line = pending.substr(0, end);
          pending.erase(0, end + 1);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          handle(line);
          std::cout.flush();
        }
      }
    }
  }

 private:
  // Used both for the startup lines and for the MOTD and save-query output, so one property
  // changes all of them.
  std::string level_name() const { return get(properties_, "level-name", "Bedrock level"); }

  // The socket is bound to the loopback address only. A non-numeric server-port makes std::stoi
  // throw std::invalid_argument.
  bool bind_socket() {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(get(properties_, "server-port", "19132"))));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket result is checked here, after the address is built, so a failed socket() also
    // reports the port as occupied.
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    socklen_t length = sizeof address;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    // Reads back the port in host byte order, for use in the startup line and the MOTD.
    port_ = ntohs(address.sin_port);
    return true;
  }

  // Reads one datagram per wakeup. Anything shorter than 33 bytes (id, 8-byte time, 16-byte magic,
  // 8-byte client id) or with an id other than 0x01 or 0x02 is dropped silently.
  void answer_ping() {
    std::array<std::uint8_t, 2048> datagram{};
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t got = ::recvfrom(socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                   &from_length);
    if (got < 33 || (datagram[0] != 0x01 && datagram[0] != 0x02)) return;
    // The magic follows the id byte and the 8-byte time, so it starts at offset 9.
    if (std::memcmp(datagram.data() + 9, kMagic.data(), kMagic.size()) != 0) return;
    std::ostringstream text;
    // The MOTD is a semicolon-separated list. The player count comes live from players_, so
    // standin join and leave change what pings report.
    text << "MCPE;" << get(properties_, "server-name", "Dedicated Server") << ";766;1.21.120;" << players_.size() << ';'
         << get(properties_, "max-players", "10") << ';' << kGuid << ';' << level_name() << ";Survival;1;" << port_
         << ';' << get(properties_, "server-portv6", "19133") << ';';
    const std::string motd = text.str();
    // The pong is laid out as 0x1C, the ping's 8 time bytes, the 8-byte guid, the 16 magic bytes,
    // a 2-byte length, then the MOTD text.
    std::vector<std::uint8_t> pong{0x1C};
    pong.insert(pong.end(), datagram.begin() + 1, datagram.begin() + 9);  // the ping's time
    put_u64(pong, kGuid);
    pong.insert(pong.end(), kMagic.begin(), kMagic.end());
    // The length goes high byte first: a 100-byte MOTD gives 0x00 0x64.
    pong.push_back(static_cast<std::uint8_t>(motd.size() >> 8));
    pong.push_back(static_cast<std::uint8_t>(motd.size() & 0xFF));
    pong.insert(pong.end(), motd.begin(), motd.end());
    ::sendto(socket_, pong.data(), pong.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length);
  }

  // The first word is the verb, and the rest skips leading blanks, so "save  resume" gives verb
  // "save" and rest "resume". An empty line gives an empty verb and the unknown-command reply.
  void handle(const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    std::string rest;
    std::getline(words >> std::ws, rest);
    // Runs before any command, so a rewrite begun by "save resume" completes on the next line,
    // whatever it is, including a second "save resume".
    finish_rewrite();
    if (verb == "stop") {
      // While hanging, stop is ignored without output, so only a signal or standin crash or exit
      // ends the process.
      if (hanging_) return;
      info("Server stop requested.");
      info("Stopping server...");
      // endl flushes before std::exit. The held memory blocks are never freed.
      std::cout << "Quit correctly" << std::endl;
      std::exit(0);
    } else if (verb == "list") {
      info("There are " + std::to_string(players_.size()) + "/" + get(properties_, "max-players", "10") +
           " players online:");
      std::string names;
      // Names come out comma-joined in the set's sorted order. With no players, an empty line is
      // printed.
      for (const auto& name : players_) names += (names.empty() ? "" : ", ") + name;
      std::cout << names << '\n';
    } else if (verb == "save") {
      // Subcommands must match exactly. Any other save argument produces no output.
      if (rest == "hold") {
        info("Saving...");
      } else if (rest == "query") {
        info("Data saved. Files are now ready to be copied.");
        // The file sizes printed are fixed and do not depend on the files on disk.
        std::cout << level_name() << "/db/CURRENT:16, " << level_name() << "/level.dat:2280\n";
      } else if (rest == "resume") {
        begin_rewrite();
        info("Changes to the world are resumed.");
      }
    } else if (verb == "say") {
      info("[Server] " + rest);
    } else if (verb == "standin") {
      standin(rest);
    } else {
      info("Unknown command: " + verb +
           ". Please check that the command exists and that you have permission to use it.");
    }
  }

  // With standin-rewrite-on-save in the server folder naming a file (relative
  // to it), "save resume" rewrites that file with each of its bytes inverted:
  // the first half at once, the rest only when the next command arrives, as
  // a game that is still writing a database file.
  void begin_rewrite() {
    // The order file is read from the working directory, and only its first line counts. If the
    // order file is missing or its first line is empty, nothing happens.
    std::ifstream order("standin-rewrite-on-save");
    std::string name;
    if (!std::getline(order, name) || name.empty()) return;
    std::fstream file(name, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Inverting every byte guarantees that each byte of the file changes.
    for (char& byte : bytes) byte = static_cast<char>(~byte);
    // For a 5-byte file, half is 2: two inverted bytes are written now and the other three are
    // kept for finish_rewrite.
    const std::size_t half = bytes.size() / 2;
    // Reading to the end set eofbit, which would make the following seekp and write fail unless
    // cleared.
    file.clear();
    file.seekp(0);
    file.write(bytes.data(), static_cast<std::streamsize>(half));
    file.flush();
    rewriting_ = name;
    rewrite_at_ = half;
    // The stored tail is already inverted, so finish_rewrite only has to write it at offset
    // rewrite_at_.
    rewrite_rest_ = bytes.substr(half);
  }

  // An empty rewriting_ means no rewrite is pending. Clearing both fields afterwards makes a
  // second call do nothing.
  void finish_rewrite() {
    if (rewriting_.empty()) return;
    std::fstream file(rewriting_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(rewrite_at_));
    file.write(rewrite_rest_.data(), static_cast<std::streamsize>(rewrite_rest_.size()));
    rewriting_.clear();
    rewrite_rest_.clear();
  }

  // Splits the action and argument the same way handle splits the verb and rest.
  void standin(const std::string& rest) {
    std::istringstream words(rest);
    std::string action;
    words >> action;
    std::string arg;
    std::getline(words >> std::ws, arg);
    if (action == "join") {
      // Joining a name that is already present leaves the set unchanged but still prints both
      // lines. Every player shows the same xuid and pfid.
      players_.insert(arg);
      info("Player connected: " + arg + ", xuid: 2535421815690915");
      info("Player Spawned: " + arg + " xuid: 2535421815690915, pfid: c31902da495f4549");
    } else if (action == "leave") {
      // Leaving with a name that is not present still prints the disconnect line.
      players_.erase(arg);
      info("Player disconnected: " + arg + ", xuid: 2535421815690915, pfid: c31902da495f4549");
    } else if (action == "hang") {
      // Nothing resets the flag, so the process stays hanging until it ends.
      hanging_ = true;
    } else if (action == "crash" || action == "exit") {
      std::cout.flush();
      // std::_Exit skips destructors and stdio flushing, hence the explicit flush just before it.
      // The exit code is atoi of the argument when one is given, otherwise 1 for crash and 0 for
      // exit: "standin exit 3" exits 3.
      std::_Exit(arg.empty() ? (action == "crash" ? 1 : 0) : std::atoi(arg.c_str()));
    } else if (action == "flood") {
      // A non-numeric or missing count gives 0, and no lines are printed.
      const long count = std::atol(arg.c_str());
      for (long i = 1; i <= count; ++i) info("flood line " + std::to_string(i) + " of " + std::to_string(count));
    } else if (action == "stderr") {
      std::cerr << arg << std::endl;
    } else if (action == "alloc") {
      // Each 1 MB block gets one byte written every 4096 bytes so its pages are really used.
      // Blocks stay in kept_ until the process ends. Progress is printed every 64 MB and at the
      // last block, and a failed malloc stops the loop early.
      const long megabytes = std::atol(arg.c_str());
      for (long i = 1; i <= megabytes; ++i) {
        auto* block = static_cast<char*>(std::malloc(1 << 20));
        if (block == nullptr) break;
        for (std::size_t at = 0; at < (1U << 20); at += 4096) block[at] = 1;
        kept_.push_back(block);
        if (i % 64 == 0 || i == megabytes) info("standin: allocated " + std::to_string(i) + " MB");
        std::cout.flush();
      }
    } else if (action == "bytes") {
      // Writes the argument's hex pairs as raw bytes, ignoring an odd trailing character: "41420a"
      // outputs "AB\n". run flushes the output after the command.
      for (std::size_t at = 0; at + 1 < arg.size(); at += 2) {
        std::cout.put(static_cast<char>(std::stoi(arg.substr(at, 2), nullptr, 16)));
      }
    } else {
      info("standin: unknown test command " + action);
    }
  }

  // Filled once from server.properties and read by every reply.
  std::map<std::string, std::string> properties_;
  std::set<std::string> players_;
  // Owns the blocks allocated by standin alloc. They are never freed.
  std::vector<char*> kept_;
  // -1 until bind_socket succeeds.
  int socket_ = -1;
  int port_ = 0;
  bool hanging_ = false;
  // Name of the file whose rewrite is half done. An empty name means none is pending.
  std::string rewriting_;
  std::size_t rewrite_at_ = 0;
  std::string rewrite_rest_;
};

}  // namespace

int main() {
  // Unsyncing lets std::cout buffer on its own, which is why the explicit flushes decide when
  // tests see output. server.properties is read from the working directory.
  std::ios::sync_with_stdio(false);
  return Server(read_properties("server.properties")).run();
}
