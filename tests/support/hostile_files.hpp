#pragma once
// Files a misbehaving game server or plugin can leave where the program reads
// (a FIFO, a link to a file outside, a huge sparse file), and the peak memory
// of the test process, to show that reading them stays bounded.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace hq::test {

// A FIFO at `path` (its folders made), with no writer.
void make_fifo(const std::filesystem::path& path);

// A symbolic link at `link` (its folders made) to `target`.
void make_link(const std::filesystem::path& link, const std::filesystem::path& target);

// A sparse file at `path` (its folders made) of `size` bytes: `head` at its
// start, `tail` at its end and nothing stored in between.
void make_sparse(const std::filesystem::path& path, std::uint64_t size, std::string_view head = {},
                 std::string_view tail = {});

// 1.5 GB, the size of the largest file a game server was seen to leave.
inline constexpr std::uint64_t kHugeFileSize = 1'500'000'000;

// Runs `work` on a thread of its own and gives whether it ended within
// `limit`. When it has not, every FIFO of `fifos` is opened for writing and
// closed again, until the work ends, so that a reader waiting on one sees its
// end and the test goes on to report the hang.
bool finishes_within(const std::function<void()>& work, std::chrono::milliseconds limit,
                     const std::vector<std::filesystem::path>& fifos);

// The peak resident memory of this process since the last reset, in bytes,
// and the reset (the peak becomes the current resident memory).
std::uint64_t peak_memory();
void reset_peak_memory();

// How far the peak rose above `before` (a reading of `peak_memory()`), or 0.
// The kernel's count of resident pages is approximate, and the allocator
// hands pages back on a thread of its own, so a later reading of the peak
// can come out a few pages below an earlier one.
std::uint64_t peak_memory_growth(std::uint64_t before);

}  // namespace hq::test
