#!/usr/bin/env bash
# Runs every program on generated areas next to the cost of simply moving
# the same bytes, in the same run and in turns with it, and prints median
# times, their ratio and the program's peak memory.
#
#   bench/run_bench.sh <build dir> [<output dir>]
#
# Environment:
#   BENCH_SIZES   message counts to measure (default "10000 100000")
#   BENCH_LARGE=1 adds 1000000
#   BENCH_RUNS    timed runs of each command (default 5; the median counts)
#   BENCH_MICRO=0 skips the library micro-benchmarks
#   BENCH_STORES=0 skips the library against SQLite and plain files
#   BENCH_PROGRAMS=0 skips the programs (the stores and micro-benchmarks only)
#   BENCH_WARM=0  skips the warming of free memory before each timed run
#
# Areas are generated once per size into <output dir>/<size>/ and reused.
# A *.MSG directory holds at most 65535 messages (its numbers are 16-bit),
# so the *.MSG conversions run on min(size, 60000) messages; an area of
# texts of 3 KiB on average on min(size, 500000) (its data file must stay
# under 2 GiB).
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
generator=4
# Messages in the *.MSG directory of a size: at most this many.
msg_largest=60000
# The same for the area of longer texts (about 3 KiB on average), which
# has its own marker so that the areas above stay as they are.
texts3k_generator=1
# Messages in the area of 3 KiB texts: at most this many.  Frame offsets
# are 32-bit and signed, so a data file ends before 2 GiB: a million
# messages of 3 KiB do not fit in one area, 500 000 (1.75 GB) do.
texts3k_largest=500000

bvgen=$build/bench/bvgen
bvfix=$build/bvfix/bvfix
bvreidx=$build/bvreidx/bvreidx
bvinfo=$build/bvinfo/bvinfo
bvconv=$build/bvconv/bvconv
store_bench=$build/bench/store_bench
for tool in "$bvgen" "$bvfix" "$bvreidx" "$bvinfo" "$bvconv" "$store_bench"; do
  [ -x "$tool" ] || { echo "missing $tool: build it first"; exit 1; }
done
timer=""
[ -x /usr/bin/time ] && timer=/usr/bin/time

now_ns() { date +%s%N; }

# median of the numbers on standard input
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# timed <command>: runs one shell command with its output thrown away and
# sets run_ns to its wall time and run_kib to its peak memory (0 without
# /usr/bin/time).  Commands start with exec, so that the peak is the
# program's and not the shell's.
timed() {
  local start end
  start=$(now_ns)
  if [ -n "$timer" ]; then
    "$timer" -f %M -o "$out/.peak" sh -c "$1" > /dev/null || { echo "failed: $1" >&2; exit 1; }
  else
    sh -c "$1" > /dev/null || { echo "failed: $1" >&2; exit 1; }
  fi
  end=$(now_ns)
  run_ns=$(( end - start ))
  run_kib=0
  [ -n "$timer" ] && run_kib=$(tail -n 1 "$out/.peak")
  return 0
}

# Before each timed run, the memory that the command will take is taken,
# written and given back (bvgen warm): this machine hands free memory back
# to its host a few seconds after it is freed, and the next program to
# take it then waits for the host to back it again, up to several times
# its own work (1.5 GB took 0.23 s in one moment and 3.7 s in another).
# Without it, whether a run of the 1.5 GB rows met such memory decided
# its median more than the program did.  warm_mib is set for each case:
# about what its largest file holds; 0 warms nothing.
warm_mib=0
warm_memory() {
  if [ "${BENCH_WARM:-1}" = 1 ] && (( warm_mib > 0 )); then "$bvgen" warm "$warm_mib"; fi
}
# warm_for <file>...: warm_mib for commands that take about as much new
# memory as the largest of the files holds (its copy, a repair of it).
warm_for() {
  local largest
  largest=$(stat -c %s "$@" | sort -n | tail -n 1)
  warm_mib=$(( largest * 5 / 4 / 1048576 + 16 ))
}

