#!/usr/bin/env bash
# Extraction speed and memory: `sigtool extract` on a DER .p7m (as the
# program signs) and on a BER one (as `openssl cms -sign -stream` writes,
# the content in 4 KiB pieces), beside `cp` of the same file and a copy
# that flushes its output to disk as ours does (`dd bs=1M conv=fsync`), at
# 100 MiB and 1 GiB. Inputs are made for the run in a temporary folder
# (removed after it).
#   bench/extract.sh [SIZE_MIB...]     (default: 100 1024)
# The runs alternate (one of each cell per round) after a warm-up round, so
# that a busy moment of a shared machine spreads over all cells; each cell
# is the median wall time of 7 runs and the largest peak resident set size,
# with the ratio of the time to cp's.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target sigtool bench_extract_inputs >/dev/null
command -v /usr/bin/time >/dev/null || { echo "missing /usr/bin/time (scripts/deps.sh test installs it)" >&2; exit 1; }

sizes=("$@")
(( ${#sizes[@]} )) || sizes=(100 1024)
dir=$(mktemp -d "${TMPDIR:-/tmp}/quervel-bench-XXXXXX")
trap 'rm -rf "$dir"' EXIT
build/bin/bench_extract_inputs "$dir" "${sizes[@]}"

labels=("cp (DER .p7m)" "dd bs=1M conv=fsync (DER .p7m)" "sigtool extract, DER" "sigtool extract, BER in 4 KiB pieces")
command_of() {  # command_of ROW SIZE -> the command words, one per line
  case $1 in
    0) printf '%s\n' cp "$dir/der_$2M.p7m" "$dir/out" ;;
    1) printf '%s\n' dd "if=$dir/der_$2M.p7m" "of=$dir/out" bs=1M conv=fsync status=none ;;
    2) printf '%s\n' build/bin/sigtool extract "$dir/der_$2M.p7m" "$dir/out" ;;
    3) printf '%s\n' build/bin/sigtool extract "$dir/ber_$2M.p7m" "$dir/out" ;;
  esac
}

# Ours gives back exactly the content.
for size in "${sizes[@]}"; do
  for form in der ber; do
    build/bin/sigtool extract "$dir/${form}_${size}M.p7m" "$dir/out"
    cmp -s "$dir/out" "$dir/content_${size}M" || { echo "extraction of ${form}_${size}M.p7m differs" >&2; exit 1; }
  done
done

declare -A times peak
runs=7
for round in $(seq 0 $runs); do
  for size in "${sizes[@]}"; do
    for row in 0 1 2 3; do
      mapfile -t cmd < <(command_of "$row" "$size")
      rm -f "$dir/out"
      sync
      start=$(date +%s%N)
      /usr/bin/time -f "%M" -o "$dir/rss" "${cmd[@]}"
      end=$(date +%s%N)
      (( round == 0 )) && continue  # warm-up
      times[$row,$size]+="$(( (end - start) / 1000 )) "
      read -r m <"$dir/rss"
      (( m > ${peak[$row,$size]:-0} )) && peak[$row,$size]=$m
    done
  done
done

median() { printf '%s\n' ${times[$1,$2]} | sort -n | sed -n "$(( (runs + 1) / 2 ))p"; }
echo "Median of $runs runs after a warm-up, alternating; time (ratio to cp) and peak resident set size."
echo "$(nproc) cores, $(uname -r), $(date +%F), load average after: $(cut -d' ' -f1-3 /proc/loadavg)."
echo
header="| operation |"
rule="|---|"
for size in "${sizes[@]}"; do
  header+=" $( (( size % 1024 )) && echo "$size MiB" || echo "$(( size / 1024 )) GiB") |"
  rule+="---|"
done
echo "$header"
echo "$rule"
for row in 0 1 2 3; do
  line="| ${labels[$row]} |"
  for size in "${sizes[@]}"; do
    t=$(median "$row" "$size")
    cp_t=$(median 0 "$size")
    line+=" $(awk -v t="$t" -v c="$cp_t" -v k="${peak[$row,$size]}" \
      'BEGIN { printf "%.3f s (%.2fx), %.1f MB", t / 1e6, t / c, k * 1024 / 1e6 }') |"
  done
  echo "$line"
done
