#!/usr/bin/env bash
# The engine's threads in the three situations a run meets, for the three-population runs of
# 1001 points and 1000 steps of bench_engine (BM_ThreePopulations: one weighting matrix, 8 MB a
# step; BM_ThreePopulationsDistinct: three, 24 MB a step). Every figure stands beside the
# one-thread run (/1) of the same build, with the machine's load when it was taken:
#
#   alone     all CPUs free: the run on every thread it may use (/0) beside /1, and the bytes of
#             weighting matrix read per second beside what the machine can read
#             (BM_ReadBandwidth, from the first build that has it)
#   one CPU   the same confined to CPU 0 (taskset -c 0), as a batch scheduler would confine it
#   at once   as many runs at once as there are CPUs (nproc), every run /0, beside as many /1
#             runs at once: the median run and the time of the whole batch
#   half busy the run /0 confined to the first half of the CPUs (taskset -c 0-3 of 8), once with
#             the other half idle and once with one busy loop pinned to each CPU of it (see
#             start_busy), as a batch scheduler gives each job its own CPUs: the busy CPUs are
#             not the run's, so its time should stay within 1.25 x of the time with them idle
#
# Usage: bench/threads.sh BUILD_DIR [BUILD_DIR ...]
#   BUILD_DIR is a build folder with bin/bench_engine (any build, old or new: only the
#   benchmarks above are used). REPEAT (default 3) sets how often each figure is taken; the
#   median is shown. The two runs compared are taken by turns, so that a change in the
#   machine's load falls on both. CASES (default "alone one-cpu at-once half-busy") picks the
#   situations. The CPUs are taken to be numbered 0 to nproc - 1.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 BUILD_DIR [BUILD_DIR ...]" >&2
  exit 2
