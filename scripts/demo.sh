#!/usr/bin/env bash
# End-to-end demonstration: makes sample areas in demo-out/ and runs the
# programs on them.  Each step is a script in scripts/demo/, run in order
# with the build directory and the output directory as arguments.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$top/build}" && pwd)"
out="$top/demo-out"
rm -rf "$out"
mkdir -p "$out"
for step in "$top"/scripts/demo/*.sh; do
  [ -e "$step" ] || continue
  echo
  echo "################ $(basename "$step" .sh)"
  bash "$step" "$build" "$out"
done
echo
echo "Demo finished; the sample areas are in $out."
