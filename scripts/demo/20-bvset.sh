#!/usr/bin/env bash
# bvset: show an area's retention limits, change them, show them again.
set -euo pipefail
build="$1"
out="$2"
work="$out/bvset"
mkdir -p "$work"

# A copy of the demo's sample area (step 00), so that other steps still
# see the sample unchanged.
cp "$out/sample.bvd" "$work/limits.bvd"
cp "$out/sample.bvi" "$work/limits.bvi"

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