# compare <prepare> <program> <baseline>: runs the program and its
# baseline (one shell command each) in turns, $runs times each, every run
# after the preparation (untimed: fresh copies, the page cache warmed by
# reading the inputs).  Taking turns lets both meet the machine in the
# same state: on these shared machines its speed changes from one second
# to the next.  Prints "<program median s> <program peak KiB> <baseline
# median s> <baseline peak KiB> <program fastest s> <baseline fastest s>".
# The fastest runs say what each command costs when the machine gets in
# nobody's way; the medians say what a sysop waits.  One untimed run of each comes first: on
# a virtual machine, memory that the guest has not touched for a while
# costs the first writer dearly (the host backs it again), and that should
# not fall on whichever command happens to come first.
compare() {
  local prepare=$1 program=$2 baseline=$3
  local program_times=() baseline_times=() program_peak=0 baseline_peak=0 i
  eval "$prepare"; warm_memory; timed "$program"
  eval "$prepare"; warm_memory; timed "$baseline"
  for ((i = 0; i < runs; i++)); do
    eval "$prepare"; warm_memory; timed "$program"
    program_times+=("$run_ns")
    (( run_kib > program_peak )) && program_peak=$run_kib
    eval "$prepare"; warm_memory; timed "$baseline"
    baseline_times+=("$run_ns")
    (( run_kib > baseline_peak )) && baseline_peak=$run_kib
  done
  local program_median baseline_median program_fastest baseline_fastest
  program_median=$(printf '%s\n' "${program_times[@]}" | median)
  baseline_median=$(printf '%s\n' "${baseline_times[@]}" | median)
  program_fastest=$(printf '%s\n' "${program_times[@]}" | sort -n | head -n 1)
  baseline_fastest=$(printf '%s\n' "${baseline_times[@]}" | sort -n | head -n 1)
  awk -v pt="$program_median" -v pp="$program_peak" -v bt="$baseline_median" -v bp="$baseline_peak" \
    -v pf="$program_fastest" -v bf="$baseline_fastest" \
    'BEGIN { printf "%.4f %d %.4f %d %.4f %.4f\n", pt / 1e9, pp, bt / 1e9, bp, pf / 1e9, bf / 1e9 }'
}

# compare_turns <prepare> <command>...: like compare, for any number of
# commands, all in turns; prints "<median s> <peak KiB>" of each.
compare_turns() {
  local prepare=$1
  shift
  local count=$# i c
  local -a times peaks
  for ((c = 0; c < count; c++)); do
    eval "$prepare"; warm_memory; timed "${@:c+1:1}"
    times[c]=""
    peaks[c]=0
  done
  for ((i = 0; i < runs; i++)); do
    for ((c = 0; c < count; c++)); do
      eval "$prepare"; warm_memory; timed "${@:c+1:1}"
      times[c]="${times[c]} $run_ns"
      (( run_kib > peaks[c] )) && peaks[c]=$run_kib
    done
  done
  local line=""
  for ((c = 0; c < count; c++)); do
    local m
    m=$(printf '%s\n' ${times[c]} | median)
    line="$line $(awk -v t="$m" 'BEGIN { printf "%.4f", t / 1e9 }') ${peaks[c]}"
  done
  echo "${line# }"
}

