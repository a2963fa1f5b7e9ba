#!/usr/bin/env bash
# Hostile-input benchmark: what validating and signing cost on files that
# claim far more than they hold (bench_hostile_inputs, hostile_inputs.cpp):
# a cross-reference or object stream of Flate inside Flate, millions of
# free entries, names, numbers and strings of hundreds of MB, a 10 MiB
# array, millions of small objects, thousands of revisions, a gigabyte of
# zeros; beside them the genuine signed page they are made from. For each,
# `sigtool validate` and `sigtool sign-pdf` (the opening that signing does
# before the card is asked: the module named does not exist, so an input
# that opens ends there), timed with their peak resident set size, and what
# each ended with: the verdict, or the first line of the error.
# Medians of 3 runs after a warm-up, the runs of all cells in turn
# (bench/lib.sh).
#   bench/hostile.sh [BUILD_DIR] [--large]    (--large: the 2 GB tokens too)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
large=()
for arg in "$@"; do
  if [[ $arg == --large ]]; then large=(--large); else build=$(cd "$arg" && pwd); fi
done
cmake --build "$build" -j 3 --target sigtool bench_hostile_inputs >/dev/null
sigtool=$build/bin/sigtool

dir=$(mktemp -d /tmp/quervel-bench-XXXXXX)
trap 'rm -rf "$dir"' EXIT
source "$root/bench/lib.sh"
bench_setup "$build" "$dir"
mapfile -t cases < <("$build/bin/bench_hostile_inputs" "$dir" "${large[@]}")
cases=(signed "${cases[@]}")

# A refusal ends with status 1: what it said is told below.
BENCH_ANY_STATUS=1
bench_row validate "sigtool validate"
bench_row sign "sigtool sign-pdf (opening)"
sign=("$sigtool" sign-pdf --lib /nonexistent.so --token T --cert-id 01)
for c in "${cases[@]}"; do
  bench_cell validate "$c" /dev/null "$sigtool" validate "$dir/$c.pdf"
  bench_cell sign "$c" /dev/null "${sign[@]}" "$dir/$c.pdf" "$dir/out.pdf"
done
bench_run 3

# What each ended with, from one more run.
outcome() {
  local out err
  out=$("$@" 2>"$dir/err" </dev/null) || true
  err=$(head -n 1 "$dir/err")
  if [[ -n $err ]]; then
    echo "${err//$dir\//}"
  else
    grep -o '"summary": "[^"]*"' <<<"$out" | cut -d'"' -f4 | paste -sd ';' -
  fi
}

bench_machine
echo
printf '| input | size | sigtool validate | ends with | sigtool sign-pdf (opening) | ends with |\n'
printf '|---|---|---|---|---|---|\n'
for c in "${cases[@]}"; do
  size=$(du -h --apparent-size "$dir/$c.pdf" | cut -f1)
  printf '| %s | %s |%s %s |%s %s |\n' "$c" "$size" \
    "$(awk -v t="$(bench_median "validate,$c")" -v k="${BENCH_RSS[validate,$c]}" 'BEGIN { printf " %.3f s, %.1f MB", t, k * 1024 / 1e6 }')" \
    "| $(outcome "$sigtool" validate "$dir/$c.pdf")" \
    "$(awk -v t="$(bench_median "sign,$c")" -v k="${BENCH_RSS[sign,$c]}" 'BEGIN { printf " %.3f s, %.1f MB", t, k * 1024 / 1e6 }')" \
    "| $(outcome "${sign[@]}" "$dir/$c.pdf" "$dir/out.pdf")"
done
