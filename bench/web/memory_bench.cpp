// Resident memory of the real program around bursts of large Modrinth
// answers, against what it held before them, in one run. The program runs
// headless with a scratch home and its Modrinth address at a local fake; all
// at once, 60 searches whose answers are 40 MiB without a length (each
// refused as larger than 32 MiB once that much has arrived), then 48 version
// lists of 12 MiB (accepted and answered whole). After each burst the program
// idles for 5 s. Prints its resident memory before, at its peak, after each
// burst's idle time, and how much more than before it holds then.
// Usage: memory_bench [program] [refused answers] [accepted answers]
// (default out/release/bin/hollowquill beside this benchmark, 60, 48)

#include "core/http/client.hpp"
#include "support/fake_http_server.hpp"

#include <fmt/format.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hq::test::FakeHttpServer;
using hq::test::Reply;

// One mebibyte, 1048576 bytes; every size and figure this benchmark prints is counted in these
// units.
constexpr std::uint64_t kMiB = 1024 * 1024;

// A scratch folder made when the object is built and removed with everything in it when the object
// is destroyed. In main it is the program's home, so it outlives the child, which is killed and
// reaped before main returns.
struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "hq-memory-bench-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer itself, so it is given the string's
    // writable data rather than a copy.
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path, ignored);
  }
};

// A version list of Modrinth's form, at least `bytes` long.
std::string version_list(std::uint64_t bytes) {
  std::string list = "[";
  // Appends one version object for each index until the text has reached `bytes`. The list
  // therefore overshoots by at most one object and the closing bracket. Each object carries its
  // own index, so the text is not one block repeated.
  for (int i = 0; list.size() < bytes; ++i) {
    if (i > 0) list += ',';
    list += fmt::format(
        R"({{"game_versions":["1.20.6","1.21","1.21.1"],"loaders":["fabric","quilt"],"id":"v{0:07d}",)"
        R"("project_id":"fALzjamp","author_id":"nfBsvT1J","featured":false,"name":"Chunky 1.4.{0}",)"
        R"("version_number":"1.4.{0}","changelog":"Fixes and small changes of release {0}.","changelog_url":null,)"
        R"("date_published":"2024-06-17T06:00:13.853652Z","downloads":{1},"version_type":"release",)"
        R"("status":"listed","requested_status":null,"files":[{{"hashes":{{"sha512":"{2:0>128}",)"
        R"("sha1":"{3:0>40}"}},"url":"https://cdn.modrinth.com/data/fALzjamp/versions/v{0:07d}/Chunky-1.4.{0}.jar",)"
        R"("filename":"Chunky-1.4.{0}.jar","primary":true,"size":343847,"file_type":null}}],)"
        R"("dependencies":[{{"version_id":null,"project_id":"P7dR8mSH","file_name":null,"dependency_type":"required"}}]}})",
        i, 134137 + i, i, i);
  }
  return list + "]";
}

// The program's resident memory and its peak, in bytes, from /proc.
struct Resident {
  std::uint64_t now = 0;
  // VmHWM, the most the process has held resident since it started, so a reading taken after both
  // bursts covers the peak of either one.
  std::uint64_t peak = 0;
};

Resident resident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Resident found;
  for (std::string line; std::getline(status, line);) {
    // Parses the first run of digits after the label, where stoull stops at " kB", and converts kB
    // to bytes. For example, "VmRSS:   53248 kB" gives 53248 × 1024 = 54525952 bytes. A field that
    // never shows up, as when the file cannot be opened, stays 0.
    const auto kib = [&line] { return std::stoull(line.substr(line.find_first_of("0123456789"))) * 1024; };
    if (line.starts_with("VmRSS:")) found.now = kib();
    if (line.starts_with("VmHWM:")) found.peak = kib();
  }
  return found;
}

// Rounds to whole MiB, so 54525952 bytes prints as "52 MiB".
std::string mib(std::uint64_t bytes) { return fmt::format("{:.0f} MiB", static_cast<double>(bytes) / kMiB); }

std::uint16_t free_port() {
  // A throwaway fake server whose port the kernel picks. The server is destroyed on return, and
  // only its number is passed on to the program.
  FakeHttpServer probe;
  return probe.port();
}

pid_t start_program(const fs::path& program, const fs::path& home, std::uint16_t port, const std::string& modrinth) {
  // Values the child must see. They point its home and data folders into the scratch folder, its
  // port at the one probed above and its remote address at the local fake, and turn its log off.
  const std::map<std::string, std::string> set = {
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"HOLLOWQUILL_PORT", std::to_string(port)},
      {"HOLLOWQUILL_MODRINTH_URL", modrinth},
      {"HOLLOWQUILL_LOG", "off"},
  };
  // Names removed from what the child inherits, along with every name in `set`, so that each set
  // name appears exactly once.
  const std::vector<std::string> dropped = {"DISPLAY", "WAYLAND_DISPLAY", "SUPABASE_URL", "SUPABASE_ANON_KEY"};
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // The name is everything before the first '=', or the whole entry when there is none.
    const std::string name = text.substr(0, text.find('='));
    if (!set.contains(name) && std::find(dropped.begin(), dropped.end(), name) == dropped.end()) {
      environment.push_back(text);
    }
  }
  for (const auto& [name, value] : set) environment.push_back(name + "=" + value);
  // execve takes non-const pointers and a null-terminated array. These pointers point into
  // `environment` and `args`' strings, all of which live in this frame until execve runs.
  std::vector<char*> envp;
  for (auto& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  std::string headless = "--headless";
  std::vector<char*> args = {path.data(), headless.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(path.c_str(), args.data(), envp.data());
    // Reached only when execve fails. _Exit ends the forked copy without running atexit handlers
    // or flushing the parent's copied stdio buffers, and 127 is the child's exit status.
    std::_Exit(127);
  }
  return pid;
}