generate() {
  local n=$1 dir=$out/$1
  local stored=$(( n < msg_largest ? n : msg_largest ))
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

# An area of the same kind with texts of about 3 KiB on average (the
# same shape, stretched), and its damaged copy, in <size>/texts3k/.
generate_texts3k() {
  local dir=$out/$1/texts3k
  local n=$(( $1 < texts3k_largest ? $1 : texts3k_largest ))
  if [ ! -f "$dir/ready" ] || [ "$(cat "$dir/ready")" != "$n 3 $texts3k_generator" ]; then
    echo "Generating $n messages of 3 KiB texts in $dir ..."
    rm -rf "$dir"
    mkdir -p "$dir/native" "$dir/damaged"
    "$bvgen" native "$dir/native/area" "$n" 1011 3
    cp "$dir/native/area".* "$dir/damaged/"
    "$bvgen" damage "$dir/damaged/area"
    echo "$n 3 $texts3k_generator" > "$dir/ready"
  fi
}

warm() { cat "$@" > /dev/null; }

results=$out/results.txt
: > "$results"
header() {
  printf '%-22s %8s %10s %10s %7s %7s %10s %10s %9s %9s %9s\n' \
    "case" "messages" "program s" "baseline s" "ratio" "fastest" "peak KiB" "limit KiB" "us/msg" "fast/msg" "base/msg"
}
# "fastest" is the ratio of the two commands' fastest runs; "fast/msg" the
# program's fastest run per message, "base/msg" the baseline's median one.
row() {  # row <case> <messages> <program s> <program KiB> <baseline s> <baseline KiB> <program fastest s> <baseline fastest s>
  local name=$1 n=$2 program_s=$3 program_kib=$4 baseline_s=$5 program_fastest=$7 baseline_fastest=$8
  local limit=$(( 65536 + (32 * n) / 1024 ))
  awk -v c="$name" -v n="$n" -v pt="$program_s" -v bt="$baseline_s" -v pk="$program_kib" -v l="$limit" \
    -v pf="$program_fastest" -v bf="$baseline_fastest" \
    'BEGIN { printf "%-22s %8d %10.4f %10.4f %7.2f %7.2f %10d %10d %9.2f %9.2f %9.2f\n", c, n, pt, bt,
               (bt > 0 ? pt / bt : 0), (bf > 0 ? pf / bf : 0), pk, l, pt * 1e6 / n, pf * 1e6 / n, bt * 1e6 / n }' |
    tee -a "$results"
}

