#!/usr/bin/env bash
# The first start builds the program alone (scripts/run.sh: scripts/build.sh release quillmere).
# In a fresh build folder, the commands that building the target `quillmere` runs must write the
# companion window-data files, which the program reads at its start, and compile nothing of the
# tests and benchmarks. Usage: program_alone.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

problems=()
grep -qE '^bash scripts/build\.sh release quillmere$' "$source_dir/scripts/run.sh" ||
  problems+=("scripts/run.sh does not build the program alone")

cmake -S "$source_dir" -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# Every command the target needs, whether it is up to date or not.
steps=$(ninja -C "$work" -t commands quillmere)
grep -qE "bin/gen_window_data $work/bin\$" <<<"$steps" ||
  problems+=("building the program alone does not write its window-data files")
if grep -qE '(^|[ /])(tests|bench)/[^ ]*\.cpp' <<<"$steps"; then
  problems+=("building the program alone compiles tests or benchmarks: $(grep -oE '(tests|bench)/[^ ]*\.cpp' <<<"$steps" | sort -u | head -3 | tr '\n' ' ')")
fi
grep -q -- '-o bin/quillmere ' <<<"$steps" || problems+=("the program itself is not among the steps")

if [ ${#problems[@]} -ne 0 ]; then
  printf '%s\n' "${problems[@]}"
  exit 1
fi
echo "the program alone: $(grep -c '' <<<"$steps") commands, with its window-data files"
