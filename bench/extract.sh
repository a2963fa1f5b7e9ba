#!/usr/bin/env bash
# Extraction benchmark: `sigtool extract` on a DER .p7m (as the program
# signs) and on a BER one (as `openssl cms -sign -stream` writes, the
# content in 4 KiB pieces), beside `cp` of the same file, a copy that
# flushes its output to disk as ours does (`dd bs=1M conv=fsync`) and the
# floor of one pass that reads, SHA-256s, writes and fsyncs (bench_floor),
# at 100 MiB and 1 GiB. Inputs are made for the run in a temporary folder
# (removed after it). Medians of 7 runs after a warm-up, the runs of all
# cells in turn (bench/lib.sh); dirty pages are written out and the output
# removed before each run, so that no run pays for the one before.
#   bench/extract.sh [SIZE_MIB...]     (default: 100 1024)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target sigtool bench_extract_inputs >/dev/null
sigtool=$build/bin/sigtool

sizes=("$@")
(( ${#sizes[@]} )) || sizes=(100 1024)
dir=$(mktemp -d "${TMPDIR:-/tmp}/quervel-bench-XXXXXX")
trap 'rm -rf "$dir"' EXIT
source "$root/bench/lib.sh"
bench_setup "$build" "$dir"
"$build/bin/bench_extract_inputs" "$dir" "${sizes[@]}"

# Ours gives back exactly the content.
for size in "${sizes[@]}"; do
  for form in der ber; do
    "$sigtool" extract "$dir/${form}_${size}M.p7m" "$dir/out"
    cmp -s "$dir/out" "$dir/content_${size}M" || { echo "extraction of ${form}_${size}M.p7m differs" >&2; exit 1; }
  done
done

bench_row floor "floor: read + SHA-256 + write + fsync (DER .p7m)"
bench_row cp "cp (DER .p7m)"
bench_row dd "dd bs=1M conv=fsync (DER .p7m)"
bench_row der "sigtool extract, DER"
bench_row ber "sigtool extract, BER in 4 KiB pieces"
for size in "${sizes[@]}"; do
  bench_cell floor "$size" /dev/null "$BENCH_FLOOR" "$dir/der_${size}M.p7m" "$dir/out"
  bench_cell cp "$size" /dev/null cp "$dir/der_${size}M.p7m" "$dir/out"
  bench_cell dd "$size" /dev/null dd "if=$dir/der_${size}M.p7m" "of=$dir/out" bs=1M conv=fsync status=none
  bench_cell der "$size" /dev/null "$sigtool" extract "$dir/der_${size}M.p7m" "$dir/out"
  bench_cell ber "$size" /dev/null "$sigtool" extract "$dir/ber_${size}M.p7m" "$dir/out"
done
bench_before sh -c 'rm -f "$1" && sync' sh "$dir/out"
bench_run 7

bench_machine
echo
bench_table operation "${sizes[*]}" MiB floor floor cp dd der ber
echo
bench_ratios "${sizes[*]}" MiB "sigtool extract, DER / cp:der/cp" "sigtool extract, BER / cp:ber/cp" \
  "sigtool extract, DER / dd conv=fsync:der/dd"
