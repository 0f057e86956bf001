#!/usr/bin/env bash
# bvfix: a copy of the sample area is damaged (broken chain ends in the
# header, a wrong offset in the index, garbage behind the last frame), then
# repaired.  The
# damaged files stay as backups (.xxd, .xxi, .xxl); bvinfo -e then checks
# the rebuilt area.
set -euo pipefail
build="$1"
out="$2"
work="$out/bvfix"
mkdir -p "$work"
cp "$out/sample.bvd" "$work/wreck.bvd"
cp "$out/sample.bvi" "$work/wreck.bvi"
if [ -e "$out/sample.bvl" ]; then cp "$out/sample.bvl" "$work/wreck.bvl"; fi

echo "Damage: begin_frame and last_frame overwritten, the first index record's"
echo "frame offset overwritten,"
echo "garbage (with a broken frame id) appended to the data file."
printf '\xff\xff\xff\x7f\x01\x00\x00\x00' | dd of="$work/wreck.bvd" bs=1 seek=104 conv=notrunc status=none
printf '\x00\x01\x00\x00' | dd of="$work/wreck.bvi" bs=1 seek=0 conv=notrunc status=none
printf 'garbage\x42\x56\xae garbage\x42\x56' >>"$work/wreck.bvd"

if [ -e "$work/wreck.bvl" ]; then
  echo "wreck.bvl before (one UID per user):"
  od -A d -t u4 -v "$work/wreck.bvl" || true
fi

cd "$work"
echo "bvinfo -b shows only the notes; with standard input at its end the first"
echo "problem ends the run:"
example bvinfo-problem 'bvinfo wreck -b; echo "(exit code $?)"'
example bvfix 'bvfix wreck'
ls -l "$work"
if [ -e "$work/wreck.bvl" ]; then
  echo "wreck.bvl after (old message numbers = UIDs of the rebuilt area):"
  od -A d -t u4 -v "$work/wreck.bvl" || true
fi

echo "Usage:"
example bvfix-usage 'bvfix; echo "(exit code $?)"'
example bvfix-check 'bvinfo wreck -e; echo "(exit code $?)"'
