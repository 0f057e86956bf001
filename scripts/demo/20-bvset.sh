#!/usr/bin/env bash
# bvset: show an area's retention limits, change them, show them again.
# Works on a copy, so that later steps see the sample area unchanged.
set -euo pipefail
build="$1"
out="$2"
work="$out/bvset"
mkdir -p "$work"

sample="$(ls "$out"/*.bvd 2>/dev/null | head -n 1 || true)"
if [ -n "$sample" ]; then
  cp "$sample" "$work/limits.bvd"
  cp "${sample%.bvd}.bvi" "$work/limits.bvi" 2>/dev/null || : >"$work/limits.bvi"
else
  # An empty native area: the header of a new area (len 256, uid 1,
  # end_frame 256, sz_bvhdr 28, all else zero) and an empty index.
  {
    printf '\000\001\000\000'; head -c 16 /dev/zero
    printf '\001\000\000\000'; head -c 96 /dev/zero
    printf '\000\001\000\000'; head -c 6 /dev/zero
    printf '\034\000'; head -c 124 /dev/zero
  } >"$work/limits.bvd"
  : >"$work/limits.bvi"
fi

echo "\$ bvset limits.bvd              (show only)"
(cd "$work" && "$build/bvset/bvset" limits.bvd)
echo "\$ bvset LIMITS 500 20 70000     (70000 days keeps its low 16 bits)"
(cd "$work" && "$build/bvset/bvset" LIMITS 500 20 70000)
echo "\$ bvset limits 1000             (only max_msgs; the others stay)"
(cd "$work" && "$build/bvset/bvset" limits 1000)
echo "\$ bvset                         (usage, exit code 1)"
set +e
(cd "$work" && "$build/bvset/bvset")
echo "exit code $?"
