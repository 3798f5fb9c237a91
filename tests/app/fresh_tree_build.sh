#!/usr/bin/env bash
# A fresh copy of the source tree, without a built dashboard and without its
# packages, configured and built by CMake alone (only the program), serves
# the dashboard's index page from the program itself. And the dashboard's
# build step names scripts/setup when Node.js is missing.
# usage: tests/app/fresh_tree_build.sh <source root>
set -euo pipefail
source_root="$1"
command -v git >/dev/null && git -C "$source_root" rev-parse --git-dir >/dev/null 2>&1 || {
  echo "SKIP: the source tree is not a git checkout"
  exit 0
}

work="$(mktemp -d "${TMPDIR:-/tmp}/hq-fresh-tree-$$-XXXXXX")"
program_pid=""
cleanup() {
  if [[ -n "$program_pid" ]]; then
    kill "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# What git holds and what is new, as in the working folder; nothing ignored
# (so no frontend/build, no node_modules, no out/).
tree="$work/src"
mkdir -p "$tree"
git -C "$source_root" ls-files -z --cached --others --exclude-standard |
  (cd "$source_root" && while IFS= read -r -d '' file; do [[ -e "$file" ]] && printf '%s\0' "$file"; done) |
  tar -C "$source_root" --null -T - -cf - | tar -C "$tree" -xf -
[[ ! -e "$tree/frontend/build" && ! -e "$tree/frontend/node_modules" ]] || fail "the copy is not fresh"

# Without Node.js the dashboard's build step fails and says what to run.
mkdir -p "$work/empty-path"
if message="$(PATH="$work/empty-path" /bin/bash "$tree/cmake/tools/dashboard" build "$tree/frontend" 2>&1)"; then
  fail "the dashboard built without Node.js"
fi
[[ "$message" == *"scripts/setup"* ]] || fail "the message without Node.js names no scripts/setup: $message"

# The compiler cache of scripts/build, shared by clones at the same depth.
export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/hollowquill/ccache}"
export CCACHE_BASEDIR="$tree" CCACHE_NOHASHDIR=1
# As scripts/build has it, so that the compiles with precompiled headers are
# cached.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
cmake -S "$tree" -B "$tree/out/release" -G Ninja >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "configuring failed"; }
cmake --build "$tree/out/release" --target hollowquill -j 2 >"$work/build.log" 2>&1 ||
  { tail -n 60 "$work/build.log"; fail "building failed"; }
[[ -f "$tree/frontend/build/index.html" ]] || fail "the build did not build the dashboard"

# The program, headless, its outside services on a closed loopback port.
nowhere="http://127.0.0.1:9"
mkdir -p "$work/home"
(
  cd "$work"
  unset DISPLAY WAYLAND_DISPLAY FRONTEND_DIST SUPABASE_URL SUPABASE_ANON_KEY
  export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"
  export HOLLOWQUILL_PORT=0 NO_COLOR=1 NO_PROXY=127.0.0.1,localhost,::1 HOLLOWQUILL_URL_OPENER=/bin/true
  for name in ADOPTIUM BEDROCK_LINKS EULA FABRIC FORGE_FILES FORGE_MAVEN GEYSER MANIFEST MODEL_HUB MODRINTH PAPER; do
    export "HOLLOWQUILL_${name}_URL=$nowhere"
  done
  export HOLLOWQUILL_PUBLIC_IP_URLS="$nowhere"
  exec "$tree/out/release/bin/hollowquill" --headless
) >"$work/program.log" 2>&1 &
program_pid=$!

port=""
for _ in $(seq 1 600); do
  port="$(sed -nE 's|.*listening on http://0\.0\.0\.0:([0-9]+).*|\1|p' "$work/program.log" | head -n 1)"
  [[ -n "$port" ]] && break
  kill -0 "$program_pid" 2>/dev/null || { cat "$work/program.log"; fail "the program ended"; }
  sleep 0.1
done
[[ -n "$port" ]] || { cat "$work/program.log"; fail "the program did not listen"; }

for path in / /servers/6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b; do
  page="$(curl -fsS --noproxy '*' "http://127.0.0.1:$port$path")" || fail "GET $path failed"
  [[ "$page" == *"<title>Hollowquill</title>"* ]] || fail "GET $path is not the dashboard's index page: ${page:0:200}"
done
script="/$(grep -oE '_app/immutable/[^"]+\.js' "$tree/frontend/build/index.html" | head -n 1)"
[[ -n "$script" ]] || fail "the built index page names no script"
curl -fsS --noproxy '*' -o /dev/null "http://127.0.0.1:$port$script" || fail "GET $script failed"
echo "PASS: a fresh tree built by CMake alone serves the dashboard"
