#pragma once
// Showing a folder, or a file within its folder, in the desktop's file
// manager.
//
// The program that opens folders is HOLLOWQUILL_OPENER when that is set (an
// absolute path to a program that takes a folder as its only argument, as
// xdg-open does), else "xdg-open" from PATH. It starts in a session of its
// own (it may outlive Hollowquill) and its exit is awaited for a while: one
// that ends with a failure fails the request with the first line of its
// error output, or its exit status; one still running when the wait is over
// counts as opened. The thread that reaps it reports its exit; no thread
// waits for it besides. Its error output goes to a temporary file, and once
// it ends on to the program's own error output, where it always went.
//
// A file is shown selected through the desktop's file-manager service on the
// session bus (org.freedesktop.FileManager1.ShowItems); without a session
// bus, or when the service does not answer, its folder is opened instead.

#include "core/result.hpp"
#include "core/runtime.hpp"

#include <chrono>
#include <filesystem>
#include <string>

namespace hq::platform {

// The longest a request waits for the opener's exit.
inline constexpr std::chrono::milliseconds kOpenerWait{10'000};

// The program that opens folders, as the setting names it.
std::filesystem::path opener_program();

// The file:// URI of an absolute path, every byte outside the unreserved set
// and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path);

// `key` names what an opening is for (a server); an opening is held by its
// key and the folder the program is given (for a file shown, the folder that
// holds it). A request for the key and folder of an opening under way awaits
// that opening's outcome (as its own sentence); once the program started for
// it counts as opened and while it still runs, such a request starts nothing
// and succeeds at once. A request for another folder starts a program of its
// own, and once the program has ended the next request starts another. An
// empty key is never held back.

// Opens `folder`. Fails with the system's error text when the program cannot
// be started, and with "could not open the folder: …" when it fails.
core::Task<core::Status> open_folder_in_file_manager(std::filesystem::path folder, std::string key = {},
                                                     std::chrono::milliseconds wait = kOpenerWait);

// Shows `item` (a file or folder) selected in the file manager, or opens the
// folder that holds it. Fails as the above, with "could not show the file: …".
core::Task<core::Status> reveal_in_file_manager(std::filesystem::path item, std::string key = {},
                                                std::chrono::milliseconds wait = kOpenerWait);

}  // namespace hq::platform
