#!/usr/bin/env bash
# bvconv: a *.MSG directory written here byte by byte is converted into a
# native area, and the native area back into a second *.MSG directory.
set -euo pipefail
build="$1"
out="$2"
work="$out/bvconv"
mkdir -p "$work/netmail"

# A text field of a stored header: the text, NUL-padded to its width.
field() {
  printf '%s' "$1"
  head -c $(($2 - ${#1})) /dev/zero
}
# A 16-bit little-endian number.
u16() {
  printf "\\$(printf '%03o' $(($1 & 255)))\\$(printf '%03o' $((($1 >> 8) & 255)))"
}
# stored_msg FILE FROM TO SUBJECT DATE ORIG_NET ORIG_NODE DEST_NET DEST_NODE ATTR BODY
# The 190-byte FTS-0001 header, then the body.  The packed stamps are left
# 0, so the date text gives the dates.
stored_msg() {
  {
    field "$2" 36; field "$3" 36; field "$4" 72; field "$5" 20
    u16 0; u16 "$9"; u16 "$7"; u16 0; u16 "$6"; u16 "$8"
    u16 0; u16 0; u16 0; u16 0
    u16 0; u16 "${10}"; u16 0
    printf '%b' "${11}"
  } >"$1"
}

stored_msg "$work/netmail/1.msg" "Anna Tester" "Bert Sysop" "Across the zones" \
  "01 Jun 95  12:00:00" 104 7 280 1 $((0x0101)) \
  '\001INTL 2:280/1 1:104/7\r\001MSGID: 1:104/7 5f3a0001\rHello Bert,\r\rgreetings from zone 1.\r'
stored_msg "$work/netmail/2.MSG" "Bert Sysop" "Anna Tester" "Re: Across the zones" \
  "02 Jun 95  08:30:00" 280 1 104 7 $((0x0100)) \
  '\001INTL 1:104/7 2:280/1\r\001REPLY: 1:104/7 5f3a0001\rHi Anna, thanks!\r'
stored_msg "$work/netmail/5.msg" "Carl Point" "Dora Point" "Point to point" \
  "03 Jun 95  21:15:00" 104 7 104 8 $((0x0181)) \
  '\001FMPT 3\r\001TOPT 12\rFrom one point to another.\r'

body() { tail -c +191 "$1" | tr '\r\001' '\n^'; }

echo "The *.MSG directory netmail/: $(cd "$work/netmail" && ls | tr '\n' ' ')"
cd "$work"
example bvconv "bvconv netmail '*.msg' harbour brevel 1"
echo "harbour.bvd: $(wc -c <harbour.bvd) bytes, harbour.bvi: $(wc -c <harbour.bvi) bytes"
example bvconv-check 'bvinfo harbour' || true

example bvconv-back "bvconv harbour BREVEL back '*.MSG' 1"
for f in back/*.msg; do
  echo "--- $f (kludges shown as ^)"
  body "$f"
done

echo "A missing source:"
example bvconv-missing "bvconv nosuch '*.msg' x brevel 1; echo \"exit code \$?\""
echo "Usage:"
example bvconv-usage 'bvconv a b c d; echo "exit code $?"'
