#!/usr/bin/env bash
# Installs what is missing, builds quillmere and starts it. Only the program and its window-data
# files are built; the test command builds the tests and benchmarks into the same folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release quillmere
exec build/release/bin/quillmere
