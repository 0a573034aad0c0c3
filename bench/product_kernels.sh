#!/usr/bin/env bash
# What the kernel of the BLAS decides of a product's last bits. OpenBLAS picks its kernels for
# the CPU when it is loaded, and a user may name others (OPENBLAS_CORETYPE). The same products
# of numbers in (0, 1] (squares of 8 to 2000 and a dot product of 20,000 terms), made with each
# kernel named, against those of REFERENCE (default: the kernel it picks itself), one line each:
#
#   KERNEL  MxKxN: D, R  ...   for each product: D elements differ, by at most R of their size
#
# A kernel that the CPU cannot run ends its program: "failed". The number of threads never
# changes a bit (tests/expr/concurrent_products_test.cpp).
#
# Usage: [REFERENCE=KERNEL] bench/product_kernels.sh BUILD_DIR [KERNEL ...]
#   BUILD_DIR is a build folder with bin/bench_field_check. KERNELs default to those of
#   x86-64 from Prescott on.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 BUILD_DIR [KERNEL ...]" >&2
  exit 2
fi
program=$1/bin/bench_field_check
shift
kernels=("$@")
[ ${#kernels[@]} -gt 0 ] || kernels=(Prescott Core2 Nehalem Sandybridge Haswell Zen SkylakeX Cooperlake)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -n "${REFERENCE:-}" ]; then
  reference=$(OPENBLAS_CORETYPE=$REFERENCE "$program" --products-of-this-kernel "$work/reference")
else
  reference=$(env -u OPENBLAS_CORETYPE "$program" --products-of-this-kernel "$work/reference")
fi
echo "against: $reference"
for kernel in "${kernels[@]}"; do
  if OPENBLAS_CORETYPE=$kernel "$program" --products-of-this-kernel "$work/$kernel" >/dev/null 2>&1; then
    printf '%-12s%s\n' "$kernel" "$("$program" --compare-products "$work/reference" "$work/$kernel")"
  else
    printf '%-12s failed\n' "$kernel"
  fi
done
