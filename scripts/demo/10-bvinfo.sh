#!/usr/bin/env bash
# Runs bvinfo on the sample area: the full dump, then the quiet one-line-per-
# frame view, also under the upper-case name a DOS copy would use.  Standard
# input is at its end, so a problem would end the run at its prompt.
set -euo pipefail
build="$1"
out="$2"
cd "$out"
example bvinfo-full 'bvinfo sample; echo "(exit code $?)"'
echo
example bvinfo-quiet 'bvinfo sample -q'
echo
example bvinfo-upper-case 'bvinfo SAMPLE.BVD -q'
