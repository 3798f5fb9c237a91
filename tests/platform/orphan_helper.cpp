// Started by the tests in place of Hollowquill: starts a shell through the
// process layer (in a limited group with "limits"), prints
// "<child pid> <grandchild pid> <group folder or ->" and waits to be killed.

#include "platform/process.hpp"
#include "server/limits/resource_limits.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  using namespace hq;
  const bool limits = argc > 1 && std::strcmp(argv[1], "limits") == 0;
  platform::Command command{"/bin/sh", {"-c", "sleep 300 & echo $!; exec sleep 300"}, {}, {}};
  auto child = platform::Process::spawn(
      command, limits ? server::resource_limits::limited_spawn(1024, std::nullopt) : platform::SpawnOptions{});
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().message.c_str());
    return 1;
  }
  const auto out = child->take_stdout();
  std::string line;
  char ch = 0;
  pollfd wait{out.get(), POLLIN, 0};
  while (::poll(&wait, 1, 5000) > 0 && ::read(out.get(), &ch, 1) == 1 && ch != '\n') line += ch;
  const auto* group = dynamic_cast<platform::ResourceGroup*>(child->containment());
  std::printf("%u %s %s\n", child->pid(), line.c_str(), group != nullptr ? group->memory_dir().c_str() : "-");
  std::fflush(stdout);
  for (;;) ::pause();
}
