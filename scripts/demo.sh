#!/usr/bin/env bash
# demo.sh [build dir] [output dir]
#
# End-to-end demonstration: makes sample areas in demo-out/ (or the output
# directory given) and runs the programs on them.  Each step is a script in
# scripts/demo/, run in order with the build directory and the output
# directory as arguments.
#
# The build's programs come first on PATH.  A step shows a command with
#   example NAME 'command line'
# which runs the command line in the current directory (standard input at
# its end), prints "$ command line" and the output as a terminal leaves it
# (a progress figure ending in a carriage return is overwritten by what
# follows, bells ring unseen), keeps the same text in <output
# dir>/examples/NAME.txt and returns the command's exit code.  The README's
# examples are these files (scripts/readme_examples.sh).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$top/build}" && pwd)"
out="${2:-$top/demo-out}"
rm -rf "$out"
mkdir -p "$out/examples"
out="$(cd "$out" && pwd)"

# One directory per program in the build: <build>/<program>/<program>.
for dir in "$build"/*/; do
  program="$(basename "$dir")"
  if [ -f "$dir$program" ] && [ -x "$dir$program" ]; then PATH="$dir:$PATH"; fi
done
export PATH
export BV_EXAMPLES="$out/examples"

example() {
  local name="$1" command="$2" output status=0
  output="$(bash -c "$command" </dev/null 2>&1)" || status=$?
  { printf '$ %s\n' "$command"; [ -z "$output" ] || printf '%s\n' "$output"; } |
    awk '{
      gsub(/\007/, "")
      n = split($0, part, "\r")
      line = ""
      for (i = 1; i <= n; i++) {
        if (length(part[i]) >= length(line)) line = part[i]
        else line = part[i] substr(line, length(part[i]) + 1)
      }
      sub(/[ \t]+$/, "", line)
      print line
    }' | tee -a "$BV_EXAMPLES/$name.txt"
  return "$status"
}
export -f example

for step in "$top"/scripts/demo/*.sh; do
  [ -e "$step" ] || continue
  echo
  echo "################ $(basename "$step" .sh)"
  bash "$step" "$build" "$out"
done
echo
echo "Demo finished; the sample areas are in $out."
