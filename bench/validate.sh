#!/usr/bin/env bash
# Validation speed and memory: our PDF validation (revocation off) beside
# `pdfsig -nocert -no-ocsp`, our .p7m validation beside
# `openssl cms -verify -binary -noverify`, on 1, 10 and 100 MiB files made
# for the run (never committed), and on a signed page whose later update
# adds 200 or 2,000 signature fields holding copies of its signature. Each
# cell: the median wall time of 5 runs after a warm-up, and the largest peak
# RSS of those runs.
#   bench/validate.sh            (builds build/bin/bench_validate first)
# Ours runs the validation code alone, as the program runs it from its
# Validate tab (the program itself is already running there).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target bench_validate bench_validate_inputs >/dev/null
tool=build/bin/bench_validate

dir=$(mktemp -d /tmp/quervel-bench-XXXXXX)
trap 'rm -rf "$dir"' EXIT
build/bin/bench_validate_inputs "$dir"

# The runs are interleaved (one of each cell per round, after a warm-up
# round) so that a busy moment of a shared machine spreads over all cells.
labels=("ours: PDF validation, revocation off" "pdfsig -nocert -no-ocsp"
        "ours: .p7m validation, revocation off" "openssl cms -verify -binary -noverify"
        "floor: our start-up alone (trust anchors read, no file)")
field_labels=("ours: PDF validation, revocation off" "pdfsig -nocert -no-ocsp")
command_of() {  # command_of ROW FILE_SIZE -> the command words, one per line
  case $1 in
    0) printf '%s\n' "$tool" pdf "$dir/signed_$2.pdf" ;;
    1) printf '%s\n' pdfsig -nocert -no-ocsp "$dir/signed_$2.pdf" ;;
    2) printf '%s\n' "$tool" p7m "$dir/blob_$2.p7m" ;;
    3) printf '%s\n' openssl cms -verify -binary -noverify -inform DER -out /dev/null -in "$dir/blob_$2.p7m" ;;
    4) printf '%s\n' "$tool" start "$dir/signed_$2.pdf" ;;
    5) printf '%s\n' "$tool" pdf "$dir/fields_$2.pdf" ;;
    6) printf '%s\n' pdfsig -nocert -no-ocsp "$dir/fields_$2.pdf" ;;
  esac
}
measure() {  # measure ROW SIZE ROUND
  mapfile -t cmd < <(command_of "$1" "$2")
  start=$(date +%s%N)
  /usr/bin/time -f "%M" -o "$dir/rss" "${cmd[@]}" >/dev/null 2>&1 || true
  end=$(date +%s%N)
  if (( $3 == 0 )); then return; fi  # warm-up
  times[$1,$2]+="$(( (end - start) / 1000000 )) "
  # time puts "Command exited with non-zero status" first for a file found not valid.
  m=$(tail -n 1 "$dir/rss")
  if (( m > ${peak[$1,$2]:-0} )); then peak[$1,$2]=$m; fi
}
cell() {  # cell ROW SIZE -> "median time, peak memory"
  median=$(printf '%s\n' ${times[$1,$2]} | sort -n | sed -n 3p)
  awk -v t="$median" -v k="${peak[$1,$2]}" 'BEGIN { printf "%.3f s, %.1f MB", t / 1000, k * 1024 / 1e6 }'
}
sizes=(1M 10M 100M)
fields=(200 2000)
declare -A times peak
for round in 0 1 2 3 4 5; do
  for row in 0 1 2 3 4; do
    for size in "${sizes[@]}"; do measure "$row" "$size" "$round"; done
  done
  for row in 5 6; do
    for n in "${fields[@]}"; do measure "$row" "$n" "$round"; done
  done
done

echo "Median of 5 runs after a warm-up; time and peak resident set size."
echo "$(nproc) cores, $(uname -r), $(date +%F), load average after: $(cut -d' ' -f1-3 /proc/loadavg)."
echo
echo "| operation | 1 MiB | 10 MiB | 100 MiB |"
echo "|---|---|---|---|"
for row in 4 0 1 2 3; do
  line="| ${labels[$row]} |"
  for size in "${sizes[@]}"; do line+=" $(cell "$row" "$size") |"; done
  echo "$line"
done
echo
echo "| signature fields holding copies of one signature | 200 | 2,000 |"
echo "|---|---|---|"
for row in 5 6; do
  line="| ${field_labels[$((row - 5))]} |"
  for n in "${fields[@]}"; do line+=" $(cell "$row" "$n") |"; done
  echo "$line"
done