if [ "${BENCH_PROGRAMS:-1}" = 1 ]; then
header
for n in $sizes; do
  generate "$n"
  generate_texts3k "$n"
  # What the generator (or anything before) left for the kernel to write
  # goes to disk now: its write-back would otherwise fall on the first
  # measurements.
  sync
  dir=$out/$n
  read -r _ stored _ < "$dir/ready"
  work=$dir/work
  data=$dir/native/area.bvd

  # BVFIX on a fresh copy of the damaged area; the baseline copies its data file.
  warm_for "$dir/damaged/area.bvd"
  fresh_damaged="rm -rf '$work' && mkdir -p '$work' && cp '$dir/damaged/area'.* '$work/' && warm '$work/area.bvd'"
  result=$(compare "$fresh_damaged" "cd '$work' && exec '$bvfix' area" "exec cp '$work/area.bvd' '$work/copy.bvd'")
  row bvfix "$n" $result

  # The same against a copy that then takes the data file's place, as the
  # repaired file does: a rename over a file makes ext4 write the new one
  # out first, which a plain cp leaves to the system after it ends.
  result=$(compare "$fresh_damaged" "cd '$work' && exec '$bvfix' area" \
    "cd '$work' && cp area.bvd copy.bvd && exec mv copy.bvd area.bvd")
  row "bvfix vs cp+rename" "$n" $result

  # The same on an area whose dates are in no order: the final pass then
  # rewrites the header of nearly every frame.
  if [ -d "$dir/shuffled" ]; then
    fresh_shuffled="rm -rf '$work' && mkdir -p '$work' && cp '$dir/shuffled/area'.* '$work/' && warm '$work/area.bvd'"
    result=$(compare "$fresh_shuffled" "cd '$work' && exec '$bvfix' area" \
      "exec cp '$work/area.bvd' '$work/copy.bvd'")
    row "bvfix, dates shuffled" "$n" $result
  fi

  # BVREIDX on a copy of the sound area; the baseline reads the data file once.
  # Neither takes much new memory: a reading leaves nothing to warm.
  warm_mib=0
  fresh_native="rm -rf '$work' && mkdir -p '$work' && cp '$dir/native/area'.* '$work/' && warm '$work/area.bvd' '$work/area.bvi'"
  result=$(compare "$fresh_native" "cd '$work' && exec '$bvreidx' area" "exec cat '$work/area.bvd'")
  row bvreidx "$n" $result

  # BVINFO -b reads the sound area in place.
  result=$(compare "warm '$data' '$dir/native/area.bvi'" "exec '$bvinfo' '$dir/native/area' -b" \
    "exec cat '$data'")
  row "bvinfo -b" "$n" $result

  # BVCONV *.MSG -> native; the baseline reads every message file once.
  warm_for "$dir/native/area.bvd"
  fresh_conv="rm -rf '$work' && mkdir -p '$work' && find '$dir/msgs' -name '*.msg' -exec cat {} + > /dev/null"
  result=$(compare "$fresh_conv" "exec '$bvconv' '$dir/msgs' '*.msg' '$work/conv' brevel 1" \
    "cd '$dir/msgs' && exec cat *.msg")
  row "bvconv msg->native" "$stored" $result

  # BVCONV native -> *.MSG, from the native area that the *.MSG directory
  # made (a *.MSG area holds at most 65535 messages); the baseline copies
  # the *.MSG directory, one file per message.  Both start from an empty
  # work directory with their input in the page cache.
  if [ ! -f "$dir/msgnative/area.bvd" ]; then
    mkdir -p "$dir/msgnative"
    "$bvconv" "$dir/msgs" '*.msg' "$dir/msgnative/area" brevel 1 > /dev/null
  fi
  fresh_msg_out="rm -rf '$work' && mkdir -p '$work/msgs-out' && warm '$dir/msgnative/area.bvd' && find '$dir/msgs' -name '*.msg' -exec cat {} + > /dev/null"
  result=$(compare "$fresh_msg_out" \
    "exec '$bvconv' '$dir/msgnative/area' brevel '$work/msgs-out' '*.msg' 1" "exec cp -r '$dir/msgs' '$work/copy-msgs'")
  row "bvconv native->msg" "$stored" $result

  # BVCONV native -> native; the baseline copies the data file.
  fresh_copy="rm -rf '$work' && mkdir -p '$work' && warm '$data' '$dir/native/area.bvi'"
  result=$(compare "$fresh_copy" "exec '$bvconv' '$dir/native/area' brevel '$work/conv' brevel 1" \
    "exec cp '$data' '$work/copy.bvd'")
  row "bvconv native->native" "$n" $result

  # BVFIX, BVREIDX and BVINFO -b as above, on the area of 3 KiB texts.
  long=$dir/texts3k
  read -r n3k _ < "$long/ready"
  warm_for "$long/damaged/area.bvd"
  fresh_damaged="rm -rf '$work' && mkdir -p '$work' && cp '$long/damaged/area'.* '$work/' && warm '$work/area.bvd'"
  result=$(compare "$fresh_damaged" "cd '$work' && exec '$bvfix' area" "exec cp '$work/area.bvd' '$work/copy.bvd'")
  row "bvfix, 3 KiB texts" "$n3k" $result
  warm_mib=0
  fresh_native="rm -rf '$work' && mkdir -p '$work' && cp '$long/native/area'.* '$work/' && warm '$work/area.bvd' '$work/area.bvi'"
  result=$(compare "$fresh_native" "cd '$work' && exec '$bvreidx' area" "exec cat '$work/area.bvd'")
  row "bvreidx, 3 KiB texts" "$n3k" $result
  result=$(compare "warm '$long/native/area.bvd' '$long/native/area.bvi'" "exec '$bvinfo' '$long/native/area' -b" \
    "exec cat '$long/native/area.bvd'")
  row "bvinfo -b, 3 KiB texts" "$n3k" $result
  rm -rf "$work"
done
fi