fi
repeat=${REPEAT:-3}
cases=" ${CASES:-alone one-cpu at-once half-busy} "
cpus=$(nproc)
work=$(mktemp -d)
spinners=()
# Busy loops pinned one to each CPU of first ... last, and their end. They run at the idle
# priority: to the machine's figures (and to a run) they are as busy as any program, but the
# other programs of a shared machine still find those CPUs as they were, rather than crowding
# onto the run's CPUs; on a quiet machine that makes no difference.
start_busy() {  # first last
  for c in $(seq "$1" "$2"); do
    taskset -c "$c" chrt --idle 0 sh -c 'while :; do :; done' &
    spinners+=($!)
  done
}
stop_busy() {
  if [ ${#spinners[@]} -gt 0 ]; then
    kill "${spinners[@]}" 2>/dev/null || true
    wait "${spinners[@]}" 2>/dev/null || true
  fi
  spinners=()
}
trap 'stop_busy; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

load() { cut -d' ' -f1-3 /proc/loadavg; }

median() { sort -g | awk '{v[NR] = $1} END {if (NR) print v[int((NR + 1) / 2)]}'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }  # a b: a / b

# The wall time in ms of one benchmark (its "Time" column) from bench_engine's console output.
run_ms() {  # bin filter [prefix command...]
  local bin=$1 filter=$2
  shift 2
  "$@" "$bin" --benchmark_filter="$filter" 2>/dev/null |
    awk '/^BM_/ {print $2; exit}'
}

# GB of weighting matrix read per second: `matrices` matrices of 1001 x 1001 over 1000 steps.
bandwidth() {  # matrices ms
  awk -v m="$1" -v ms="$2" 'BEGIN {printf "%.1f", m * 1001 * 1001 * 8 * 1000 / (ms / 1000) / 1e9}'
}

# The median times of /1 and of /0, taken by turns: "ONE ALL".
by_turns() {  # bin bench [prefix command...]
  local bin=$1 bench=$2
  shift 2
  for _ in $(seq "$repeat"); do
    echo "$(run_ms "$bin" "^BM_$bench/1/" "$@") $(run_ms "$bin" "^BM_$bench/0/" "$@")"
  done >"$work/turns"
  echo "$(cut -d' ' -f1 "$work/turns" | median) $(cut -d' ' -f2 "$work/turns" | median)"
}

# N runs at once: the median run and the batch's wall time, in ms.
at_once() {  # bin filter
  local bin=$1 filter=$2 start end
  start=$(date +%s%N)
  for k in $(seq "$cpus"); do
    "$bin" --benchmark_filter="$filter" >"$work/run.$k" 2>/dev/null &
  done
  wait
  end=$(date +%s%N)
  local runs
  runs=$(cat "$work"/run.* | awk '/^BM_/ {print $2}' | median)
  rm -f "$work"/run.*
  echo "$runs $(( (end - start) / 1000000 ))"
}

# The run /0 confined to the CPUs 0 ... half - 1, by turns with the others idle and busy: the
# times "IDLE BUSY" in ms, the medians and the best, and the machine's load at the busy runs.
half_busy() {  # bin bench half
  local bin=$1 bench=$2 half=$3
  for _ in $(seq "$repeat"); do
    local idle busy
    idle=$(run_ms "$bin" "^BM_$bench/0/" taskset -c "0-$((half - 1))")
    start_busy "$half" "$((cpus - 1))"
    sleep 0.2  # the loops running before the run starts
    busy=$(run_ms "$bin" "^BM_$bench/0/" taskset -c "0-$((half - 1))")
    echo "$idle $busy $(load | cut -d' ' -f1)"
    stop_busy
  done >"$work/half"
  echo "$(cut -d' ' -f1 "$work/half" | median) $(cut -d' ' -f2 "$work/half" | median)" \
    "$(cut -d' ' -f1 "$work/half" | sort -g | head -1)" \
    "$(cut -d' ' -f2 "$work/half" | sort -g | head -1)" \
    "$(cut -d' ' -f3 "$work/half" | tr '\n' ' ')"
}

read_bandwidth=""
for dir in "$@"; do
  bin=$dir/bin/bench_engine
  if [[ $cases == *" alone "* ]] && [ -z "$read_bandwidth" ] &&
    "$bin" --benchmark_list_tests 2>/dev/null | grep -q '^BM_ReadBandwidth/24/0'; then
    echo "machine: $cpus CPUs usable; load $(load)"
    for mb in 8 24; do
      gbs=$("$bin" --benchmark_filter="^BM_ReadBandwidth/$mb/0/" 2>/dev/null |
        sed -n 's/.*read=\([0-9.]*\)G\/s.*/\1/p')
      echo "  all CPUs read $mb MB again and again: $gbs GB/s (load $(load))"
      read_bandwidth="$read_bandwidth $mb:$gbs"
    done
  fi
done

for dir in "$@"; do
  bin=$dir/bin/bench_engine
  if [ ! -x "$bin" ]; then
    echo "$bin: not built" >&2
    exit 1
  fi
  revision=$(git -C "$dir" rev-parse --short HEAD 2>/dev/null || echo "?")
  echo
  echo "== $dir (revision $revision; median of $repeat) =="
  for bench in ThreePopulations ThreePopulationsDistinct; do
    if [ "$bench" = ThreePopulations ]; then matrices=1; mb=8; else matrices=3; mb=24; fi
    echo "BM_$bench ($mb MB of weighting matrix a step)"

    if [[ $cases == *" alone "* ]]; then
      l=$(load)
      read -r one all < <(by_turns "$bin" "$bench")
      ceiling=$(echo "$read_bandwidth" | tr ' ' '\n' | sed -n "s/^$mb://p")
      share=""
      if [ -n "$ceiling" ]; then
        share=$(awk -v b="$(bandwidth $matrices "$all")" -v c="$ceiling" \
          'BEGIN {printf ", %.0f %% of the %s GB/s the machine reads", 100 * b / c, c}')
      fi
      echo "  alone:   1 thread $one ms ($(bandwidth $matrices "$one") GB/s);" \
        "all $all ms ($(bandwidth $matrices "$all") GB/s$share)  [load $l]"
    fi

    if [[ $cases == *" one-cpu "* ]]; then
      l=$(load)
      read -r one all < <(by_turns "$bin" "$bench" taskset -c 0)
      echo "  one CPU: 1 thread $one ms; all $all ms" \
        "($(awk -v a="$all" -v o="$one" 'BEGIN {printf "%+.0f %%", 100 * (a / o - 1)}')" \
        "against 1 thread)  [load $l]"
    fi

    if [[ $cases == *" at-once "* ]]; then
      l=$(load)
      read -r one_run one_batch < <(at_once "$bin" "^BM_$bench/1/")
      read -r all_run all_batch < <(at_once "$bin" "^BM_$bench/0/")
      echo "  $cpus at once: 1 thread each: run $one_run ms, batch $one_batch ms;" \
        "all: run $all_run ms, batch $all_batch ms" \
        "($(awk -v a="$all_batch" -v o="$one_batch" 'BEGIN {printf "%+.0f %%", 100 * (a / o - 1)}')" \
        "against 1 thread)  [load $l]"
    fi

    if [[ $cases == *" half-busy "* ]] && [ "$cpus" -ge 2 ]; then
      half=$((cpus / 2))
      l=$(load)
      # In this shell, not a subshell: its busy loops end with the script however it ends.
      half_busy "$bin" "$bench" "$half" >"$work/half.out"
      read -r idle busy best_idle best_busy busy_loads <"$work/half.out"
      echo "  CPUs 0-$((half - 1)) (taskset), CPUs $half-$((cpus - 1)) idle: all $idle ms;" \
        "CPUs $half-$((cpus - 1)) busy (a loop pinned to each): all $busy ms" \
        "($(ratio "$busy" "$idle") x the idle run; the best runs $best_busy against" \
        "$best_idle ms, $(ratio "$best_busy" "$best_idle") x; the goal is at most 1.25 x)" \
        "[load $l; at the busy runs $busy_loads]"
    fi
  done
done
