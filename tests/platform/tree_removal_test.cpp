// Removing a tree and looking for a mount below a folder take the same small
// stack however deep the tree is: a plugin can make a chain of folders many
// thousands deep inside a server folder, and the start-up sweep, Delete World
// and the files route's delete walk it on a thread of the ordinary size.

#include "platform/open_files.hpp"
#include "platform/tree_removal.hpp"
#include "platform/unique_fd.hpp"
#include "support/child_run.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hq::platform {
namespace {

namespace fs = std::filesystem;

// A chain of `depth` folders named "a" beneath `top`, a file at its end.
void make_chain(const fs::path& top, int depth) {
  fs::create_directories(top);
  UniqueFd at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(at);
  for (int level = 0; level < depth; ++level) {
    ASSERT_EQ(::mkdirat(at.get(), "a", 0755), 0);
    UniqueFd inner(::openat(at.get(), "a", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(inner);
    at = std::move(inner);
  }
  UniqueFd file(::openat(at.get(), "end", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(file);
}

// Runs `work` on a thread with a stack of `bytes`, and waits for it.
void on_small_stack(std::size_t bytes, const std::function<void()>& work) {
  pthread_attr_t attributes;
  ASSERT_EQ(::pthread_attr_init(&attributes), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attributes, bytes), 0);
  pthread_t thread;
  auto body = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  std::function<void()> copy = work;
  ASSERT_EQ(::pthread_create(&thread, &attributes, body, &copy), 0);
  ::pthread_attr_destroy(&attributes);
  ::pthread_join(thread, nullptr);
}

TEST(TreeRemoval, ADeepChainOfFoldersTakesLittleStack) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& parent)> check;
  };
  const std::vector<Case> cases = {
      {"the removal",
       [](const fs::path& parent) {
         const UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         ASSERT_TRUE(folder);
         const core::Status removed = remove_tree_at(folder.get(), "deep");
         EXPECT_TRUE(removed) << removed.error().message;
         EXPECT_FALSE(fs::exists(fs::symlink_status(parent / "deep")));
       }},
      {"the search for a mount below",
       [](const fs::path& parent) {
         const UniqueFd folder(::open((parent / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         ASSERT_TRUE(folder);
         EXPECT_EQ(mount_point_below(folder.get()), std::nullopt);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    // Each level is one open folder while it is walked: as deep as the
    // open files allow, up to a depth far beyond what a stack frame per
    // level fits in the thread below.
    const auto limit = raise_open_file_limit().value_or(1024);
    const int depth = static_cast<int>(std::min<std::uint64_t>(2500, limit - 64));
    ASSERT_GT(depth, 2000) << "too few open files allowed to make the chain deep enough";
    make_chain(dir / "deep", depth);
    const fs::path parent = dir.path();
    const auto ran = test::in_child([] { return true; },
                                    [&] { on_small_stack(std::size_t{64} << 10, [&] { c.check(parent); }); });
    EXPECT_EQ(ran, test::ChildRun::passed);
  }
}

}  // namespace
}  // namespace hq::platform
