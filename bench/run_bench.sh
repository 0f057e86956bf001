#!/usr/bin/env bash
# Runs every program on generated areas next to the cost of simply moving
# the same bytes, in the same run, and prints median times, their ratio and
# the program's peak memory.
#
#   bench/run_bench.sh <build dir> [<output dir>]
#
# Environment:
#   BENCH_SIZES   message counts to measure (default "10000 100000")
#   BENCH_LARGE=1 adds 1000000
#   BENCH_RUNS    timed runs of each command (default 5; the median counts)
#   BENCH_MICRO=0 skips the library micro-benchmarks
#
# Areas are generated once per size into <output dir>/<size>/ and reused.
# A *.MSG directory holds at most 65535 messages (its numbers are 16-bit),
# so the *.MSG conversion runs on min(size, 65535) messages.
set -euo pipefail

build=$(cd "${1:?usage: run_bench.sh <build dir> [<output dir>]}" && pwd)
out=${2:-bench-out}
mkdir -p "$out"
out=$(cd "$out" && pwd)
sizes=${BENCH_SIZES:-"10000 100000"}
[ "${BENCH_LARGE:-0}" = 1 ] && sizes="$sizes 1000000"
runs=${BENCH_RUNS:-5}
# Areas of up to this many messages get a copy with shuffled dates too.
shuffled_largest=100000
# Changes whenever bvgen makes different areas, so that older ones are made again.
generator=3

bvgen=$build/bench/bvgen
bvfix=$build/bvfix/bvfix
bvreidx=$build/bvreidx/bvreidx
bvinfo=$build/bvinfo/bvinfo
bvconv=$build/bvconv/bvconv
for tool in "$bvgen" "$bvfix" "$bvreidx" "$bvinfo" "$bvconv"; do
  [ -x "$tool" ] || { echo "missing $tool: build it first"; exit 1; }
done
timer=""
[ -x /usr/bin/time ] && timer=/usr/bin/time

now_ns() { date +%s%N; }

# median of the numbers on standard input
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# measure <prepare command> <command...>: runs the preparation (untimed:
# fresh copies, the page cache warmed by reading the inputs) and then the
# command, $runs times.  Prints "<median seconds> <largest peak KiB>".
# One untimed run comes first: on a virtual machine, memory that the guest
# has not touched for a while costs the first writer dearly (the host backs
# it again), and that should not fall on whichever command happens to come
# first.
measure() {
  local prepare=$1; shift
  local times=() peak=0 i start end kib
  eval "$prepare"
  "$@" > /dev/null || { echo "failed: $*" >&2; exit 1; }
  for ((i = 0; i < runs; i++)); do
    eval "$prepare"
    start=$(now_ns)
    if [ -n "$timer" ]; then
      "$timer" -f %M -o "$out/.peak" "$@" > /dev/null || { echo "failed: $*" >&2; exit 1; }
    else
      "$@" > /dev/null || { echo "failed: $*" >&2; exit 1; }
    fi
    end=$(now_ns)
    times+=("$(( end - start ))")
    if [ -n "$timer" ]; then
      kib=$(tail -n 1 "$out/.peak")
      (( kib > peak )) && peak=$kib
    fi
  done
  printf '%s\n' "${times[@]}" | median | awk -v p="$peak" '{ printf "%.4f %d\n", $1 / 1e9, p }'
}

generate() {
  local n=$1 dir=$out/$1
  local stored=$(( n < 65535 ? n : 65535 ))
  mkdir -p "$dir"
  # Areas made by an older generator are made again.
  if [ ! -f "$dir/ready" ] || [ "$(cat "$dir/ready")" != "$n $stored $generator" ]; then
    echo "Generating $n messages in $dir ..."
    rm -rf "$dir/native" "$dir/damaged" "$dir/shuffled" "$dir/msgs" "$dir/msgnative" "$dir/work"
    mkdir -p "$dir/native" "$dir/damaged" "$dir/work"
    "$bvgen" native "$dir/native/area" "$n"
    cp "$dir/native/area".* "$dir/damaged/"
    "$bvgen" damage "$dir/damaged/area"
    # The worst case for BVFIX's sort by date, up to shuffled_largest messages.
    if (( n <= shuffled_largest )); then
      mkdir -p "$dir/shuffled"
      "$bvgen" shuffled "$dir/shuffled/area" "$n"
      "$bvgen" damage "$dir/shuffled/area"
    fi
    "$bvgen" msgdir "$dir/msgs" "$stored"
    echo "$n $stored $generator" > "$dir/ready"
  fi
}

warm() { cat "$@" > /dev/null; }

results=$out/results.txt
: > "$results"
header() {
  printf '%-22s %8s %10s %10s %7s %10s %10s %9s\n' \
    "case" "messages" "program s" "baseline s" "ratio" "peak KiB" "limit KiB" "us/msg"
}
row() {  # row <case> <messages> <program result> <baseline result>
  local name=$1 n=$2 prog=($3) base=($4)
  local limit=$(( 65536 + (32 * n) / 1024 ))
  awk -v c="$name" -v n="$n" -v pt="${prog[0]}" -v bt="${base[0]}" -v pk="${prog[1]}" -v l="$limit" \
    'BEGIN { printf "%-22s %8d %10.4f %10.4f %7.2f %10d %10d %9.2f\n", c, n, pt, bt, (bt > 0 ? pt / bt : 0), pk, l, pt * 1e6 / n }' |
    tee -a "$results"
}

