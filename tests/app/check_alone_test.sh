#!/usr/bin/env bash
# scripts/check-alone on a small tree whose grouped build hides a missing
# include: the group compiles, with its precompiled header first and a source
# before the header that brings what the header uses; the check names the
# header and the source that include it, and passes once the include is there.
# usage: check_alone_test.sh <repository> <compiler>
set -euo pipefail
repository="$1"
compiler="$2"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/src/lib" "$root/out/unity"

cat >"$root/src/lib/limits.hpp" <<'EOF'
#pragma once
#include <optional>

std::optional<std::uint64_t> open_file_limit();
EOF
cat >"$root/src/lib/counts.cpp" <<'EOF'
#include <cstdint>

std::uint64_t counted() { return 1; }
EOF
cat >"$root/src/lib/limits.cpp" <<'EOF'
#include "lib/limits.hpp"

std::optional<std::uint64_t> open_file_limit() { return std::nullopt; }
EOF
# What the precompiled header of the real build brings to every object.
printf '#include <cstdint>\n#include <optional>\n' >"$root/out/cmake_pch.hxx"
printf '#include "lib/counts.cpp"\n#include "lib/limits.cpp"\n' >"$root/out/unity/lib_0.cpp"
flags="-std=c++20 -I$root/src -Wall -Winvalid-pch"
cat >"$root/out/compile_commands.json" <<EOF
[{"directory": "$root/out",
  "command": "$compiler $flags -include $root/out/cmake_pch.hxx -o CMakeFiles/lib.dir/unity/lib_0.cpp.o -c $root/out/unity/lib_0.cpp",
  "file": "$root/out/unity/lib_0.cpp",
  "output": "CMakeFiles/lib.dir/unity/lib_0.cpp.o"}]
EOF

# The grouped build compiles.
(cd "$root/out" && $compiler $flags -include "$root/out/cmake_pch.hxx" -fsyntax-only unity/lib_0.cpp)

check() { "$repository/scripts/check-alone" --root "$root" --build "$root/out" -j 2; }
if output="$(check 2>&1)"; then
  echo "check-alone passed a header that misses <cstdint>:"
  echo "$output"
  exit 1
fi
# (The compiler quotes names with ' or with ‘ and ’, by its locale.)
for expected in "FAILED src/lib/limits\.hpp" "FAILED src/lib/limits\.cpp" "uint64_t.? is not a member of .?std" \
                "3 files compiled alone \(2 sources, 1 headers\)" "; 2 failed"; do
  if ! grep -qE -- "$expected" <<<"$output"; then
    echo "check-alone did not say: $expected"
    echo "$output"
    exit 1
  fi
done
if grep -q "FAILED src/lib/counts.cpp" <<<"$output"; then
  echo "check-alone failed a source that compiles alone:"
  echo "$output"
  exit 1
fi

# With the include in place the check passes; a source no target compiles fails it.
sed -i 's|#include <optional>|#include <cstdint>\n#include <optional>|' "$root/src/lib/limits.hpp"
output="$(check 2>&1)" || { echo "check-alone failed a tree that compiles alone:"; echo "$output"; exit 1; }

# A header is checked with the flags of its own folder's target, not with a
# test's whose group includes sources of the same folder name from tests/.
mkdir -p "$root/tests/lib" "$root/tests/support" "$root/out/tests/unity"
printf '#pragma once\n' >"$root/tests/support/fake.hpp"
printf '#include "support/fake.hpp"\n' >"$root/tests/lib/a_test.cpp"
printf '#include "lib/a_test.cpp"\n' >"$root/out/tests/unity/lib_tests_0.cpp"
printf '#pragma once\n#include "support/fake.hpp"\n' >"$root/src/lib/uses_fake.hpp"
cat >"$root/out/compile_commands.json" <<EOF
[{"directory": "$root/out",
  "command": "$compiler $flags -include $root/out/cmake_pch.hxx -o CMakeFiles/lib.dir/unity/lib_0.cpp.o -c $root/out/unity/lib_0.cpp",
  "file": "$root/out/unity/lib_0.cpp",
  "output": "CMakeFiles/lib.dir/unity/lib_0.cpp.o"},
 {"directory": "$root/out",
  "command": "$compiler $flags -I$root/tests -o CMakeFiles/lib_tests.dir/unity/lib_tests_0.cpp.o -c $root/out/tests/unity/lib_tests_0.cpp",
  "file": "$root/out/tests/unity/lib_tests_0.cpp",
  "output": "CMakeFiles/lib_tests.dir/unity/lib_tests_0.cpp.o"}]
EOF
if output="$(check 2>&1)" || ! grep -qF "FAILED src/lib/uses_fake.hpp" <<<"$output"; then
  echo "check-alone checked a header of src/ with a test's flags:"
  echo "$output"
  exit 1
fi
rm "$root/src/lib/uses_fake.hpp"
output="$(check 2>&1)" || { echo "check-alone failed a tree that compiles alone:"; echo "$output"; exit 1; }
echo 'int unused() { return 0; }' >"$root/src/lib/unused.cpp"
if output="$(check 2>&1)" || ! grep -qF "FAILED src/lib/unused.cpp: no target of the build compiles it" <<<"$output"; then
  echo "check-alone did not report a source that no target compiles:"
  echo "$output"
  exit 1
fi
echo "check-alone: passed"
