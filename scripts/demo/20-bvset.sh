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

cd "$work"
echo "Show only:"
example bvset-show 'bvset limits.bvd'
echo "Change all three:"
example bvset-change 'bvset limits 500 20 30'
echo "70000 days keeps its low 16 bits:"
example bvset-wrap 'bvset LIMITS 500 20 70000'
echo "Only max_msgs; the others stay:"
example bvset-one 'bvset limits 1000'
echo "Usage:"
example bvset-usage 'bvset; echo "exit code $?"'