header
for n in $sizes; do
  generate "$n"
  dir=$out/$n
  read -r _ stored _ < "$dir/ready"
  work=$dir/work
  data=$dir/native/area.bvd

  # BVFIX on a fresh copy of the damaged area; the baseline copies its data file.
  fresh_damaged="rm -rf '$work' && mkdir -p '$work' && cp '$dir/damaged/area'.* '$work/' && warm '$work/area.bvd'"
  prog=$(measure "$fresh_damaged" sh -c "cd '$work' && exec '$bvfix' area")
  base=$(measure "$fresh_damaged" cp "$work/area.bvd" "$work/copy.bvd")
  row bvfix "$n" "$prog" "$base"

  # The same on an area whose dates are in no order: the final pass then
  # rewrites the header of nearly every frame.
  if [ -d "$dir/shuffled" ]; then
    fresh_shuffled="rm -rf '$work' && mkdir -p '$work' && cp '$dir/shuffled/area'.* '$work/' && warm '$work/area.bvd'"
    prog=$(measure "$fresh_shuffled" sh -c "cd '$work' && exec '$bvfix' area")
    base=$(measure "$fresh_shuffled" cp "$work/area.bvd" "$work/copy.bvd")
    row "bvfix, dates shuffled" "$n" "$prog" "$base"
  fi

  # BVREIDX on a copy of the sound area; the baseline reads the data file once.
  fresh_native="rm -rf '$work' && mkdir -p '$work' && cp '$dir/native/area'.* '$work/' && warm '$work/area.bvd' '$work/area.bvi'"
  prog=$(measure "$fresh_native" sh -c "cd '$work' && exec '$bvreidx' area")
  base=$(measure "$fresh_native" cat "$work/area.bvd")
  row bvreidx "$n" "$prog" "$base"

  # BVINFO -b reads the sound area in place.
  prog=$(measure "warm '$data' '$dir/native/area.bvi'" "$bvinfo" "$dir/native/area" -b)
  base=$(measure "warm '$data' '$dir/native/area.bvi'" cat "$data")
  row "bvinfo -b" "$n" "$prog" "$base"

  # BVCONV *.MSG -> native; the baseline reads every message file once.
  fresh_conv="rm -rf '$work' && mkdir -p '$work' && find '$dir/msgs' -name '*.msg' -exec cat {} + > /dev/null"
  prog=$(measure "$fresh_conv" "$bvconv" "$dir/msgs" '*.msg' "$work/conv" brevel 1)
  base=$(measure "$fresh_conv" sh -c "cd '$dir/msgs' && exec cat *.msg")
  row "bvconv msg->native" "$stored" "$prog" "$base"

  # BVCONV native -> *.MSG, from the native area that the *.MSG directory
  # made (a *.MSG area holds at most 65535 messages); the baseline copies
  # the *.MSG directory, one file per message.
  if [ ! -f "$dir/msgnative/area.bvd" ]; then
    mkdir -p "$dir/msgnative"
    "$bvconv" "$dir/msgs" '*.msg' "$dir/msgnative/area" brevel 1 > /dev/null
  fi
  prog=$(measure "rm -rf '$work' && mkdir -p '$work/msgs-out' && warm '$dir/msgnative/area.bvd'" \
    "$bvconv" "$dir/msgnative/area" brevel "$work/msgs-out" '*.msg' 1)
  base=$(measure "rm -rf '$work' && mkdir -p '$work' && find '$dir/msgs' -name '*.msg' -exec cat {} + > /dev/null" \
    cp -r "$dir/msgs" "$work/copy-msgs")
  row "bvconv native->msg" "$stored" "$prog" "$base"

  # BVCONV native -> native; the baseline copies the data file.
  fresh_copy="rm -rf '$work' && mkdir -p '$work' && warm '$data' '$dir/native/area.bvi'"
  prog=$(measure "$fresh_copy" "$bvconv" "$dir/native/area" brevel "$work/conv" brevel 1)
  base=$(measure "$fresh_copy" cp "$data" "$work/copy.bvd")
  row "bvconv native->native" "$n" "$prog" "$base"
  rm -rf "$work"
done

# Growth: per-message time of each case at the largest size against the
# smallest (linear growth keeps this near 1).
echo
echo "Growth of the per-message time, largest size against smallest:"
awk '{ name = $1; for (i = 2; i <= NF - 7; i++) name = name " " $i
       us = $NF; if (!(name in first)) first[name] = us; last[name] = us; }
     END { for (n in first) printf "  %-22s %6.2fx\n", n, (first[n] > 0 ? last[n] / first[n] : 0) }' "$results"

if [ "${BENCH_MICRO:-1}" = 1 ] && [ -x "$build/bench/library_bench" ]; then
  echo
  echo "Library micro-benchmarks:"
  (cd "$out" && "$build/bench/library_bench" --benchmark_min_time=0.2)
fi
