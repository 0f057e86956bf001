#!/usr/bin/env bash
# bvexport: the sample area made by the first step, written as an mbox and
# as JSON lines, and read back by tools that know nothing of the format.
set -euo pipefail
build="$1"
out="$2"
work="$out/bvexport"
mkdir -p "$work"

echo "\$ bvexport sample --output sample.mbox"
"$build/bvexport/bvexport" "$out/sample" --output "$work/sample.mbox"
echo "(exit code $?)"
echo "The first message of sample.mbox:"
awk 'NR > 1 && /^From / { exit } { print }' "$work/sample.mbox"

if command -v python3 >/dev/null 2>&1; then
  echo "Python's mailbox module reads it back:"
  python3 - "$work/sample.mbox" <<'PY'
import email, email.policy, mailbox, sys
box = mailbox.mbox(sys.argv[1], create=False)
for key in box.iterkeys():
    msg = email.message_from_bytes(box.get_bytes(key), policy=email.policy.default)
    print(f"  {msg['Date'].datetime:%Y-%m-%d %H:%M}  {msg['From'].addresses[0].display_name:16}  {msg['Subject']}")
PY
fi

echo "\$ bvexport sample --format jsonl | jq -c '[.number, .uid, .from_name, .subject]'"
if command -v jq >/dev/null 2>&1; then
  "$build/bvexport/bvexport" "$out/sample" --format jsonl | jq -c '[.number, .uid, .from_name, .subject]'
else
  "$build/bvexport/bvexport" "$out/sample" --format jsonl | head -n 2
fi

echo "\$ bvexport sample --format xml        (refused, exit code 1)"
set +e
"$build/bvexport/bvexport" "$out/sample" --format xml 2>&1 | head -n 1
echo "(exit code ${PIPESTATUS[0]})"
set -e
