#!/usr/bin/env bash
# Signing benchmark: what a user runs to sign and extract (sigtool, the
# program's functions on the command line, through a SoftHSM2 token) side
# by side with poppler's pdfsig and openssl cms, on 1, 10 and 100 MiB
# inputs, against a floor of one pass that reads, SHA-256s, writes and
# fsyncs the file (bench_floor). Medians of 7 runs after a warm-up, the runs
# of all cells in turn (bench/lib.sh). Inputs, keys and tokens live in
# bench/out (not committed).
#
#   bench/signing.sh [BUILD_DIR]      (default: build)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
for tool in softhsm2-util pkcs11-tool pdfsig certutil pk12util openssl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps.sh test installs it)" >&2; exit 1; }
done
cmake --build "$build" -j "$(nproc)" --target sigtool >/dev/null
sigtool=$build/bin/sigtool

out=$root/bench/out
rm -rf "$out"
mkdir -p "$out/pki" "$out/tokens" "$out/nss" "$out/work"
source "$root/bench/lib.sh"
bench_setup "$build" "$out"
module=/usr/lib/softhsm/libsofthsm2.so
# Fixed PINs of this private benchmark token only.
so_pin=87654321
user_pin=12345678

# --- keys, token and NSS database -------------------------------------------
(
  cd "$out/pki"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 30 -subj "/CN=Bench Root" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out signer.key 2>/dev/null
  openssl req -new -key signer.key -subj "/CN=Bench Signer" -out signer.csr
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\n' > ext
  openssl x509 -req -in signer.csr -CA root.pem -CAkey root.key -CAcreateserial -days 30 -extfile ext \
    -out signer.pem 2>/dev/null
  openssl x509 -in signer.pem -outform DER -out signer.der
  openssl pkcs12 -export -inkey signer.key -in signer.pem -name signer -passout pass: -out signer.p12
)
export SOFTHSM2_CONF=$out/softhsm2.conf
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$out/tokens" > "$SOFTHSM2_CONF"
softhsm2-util --init-token --free --label BENCH --so-pin $so_pin --pin $user_pin >/dev/null
softhsm2-util --import "$out/pki/signer.key" --token BENCH --label signer --id 0102 --pin $user_pin >/dev/null
pkcs11-tool --module $module --token-label BENCH --login --pin $user_pin --write-object "$out/pki/signer.der" \
  --type cert --id 0102 --label signer >/dev/null 2>&1
certutil -N --empty-password -d "$out/nss"
certutil -A -d "$out/nss" -n root -t "CT,C,C" -i "$out/pki/root.pem"
pk12util -i "$out/pki/signer.p12" -d "$out/nss" -W "" >/dev/null
printf '%s\n' $user_pin > "$out/pin"

# --- inputs ------------------------------------------------------------------
# A PDF 1.4 with one page and one stream of random bytes, about `bytes` long.
make_pdf() {
  local bytes=$1 file=$2 parts=$2.parts
  mkdir -p "$parts"
  printf '%%PDF-1.4\n%%\342\343\317\323\n' > "$parts/0"
  printf '1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n' > "$parts/1"
  printf '2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n' > "$parts/2"
  printf '3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /D 4 0 R >> >> >>\nendobj\n' > "$parts/3"
  { printf '4 0 obj\n<< /Type /XObject /Subtype /Form /BBox [0 0 1 1] /Length %d >>\nstream\n' "$bytes"
    head -c "$bytes" /dev/urandom
    printf '\nendstream\nendobj\n'; } > "$parts/4"
  local offset=0 offsets=() i
  for i in 0 1 2 3 4; do
    offsets+=("$offset")
    offset=$((offset + $(stat -c %s "$parts/$i")))
  done
  { printf 'xref\n0 5\n0000000000 65535 f \n'
    for i in 1 2 3 4; do printf '%010d 00000 n \n' "${offsets[$i]}"; done
    printf 'trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' "$offset"; } > "$parts/5"
  cat "$parts"/{0,1,2,3,4,5} > "$file"
  rm -r "$parts"
}

sizes=(1 10 100)  # MiB
for m in "${sizes[@]}"; do
  make_pdf $((m * 1048576)) "$out/work/in$m.pdf"
  head -c $((m * 1048576)) /dev/urandom > "$out/work/blob$m"
done

# --- measuring -----------------------------------------------------------------
w=$out/work
bench_row floor "floor: read + SHA-256 + write + fsync"
bench_row ours_pdf "sigtool sign-pdf"
bench_row pdfsig "pdfsig -add-signature (NSS)"
bench_row ours_p7m "sigtool sign-p7m"
bench_row cms "openssl cms -sign -binary -nodetach"
bench_row cms_stream "openssl cms -sign -binary -nodetach -stream"
bench_row ours_extract "sigtool extract"
bench_row cms_extract "openssl cms -verify -noverify"
rows=(floor ours_pdf pdfsig ours_p7m cms cms_stream ours_extract cms_extract)
sign=(--lib $module --token BENCH --cert-id 0102)
for m in "${sizes[@]}"; do
  bench_cell floor "$m" /dev/null "$BENCH_FLOOR" "$w/in$m.pdf" "$w/floor$m"
  bench_cell ours_pdf "$m" "$out/pin" "$sigtool" sign-pdf "${sign[@]}" "$w/in$m.pdf" "$w/ours$m.pdf"
  bench_cell pdfsig "$m" /dev/null pdfsig -nssdir "$out/nss" -nick signer -add-signature \
    -new-signature-field-name Signature1 "$w/in$m.pdf" "$w/poppler$m.pdf"
  bench_cell ours_p7m "$m" "$out/pin" "$sigtool" sign-p7m "${sign[@]}" "$w/blob$m" "$w/ours$m.p7m"
  bench_cell cms "$m" /dev/null openssl cms -sign -binary -nodetach -outform DER -in "$w/blob$m" \
    -signer "$out/pki/signer.pem" -inkey "$out/pki/signer.key" -out "$w/openssl$m.p7m"
  bench_cell cms_stream "$m" /dev/null openssl cms -sign -binary -nodetach -stream -outform DER -in "$w/blob$m" \
    -signer "$out/pki/signer.pem" -inkey "$out/pki/signer.key" -out "$w/stream$m.p7m"
  bench_cell ours_extract "$m" /dev/null "$sigtool" extract "$w/ours$m.p7m" "$w/extracted$m"
  bench_cell cms_extract "$m" /dev/null openssl cms -verify -noverify -binary -inform DER -in "$w/ours$m.p7m" \
    -out "$w/verified$m"
done
# Dirty pages are written out before each run, so that no run pays for the
# one before.
bench_before sync
bench_run 7

for m in "${sizes[@]}"; do
  cmp -s "$w/extracted$m" "$w/blob$m" || { echo "extraction of $m MiB differs" >&2; exit 1; }
  pdfsig -nocert -no-ocsp "$w/ours$m.pdf" | grep -q "Signature is Valid" || { echo "bad PDF signature" >&2; exit 1; }
done

{
  bench_machine
  echo
  bench_table operation "${sizes[*]}" MiB floor "${rows[@]}"
  echo
  bench_ratios "${sizes[*]}" MiB "sigtool sign-pdf / pdfsig -add-signature:ours_pdf/pdfsig" \
    "sigtool sign-p7m / openssl cms -sign -stream:ours_p7m/cms_stream" \
    "sigtool extract / openssl cms -verify:ours_extract/cms_extract"
} | tee "$out/results.md"
