#pragma once
// The removal of a folder the program set aside to go (the folder of a
// deleted server, and what the disk kept of it for a later start): links are
// removed, never followed, and a folder mounted somewhere inside (another
// disk, or a folder of the user's bound there) is left with all it holds, as
// it is not the set-aside folder's own.

#include <filesystem>
#include <system_error>

namespace hq::server {

// Removes `path` with everything below it that can go on its own mount, and
// goes on past what cannot; the first failure (a mount inside counts as one:
// "Device or resource busy"). A path that is not there is no failure.
std::error_code remove_within_its_mount(const std::filesystem::path& path);

}  // namespace hq::server
