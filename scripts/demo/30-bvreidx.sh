#!/usr/bin/env bash
# bvreidx: the sample area loses its index; bvreidx rebuilds it from the
# message chain.  The rebuilt index numbers the messages' UIDs 1, 2, 3 ...
set -euo pipefail
build="$1"
out="$2"
work="$out/bvreidx"
mkdir -p "$work"
# A copy of the demo's sample area (step 00); one of its messages was
# killed, so its UIDs have a gap that the rebuilt index closes.
cp "$out/sample.bvd" "$work/harbour.bvd"
cp "$out/sample.bvi" "$work/harbour.bvi"

show_index() {
  echo "harbour.bvi: $(wc -c <"$work/harbour.bvi") bytes (idxofs umsgid hash per record)"
  od -A d -t x4 -w12 -v "$work/harbour.bvi" || true
}

show_index
cd "$work"
echo "The index is lost:"
example bvreidx-lost ': >harbour.bvi'
example bvreidx 'bvreidx harbour'
show_index

echo "An area that does not open keeps every file:"
example bvreidx-missing 'bvreidx nosuch; echo "exit code $?"'
