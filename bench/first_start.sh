#!/usr/bin/env bash
# The first start from a fresh clone: how long the README's run command takes to the program's
# start, and how many build steps it runs on the way. Each commit is cloned into a folder of its
# own and started there by turns, so that a change in the machine's load falls on all of them;
# the program runs on the offscreen platform and is ended once it has started.
#
# Usage: bench/first_start.sh COMMIT [COMMIT ...]   (e.g. bench/first_start.sh d95fbef HEAD)
#   REPEAT (default 1) sets how often each commit is started; every start builds from nothing.
#   The packages must be installed already (scripts/install-deps.sh), so that only building and
#   starting is timed.
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: $0 COMMIT [COMMIT ...]" >&2
  exit 2
fi
repo=$(cd "$(dirname "$0")/.." && pwd)
repeat=${REPEAT:-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 0700 "$XDG_RUNTIME_DIR"

echo "machine: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$repeat"); do
  for commit in "$@"; do
    folder="$work/clone"
    rm -rf "$folder"
    git clone -q "$repo" "$folder"
    git -C "$folder" checkout -q "$commit"
    log="$work/run.log"
    start=$(date +%s.%N)
    (cd "$folder" && exec bash scripts/run.sh) >"$log" 2>&1 &
    runner=$!
    # The run command ends by starting the program in its own place (exec).
    while kill -0 "$runner" 2>/dev/null &&
          [ "$(readlink "/proc/$runner/exe" 2>/dev/null)" != "$folder/build/release/bin/quillmere" ]; do
      sleep 0.05
    done
    started=$(date +%s.%N)
    kill "$runner" 2>/dev/null || true
    wait "$runner" 2>/dev/null || true
    steps=$(grep -oE '^\[[0-9]+/[0-9]+\]' "$log" | tail -1 | tr -d '[]')
    warnings=$(grep -c 'warning:' "$log" || true)
    printf '%-10s round %d: %6.1f s to the program'"'"'s start, build steps %s, compiler warnings %s\n' \
      "$commit" "$round" "$(awk -v a="$start" -v b="$started" 'BEGIN { print b - a }')" "${steps:-?}" "$warnings"
  done
done
