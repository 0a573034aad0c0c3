#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: first the release build, then the debug
# build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

bash scripts/build.sh release
ctest --test-dir build/release --output-on-failure -j "$jobs"

bash scripts/build.sh asan
# Qt and fontconfig keep caches alive until exit; leak checking is on for everything but the
# tests that start a QApplication (labelled gui), see tests/gui/README.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -LE gui
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -L gui