// `count` requests of `target` at once; the number of each status.
std::map<long, int> burst(std::uint16_t port, const std::string& target, int count) {
  // A body limit of 64 MiB sits above both answer sizes, and the stall window is two minutes, so
  // the benchmark's own client does not cut off answers while dozens arrive at once.
  hq::core::http::Settings settings;
  settings.max_body_bytes = 64 * kMiB;
  settings.stall_window = std::chrono::seconds(120);
  const hq::core::http::Client client(settings);
  std::vector<long> statuses(static_cast<std::size_t>(count), 0);
  std::vector<std::thread> askers;
  for (int i = 0; i < count; ++i) {
    // Each thread writes only its own slot of `statuses`. All threads are joined before the slots
    // are read, and -1 records a request that brought no answer.
    askers.emplace_back([&, i] {
      const auto answer = client.get(fmt::format("http://127.0.0.1:{}{}", port, target));
      statuses[static_cast<std::size_t>(i)] = answer ? answer->status : -1;
    });
  }
  for (auto& asker : askers) asker.join();
  std::map<long, int> counted;
  // The ordered map groups statuses ascending, so -1 ("no answer") comes first. For example, 47
  // slots of 200 and one of -1 give {-1: 1, 200: 47}.
  for (const long status : statuses) ++counted[status];
  return counted;
}

std::string described(const std::map<long, int>& statuses) {
  std::string text;
  for (const auto& [status, count] : statuses) {
    // The separator is added only once text exists. {-1: 1, 200: 47} reads "1 x no answer, 47 x
    // 200".
    text += fmt::format("{}{} x {}", text.empty() ? "" : ", ", count, status < 0 ? std::string("no answer") : std::to_string(status));
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // Without an argument, the program is taken from the folder of this benchmark's own executable,
  // resolved through /proc/self/exe.
  const fs::path program = argc > 1 ? fs::path(argv[1]) : fs::canonical("/proc/self/exe").parent_path() / "hollowquill";
  // atoi gives 0 for text that is not a number, which makes that burst send no requests.
  const int refused = argc > 2 ? std::atoi(argv[2]) : 60;
  const int accepted = argc > 3 ? std::atoi(argv[3]) : 48;
  if (!fs::exists(program)) {
    std::fprintf(stderr, "no program at %s\n", program.c_str());
    return 1;
  }

  FakeHttpServer modrinth;
  Reply huge = Reply::generated(40 * kMiB, "application/json");
  // With no length header, the program learns the size only while the 40 MiB arrive.
  huge.no_content_length = true;
  modrinth.route("GET", "/v2/search", huge);
  // An empty version list, used only to tell when the program is up.
  modrinth.route("GET", "/v2/project/small/version", Reply::json("[]"));
  modrinth.route("GET", "/v2/project/big/version", Reply::json(version_list(12 * kMiB)));

  Folder home;
  const std::uint16_t port = free_port();
  const pid_t pid = start_program(program, home.path, port, modrinth.url("/v2"));
  const hq::core::http::Client client;
  bool up = false;
  // Polls through the program up to 100 times, 100 ms apart, for about 10 s. A 200 shows that the
  // program both listens and reaches the fake.
  for (int i = 0; i < 100 && !up; ++i) {
    std::this_thread::sleep_for(100ms);
    const auto answer = client.get(fmt::format("http://127.0.0.1:{}/api/modrinth/project/small/versions", port));
    up = answer && answer->status == 200;
  }
  if (!up) {
    std::fprintf(stderr, "the program did not answer on port %u\n", port);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return 1;
  }
  // A 2 s settle, so the reference reading is not taken while start-up work is still running.
  std::this_thread::sleep_for(2s);
  const auto before = resident(pid);

  // The order matters: refused burst, idle, reading, then accepted burst, idle, reading. The peak
  // is read last, after both bursts.
  const auto first = burst(port, "/api/modrinth/search?query=x", refused);
  std::this_thread::sleep_for(5s);
  const auto after_refused = resident(pid);
  const auto second = burst(port, "/api/modrinth/project/big/versions", accepted);
  std::this_thread::sleep_for(5s);
  const auto after_accepted = resident(pid);

  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);

  const auto growth = [&](const Resident& now) {
    // A signed difference from the reference: 52 MiB before and 70 MiB after prints "+18 MiB".
    return fmt::format("{:+.0f} MiB", (static_cast<double>(now.now) - static_cast<double>(before.now)) / kMiB);
  };
  std::printf("program: %s\n", program.c_str());
  std::printf("resident before the bursts (the reference): %s\n", mib(before.now).c_str());
  std::printf("%d searches of 40 MiB answers (%s), then 5 s idle: %s (%s against the reference)\n", refused,
              described(first).c_str(), mib(after_refused.now).c_str(), growth(after_refused).c_str());
  std::printf("%d version lists of 12 MiB (%s), then 5 s idle: %s (%s against the reference)\n", accepted,
              described(second).c_str(), mib(after_accepted.now).c_str(), growth(after_accepted).c_str());
  // Both the peak and the ratio come from the last reading. The ratio is what the program holds at
  // the end divided by what it held before.
  std::printf("peak resident: %s; kept at the end: %.2f x the reference\n", mib(after_accepted.peak).c_str(),
              static_cast<double>(after_accepted.now) / static_cast<double>(before.now));
  return 0;
}
