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

echo "\$ bvfix wreck"
rc=0
(cd "$work" && "$build/bvfix/bvfix" wreck) >"$out/bvfix.log" || rc=$?
# Progress figures end in a carriage return; shown one per line here.
tr '\r' '\n' <"$out/bvfix.log" | grep -v '^ *$'
echo "(exit code $rc)"
ls -l "$work"
if [ -e "$work/wreck.bvl" ]; then
  echo "wreck.bvl after (old message numbers = UIDs of the rebuilt area):"
  od -A d -t u4 -v "$work/wreck.bvl" || true
fi

echo "\$ bvfix                        (usage, exit code 1)"
set +e
(cd "$work" && "$build/bvfix/bvfix")
echo "(exit code $?)"
set -e

if [ -x "$build/bvinfo/bvinfo" ]; then
  echo "\$ bvinfo wreck -e"
  (cd "$work" && "$build/bvinfo/bvinfo" wreck -e </dev/null)
  echo "(exit code $?)"
fi
