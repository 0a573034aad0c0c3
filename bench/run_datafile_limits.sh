#!/usr/bin/env bash
# The run harness of each build under a rising address-space limit: for every limit from FROM to
# TO MiB in steps of STEP MiB, how the run of one input file ended, REPEAT times each. A run whose
# memory need grows only with what it allocates passes from one limit on and never fails above
# it, and every limit below fails with the memory guard's own message ("needs"), not with memory
# that ran out during the run ("OOM").
#
#   ok       the run reached its end
#   needs    the memory guard refused the run before it started ("The simulation needs ...")
#   read     the load refused the file ("... not enough memory to read it.")
#   OOM      memory ran out during the run ("Out of memory. ...")
#   other    any other ending
#
# Usage: bench/run_datafile_limits.sh BUILD_DIR [BUILD_DIR ...]
#   BUILD_DIR is a build folder with bin/run_datafile. The input is made once, by the first build
#   whose bin/bench_matfile makes inputs (--save-default-set), unless INPUT names a file: the
#   Default set of POPULATIONS (1) populations with STEPS (2) time steps and INTERVALS (3000) size
#   intervals, a weighting matrix of 72 MB. FROM (96), TO (320), STEP (16), REPEAT (3).
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 BUILD_DIR [BUILD_DIR ...]" >&2
  exit 2
fi
from=${FROM:-96} to=${TO:-320} step=${STEP:-16} repeat=${REPEAT:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

input=${INPUT:-}
if [ -z "$input" ]; then
  input=$work/in.mat
  for build in "$@"; do
    if "$build/bin/bench_matfile" --save-default-set "$input" "${POPULATIONS:-1}" \
        "${STEPS:-2}" "${INTERVALS:-3000}" 2>/dev/null; then
      break
    fi
  done
  [ -f "$input" ] || { echo "no build made the input" >&2; exit 1; }
fi

ending() {  # build limit_mib
  local out
  out=$(prlimit --as=$(($2 << 20)) "$1/bin/run_datafile" "$input" "$work/out.mat" 2>&1 || true)
  case "$out" in
    *"run seconds:"*) echo ok ;;
    *"The simulation needs"*) echo needs ;;
    *"not enough memory to read"*) echo read ;;
    *"Out of memory"*) echo OOM ;;
    *) echo other ;;
  esac
}

printf '%-8s' "MiB"
for build in "$@"; do printf '  %-24s' "$build"; done
echo
for ((limit = from; limit <= to; limit += step)); do
  printf '%-8s' "$limit"
  for build in "$@"; do
    endings=""
    for _ in $(seq "$repeat"); do endings+="$(ending "$build" "$limit") "; done
    printf '  %-24s' "$endings"
  done
  echo
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
