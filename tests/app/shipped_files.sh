#!/usr/bin/env bash
# The program and the desktop module a user runs carry no debug information:
# each links, by name and checksum, to a debug file beside it that comes from
# the same link (the same build id) and holds the debug information.
# usage: tests/app/shipped_files.sh <file>...
set -euo pipefail
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

build_id() {
  readelf --notes --wide "$1" 2>/dev/null | sed -nE 's/.*Build ID: ([0-9a-f]+).*/\1/p'
}

for file in "$@"; do
  sections="$(readelf --section-headers --wide "$file")"
  if [[ "$sections" == *" .debug_"* ]]; then
    fail "$file carries debug sections:$(grep -oE ' \.debug_[a-z_]+' <<<"$sections" | tr -d '\n')"
  fi
  if [[ "$sections" != *" .gnu_debuglink "* ]]; then
    fail "$file has no debug link"
    continue
  fi
  # The link: the file's name, padding to four bytes, and the CRC-32 of the
  # debug file (little-endian), as gdb checks it.
  link="$(mktemp)"
  objcopy --dump-section .gnu_debuglink="$link" "$file" /dev/null
  read -r name crc < <(python3 - "$link" <<'EOF'
import struct, sys
data = open(sys.argv[1], "rb").read()
name = data[:data.index(b"\0")].decode()
print(name, struct.unpack("<I", data[-4:])[0])
EOF
)
  rm -f "$link"
  debug="$(dirname "$file")/$name"
  if [[ "$name" == */* || ! -f "$debug" ]]; then
    fail "$file links to '$name', which is not a file beside it"
    continue
  fi
  actual="$(python3 -c 'import sys, zlib; print(zlib.crc32(open(sys.argv[1], "rb").read()))' "$debug")"
  [[ "$actual" == "$crc" ]] || fail "$debug does not have the checksum $file links to (it is another build's)"
  [[ "$(build_id "$file")" == "$(build_id "$debug")" && -n "$(build_id "$file")" ]] ||
    fail "$debug is not from the link of $file (build ids differ)"
  debug_sections="$(readelf --section-headers --wide "$debug" 2>/dev/null)"
  for wanted in .debug_info .debug_line .symtab; do
    [[ "$debug_sections" == *" $wanted "* ]] || fail "$debug holds no $wanted"
  done
  echo "$(basename "$file"): $(stat -c %s "$file") bytes, debug file $(stat -c %s "$debug") bytes"
done
((failed == 0)) || exit 1
echo "PASS: the shipped files carry no debug information and link to it beside them"
