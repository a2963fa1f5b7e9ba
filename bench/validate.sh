#!/usr/bin/env bash
# Validation benchmark: what a user runs to validate (sigtool validate, the
# program's validation on the command line, with the trust anchors it reads
# for every validation) side by side with poppler's `pdfsig -nocert
# -no-ocsp` and `openssl cms -verify -binary -noverify`, against a floor of
# one pass that reads and SHA-256s the file (bench_floor):
# - on 1, 10 and 100 MiB files made for the run (never committed), the
#   .p7m files as we write them (DER) and as `openssl cms -stream` writes
#   them (BER, the content in 4 KiB pieces);
# - on a signed page whose later update adds 200 or 2,000 signature fields
#   holding copies of its signature.
# Medians of 7 runs after a warm-up, the runs of all cells in turn
# (bench/lib.sh).
#   bench/validate.sh [BUILD_DIR]      (default: build)
# The signer's root is in no bundle, so each path check ends at the signer's
# issuer; no certificate names a revocation server, so nothing is fetched.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
command -v pdfsig >/dev/null || { echo "missing pdfsig (scripts/deps.sh test installs it)" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)" --target sigtool bench_validate_inputs >/dev/null
sigtool=$build/bin/sigtool

dir=$(mktemp -d /tmp/quervel-bench-XXXXXX)
trap 'rm -rf "$dir"' EXIT
source "$root/bench/lib.sh"
bench_setup "$build" "$dir"
"$build/bin/bench_validate_inputs" "$dir"

bench_row floor "floor: read + SHA-256"
bench_row ours_pdf "sigtool validate (PDF)"
bench_row pdfsig "pdfsig -nocert -no-ocsp"
bench_row ours_der "sigtool validate (.p7m, DER)"
bench_row ours_ber "sigtool validate (.p7m, BER in 4 KiB pieces)"
bench_row cms "openssl cms -verify -binary -noverify (DER)"
rows=(floor ours_pdf pdfsig ours_der ours_ber cms)
sizes=(1 10 100)  # MiB
for m in "${sizes[@]}"; do
  bench_cell floor "$m" /dev/null "$BENCH_FLOOR" "$dir/blob_${m}M.p7m"
  bench_cell ours_pdf "$m" /dev/null "$sigtool" validate "$dir/signed_${m}M.pdf"
  bench_cell pdfsig "$m" /dev/null pdfsig -nocert -no-ocsp "$dir/signed_${m}M.pdf"
  bench_cell ours_der "$m" /dev/null "$sigtool" validate "$dir/blob_${m}M.p7m"
  bench_cell ours_ber "$m" /dev/null "$sigtool" validate "$dir/blob_${m}M_ber.p7m"
  bench_cell cms "$m" /dev/null openssl cms -verify -binary -noverify -inform DER -out /dev/null \
    -in "$dir/blob_${m}M.p7m"
done
bench_row ours_fields "sigtool validate"
bench_row pdfsig_fields "pdfsig -nocert -no-ocsp"
fields=(200 2000)
for n in "${fields[@]}"; do
  bench_cell ours_fields "$n" /dev/null "$sigtool" validate "$dir/fields_$n.pdf"
  bench_cell pdfsig_fields "$n" /dev/null pdfsig -nocert -no-ocsp "$dir/fields_$n.pdf"
done
bench_run 7

# What was timed was a whole check: every envelope is found intact.
for m in "${sizes[@]}"; do
  for f in "$dir/blob_${m}M.p7m" "$dir/blob_${m}M_ber.p7m"; do
    "$sigtool" validate "$f" | grep -q '"intact": true' || { echo "$f is not intact" >&2; exit 1; }
  done
done

bench_machine
echo
bench_table operation "${sizes[*]}" MiB floor "${rows[@]}"
echo
bench_ratios "${sizes[*]}" MiB "sigtool validate (PDF) / pdfsig:ours_pdf/pdfsig" \
  "sigtool validate (.p7m) / openssl cms -verify:ours_der/cms" \
  "BER .p7m / DER .p7m (ours):ours_ber/ours_der"
echo
bench_table "signature fields holding copies of one signature" "${fields[*]}" "" - ours_fields pdfsig_fields
