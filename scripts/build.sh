#!/usr/bin/env bash
# Configures and builds one configuration: release (default), asan (debug, AddressSanitizer
# and UndefinedBehaviorSanitizer) or tsan (ThreadSanitizer, for the run's threads and the
# engine's pool). Usage: scripts/build.sh [release|asan|tsan] [TARGET ...]
# Without targets everything is built (the program, the tests, the benchmarks); with targets only
# those and what they need, e.g. `scripts/build.sh release quillmere` for the program and its
# window-data files.
set -euo pipefail
cd "$(dirname "$0")/.."
config=${1:-release}
case "$config" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan)    flags=(-DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON -DQM_BUILD_BENCH=OFF) ;;
  tsan)    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE_THREAD=ON -DQM_BUILD_BENCH=OFF) ;;
  *) echo "unknown configuration: $config" >&2; exit 2 ;;
esac
shift $(( $# > 0 ? 1 : 0 ))
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake -S . -B "build/$config" -G Ninja "${flags[@]}" >/dev/null
cmake --build "build/$config" "${targets[@]}"
