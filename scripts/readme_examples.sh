#!/usr/bin/env bash
# readme_examples.sh check|update [build dir]
#
# The README's examples are what the demo prints.  Each indented block
# that follows a line "<!-- example: NAME -->" in README.md is the demo's
# examples/NAME.txt (scripts/demo.sh), indented by four spaces.  Both modes
# run the demo in a scratch directory:
#   check   says where README.md differs from the demo, with exit code 1
#           (a test of `make test`);
#   update  writes the demo's output into README.md (`make readme-examples`),
#           for when a program's output changes on purpose: read the diff.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
mode="${1:-}"
build="$(cd "${2:-$top/build}" && pwd)"
case "$mode" in
  check | update) ;;
  *)
    echo "usage: readme_examples.sh check|update [build dir]"
    exit 2
    ;;
esac

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
if ! "$top/scripts/demo.sh" "$build" "$scratch/demo-out" >"$scratch/demo.log" 2>&1; then
  cat "$scratch/demo.log"
  echo "readme_examples: the demo failed"
  exit 1
fi

# The build's programs (<build>/<program>/<program>), as a pattern.
programs=""
for dir in "$build"/*/; do
  program="$(basename "$dir")"
  if [ -f "$dir$program" ] && [ -x "$dir$program" ]; then programs="$programs${programs:+|}$program"; fi
done

# README.md with every marked block replaced by the demo's text.  A block
# is the blank and indented lines after its marker.  A run of a program
# shown with its output outside a marked block ("    $ bvinfo ..." and
# what it printed) is refused: every such example comes from the demo.
awk -v examples="$scratch/demo-out/examples" -v programs="^    [$] (${programs:-none})( |$)" '
  function emit(name,    file, line, found) {
    file = examples "/" name ".txt"
    print ""
    while ((getline line < file) > 0) {
      found = 1
      print (line == "" ? "" : "    " line)
    }
    close(file)
    if (!found) {
      print "readme_examples: the demo made no example \"" name "\"" > "/dev/stderr"
      failed = 1
    }
    print ""
  }
  skipping && ($0 == "" || /^    /) { next }
  { skipping = 0 }
  shown && /^    [^ ]/ && !/^    [$] / {
    print "readme_examples: README.md line " shown " shows a run that no marker takes from the demo: " run > "/dev/stderr"
    failed = 1
  }
  { shown = 0 }
  $0 ~ programs { shown = NR; run = $0 }
  /^<!-- example: [A-Za-z0-9_-]+ -->$/ {
    print
    name = $3
    emit(name)
    skipping = 1
    next
  }
  { print }
  END { exit failed }
' "$top/README.md" >"$scratch/README.md"

if [ "$mode" = update ]; then
  cp "$scratch/README.md" "$top/README.md"
  echo "README.md: examples written from the demo."
elif ! diff -u "$top/README.md" "$scratch/README.md"; then
  echo "readme_examples: README.md's examples are not what the demo prints (- README, + demo)."
  echo "Regenerate them with \`make readme-examples\` when the change is intended."
  exit 1
fi
