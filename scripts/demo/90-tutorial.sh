#!/usr/bin/env bash
# The README's tutorial for sysops, run in <out>/tutorial on a copy of the
# *.MSG directory netmail/ that the bvconv step made; its outputs are the
# tutorial's examples (tour-*).
set -euo pipefail
out="$2"
work="$out/tutorial"
mkdir -p "$work"
cp -r "$out/bvconv/netmail" "$work/netmail"
cd "$work"

example tour-convert "bvconv netmail '*.msg' harbour brevel 2"
example tour-check 'bvinfo harbour -q'
example tour-check 'bvinfo harbour -e && echo "harbour is sound"'
example tour-limits 'bvset harbour 500 10 60'
example tour-reindex 'bvreidx harbour'
# A break in the message chain: the first frame's link to the next one is
# zeroed.  bvinfo must find it.
example tour-damage "printf '\\0\\0\\0\\0' | dd of=harbour.bvd bs=1 seek=260 conv=notrunc status=none"
example tour-damage 'bvinfo harbour -e; echo "exit code $?"'
grep -q 'exit code 1$' "$BV_EXAMPLES/tour-damage.txt"
example tour-repair 'bvfix harbour'
example tour-repair 'bvinfo harbour -e && echo "harbour is sound"'
example tour-back "bvconv harbour brevel outbound '*.msg' 2"
example tour-back 'ls outbound'
