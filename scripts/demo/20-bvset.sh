#!/usr/bin/env bash
# bvset: show an area's retention limits, change them, show them again.
# Works on a sample area of its own, so that other steps are not affected.
set -euo pipefail
build="$1"
out="$2"
work="$out/bvset"
mkdir -p "$work"

# The sample area of the demo: a few echomail messages.
"$build/tests/tools/bv_make_sample" "$work/limits"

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
