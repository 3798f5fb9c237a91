#pragma once
// Putting what the program wrote on disk before it replaces anything with
// it. A file's data and a folder's entries reach the disk only when flushed
// (or when the system gets round to it): without that, a power cut or a
// crash of the system just after a rename can leave an empty or short file,
// or none, where the replaced one was.
//
// A file system that cannot flush a file (EINVAL) has nothing more to give,
// and counts as flushed.

#include "core/result.hpp"

#include <filesystem>

namespace hq::platform {

// Flushes the entries of the folder `path` (a file made in it, a rename into
// or out of it).
core::Status sync_folder(const std::filesystem::path& path);

// Flushes the tree at `path` (a folder, reached as named): every regular file
// beneath it, then every folder, deepest first, `path` itself last. No link
// is followed and nothing on another mount than `path`'s is entered. Gives
// the first failure's text once everything else was flushed.
core::Status sync_tree(const std::filesystem::path& path);

// Flushes the whole file system that the folder `path` lies on, then the
// folder's own entries: for work that wrote more files into it than it kept
// track of (a download service's and an archive's).
core::Status sync_file_system_of(const std::filesystem::path& path);

}  // namespace hq::platform