# The library against SQLite and plain write(2)/read(2) of the same
# generated messages: a tosser's batch, a reader's pass, single posts.
if [ "${BENCH_STORES:-1}" = 1 ]; then
  read -r -a stores <<< "$("$store_bench" --stores)"
  store_results=$out/stores.txt
  : > "$store_results"
  echo
  echo "The library against other stores (median s, peak KiB; ratio = library / other):"
  printf '%-8s %8s' "work" "messages" | tee -a "$store_results"
  for s in "${stores[@]}"; do printf ' %10s %9s' "$s s" "KiB" | tee -a "$store_results"; done
  for s in "${stores[@]:1}"; do printf ' %9s' "/$s" | tee -a "$store_results"; done
  echo | tee -a "$store_results"
  store_row() {  # store_row <work> <messages> <s> <KiB> ... (library first)
    local work=$1 n=$2
    shift 2
    local values=("$@") i
    printf '%-8s %8d' "$work" "$n"
    for ((i = 0; i < ${#stores[@]}; i++)); do
      if [ -n "${values[2 * i]:-}" ]; then
        printf ' %10.4f %9d' "${values[2 * i]}" "${values[2 * i + 1]}"
      else
        printf ' %10s %9s' "-" "-"
      fi
    done
    for ((i = 1; i < ${#stores[@]}; i++)); do
      if [ -n "${values[2 * i]:-}" ]; then
        awk -v a="${values[0]}" -v b="${values[2 * i]}" 'BEGIN { printf " %9.2f", (b > 0 ? a / b : 0) }'
      else
        printf ' %9s' "-"
      fi
    done
    echo
  }
  for n in $sizes; do
    stores_dir=$out/$n/stores
    work=$out/$n/store-work
    # The stores that reads and posts start from, written once.
    if [ ! -f "$stores_dir/ready" ] || [ "$(cat "$stores_dir/ready")" != "$n ${stores[*]}" ]; then
      rm -rf "$stores_dir"
      for s in "${stores[@]}"; do
        mkdir -p "$stores_dir/$s"
        "$store_bench" "$s" write "$stores_dir/$s" "$n" > /dev/null
      done
      echo "$n ${stores[*]}" > "$stores_dir/ready"
      sync
    fi
    commands=()
    for s in "${stores[@]}"; do commands+=("exec '$store_bench' $s write '$work/$s' $n"); done
    fresh_stores="rm -rf '$work' && mkdir -p$(printf " '$work/%s'" "${stores[@]}")"
    warm_for $(find "$stores_dir" -type f)
    store_row write "$n" $(compare_turns "$fresh_stores" "${commands[@]}") | tee -a "$store_results"

    commands=()
    for s in "${stores[@]}"; do commands+=("exec '$store_bench' $s read '$stores_dir/$s' $n"); done
    warm_mib=0
    store_row read "$n" $(compare_turns "find '$stores_dir' -type f -exec cat {} + > /dev/null" \
      "${commands[@]}") | tee -a "$store_results"

    # Posts go into a fresh copy of each written store (plain files have no posts).
    commands=()
    for s in "${stores[@]}"; do
      [ "$s" = plain ] || commands+=("exec '$store_bench' $s post '$work/$s' $n")
    done
    # The copy goes to disk before the posts: its write-back would otherwise
    # fall on them (a write to a page being written back waits for it).
    fresh_copies="rm -rf '$work' && cp -r '$stores_dir' '$work' && sync && find '$work' -type f -exec cat {} + > /dev/null"
    store_row "post" 2000 $(compare_turns "$fresh_copies" "${commands[@]}") | tee -a "$store_results"
    rm -rf "$work"
  done
fi

# Growth: per-message time of each case at the largest size against the
# smallest (linear growth keeps this near 1): of the program's medians, of
# its fastest runs, and of the baseline's medians (the machine's own).
echo
echo "Growth of the per-message time, largest size against smallest:"
printf '  %-22s %7s %7s %7s\n' "case" "median" "fastest" "baseline"
awk 'function growth(from, to) { return from > 0 ? to / from : 0 }
     { name = $1; for (i = 2; i <= NF - 10; i++) name = name " " $i
       if (!(name in first)) { order[++cases] = name; first[name] = $(NF - 2); first_fast[name] = $(NF - 1); first_base[name] = $NF }
       last[name] = $(NF - 2); last_fast[name] = $(NF - 1); last_base[name] = $NF }
     END { for (c = 1; c <= cases; c++) { n = order[c]
             printf "  %-22s %6.2fx %6.2fx %6.2fx\n", n, growth(first[n], last[n]),
                    growth(first_fast[n], last_fast[n]), growth(first_base[n], last_base[n]) } }' "$results"

if [ "${BENCH_MICRO:-1}" = 1 ] && [ -x "$build/bench/library_bench" ]; then
  echo
  echo "Library micro-benchmarks:"
  (cd "$out" && "$build/bench/library_bench" --benchmark_min_time=0.2)
fi
