#pragma once
// Showing a folder, or a file within its folder, in the desktop's file
// manager. The program is started and left alone: it is never waited for and
// its result is never read, but it is always reaped once it ends.
//
// The program that opens folders is HOLLOWQUILL_OPENER when that is set (an
// absolute path to a program that takes a folder as its only argument, as
// xdg-open does), else "xdg-open" from PATH. A file is shown selected through
// the desktop's file-manager service on the session bus
// (org.freedesktop.FileManager1.ShowItems); without a session bus, or when the
// service does not answer, its folder is opened instead.

#include "core/result.hpp"
#include "core/runtime.hpp"

#include <filesystem>
#include <string>

namespace hq::platform {

// The program that opens folders, as the setting names it.
std::filesystem::path opener_program();

// The file:// URI of an absolute path, every byte outside the unreserved set
// and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path);

// `key` names what an opening is for (a server). While an opening for the
// same key is under way (the file manager's answer awaited, or the program
// started for it still running), another one for it starts nothing and
// succeeds at once. An empty key is never held back.

// Starts the opener on `folder`. Fails with the system's error text when the
// program cannot be started.
core::Task<core::Status> open_folder_in_file_manager(std::filesystem::path folder, std::string key = {});

// Shows `item` (a file or folder) selected in the file manager, or opens the
// folder that holds it.
core::Task<core::Status> reveal_in_file_manager(std::filesystem::path item, std::string key = {});

}  // namespace hq::platform
