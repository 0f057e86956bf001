#!/usr/bin/env bash
# Makes the sample native area <out>/sample (.bvd, .bvi, .bvl): a few
# echomail messages with kludges, one of them killed.
set -euo pipefail
build="$1"
out="$2"
"$build/tests/tools/bv_make_sample" "$out/sample"
ls -l "$out"/sample.*
