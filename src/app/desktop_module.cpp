/*
 * Finds the desktop module relative to the running program, loads it with dlopen and gets the
 * desktop shell from its exported entry point. Each failure becomes a core::Error naming the path
 * or the reason: the module does not load, the entry symbol is missing, or the entry returns no
 * shell. main then runs without a window.
 */
#include "app/shell.hpp"

#include <dlfcn.h>

#include <system_error>

#ifndef HQ_DESKTOP_MODULE
#error "HQ_DESKTOP_MODULE names the desktop module's path relative to the program's folder"
#endif

namespace hq::app {

// The folder comes from the link target of /proc/self/exe. If that cannot be read, the current
// working directory is used instead. lexically_normal folds ".." parts, so "/opt/hq/bin" joined
// with "../lib/m.so" gives "/opt/hq/lib/m.so".
std::filesystem::path desktop_module_path() {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto folder = ec ? std::filesystem::current_path(ec) : program.parent_path();
  return (folder / HQ_DESKTOP_MODULE).lexically_normal();
}

core::Result<std::unique_ptr<DesktopShell>> load_desktop_shell(const AppContext& context) {
  const auto path = desktop_module_path();
  // Never closed: the shell and the callbacks it gives GTK live until the end.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* reason = ::dlerror();
    // dlerror can return null; the module's path then stands in as the reason.
    return core::Error("the desktop module cannot be loaded: " + std::string(reason != nullptr ? reason : path.string()));
  }
  void* entry = ::dlsym(module, kDesktopShellEntry);
  if (entry == nullptr) {
    return core::Error("the desktop module " + path.string() + " does not fit this program (no " +
                       kDesktopShellEntry + ")");
  }
  // The symbol is cast to DesktopShellEntry with no check of its real type. The returned pointer
  // is owned by the unique_ptr from here on.
  const auto make = reinterpret_cast<DesktopShellEntry>(entry);
  std::unique_ptr<DesktopShell> shell(make(&context));
  if (!shell) return core::Error("the desktop module " + path.string() + " made no shell");
  return shell;
}

}  // namespace hq::app
