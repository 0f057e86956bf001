#!/usr/bin/env bash
# Runs bvinfo on the sample area: the full dump, then the quiet one-line-per-
# frame view under the upper-case name a DOS copy would use.  Standard input
# is closed, so a problem would end the run at its prompt.
set -euo pipefail
build="$1"
out="$2"
cd "$out"
echo "\$ bvinfo sample"
rc=0
"$build/bvinfo/bvinfo" sample </dev/null || rc=$?
echo "(exit code $rc)"
echo
echo "\$ bvinfo SAMPLE.BVD -q"
rc=0
"$build/bvinfo/bvinfo" SAMPLE.BVD -q </dev/null || rc=$?
echo "(exit code $rc)"
[ "$rc" -eq 0 ]
