#!/usr/bin/env bash
# Signing benchmark: our PDF signing, .p7m signing and .p7m extraction
# (through build/bin/sigtool and a SoftHSM2 token) side by side with poppler's
# pdfsig, openssl cms and a floor of cp + openssl dgst, on 1, 10 and 100 MiB
# inputs. Each cell is the median of 5 runs after a warm-up, with the peak
# resident set size. Inputs, keys and tokens live in bench/out (not committed).
#
#   bench/signing.sh [BUILD_DIR]      (default: build)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
sigtool=$build/bin/sigtool
[[ -x $sigtool ]] || { echo "build sigtool first (cmake --build build --target sigtool)" >&2; exit 1; }
for tool in softhsm2-util pkcs11-tool pdfsig certutil pk12util openssl /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps.sh test installs it)" >&2; exit 1; }
done

out=$root/bench/out
rm -rf "$out"
mkdir -p "$out/pki" "$out/tokens" "$out/nss" "$out/work"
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

load=$(cut -d' ' -f1-3 /proc/loadavg)
sizes=(1 10 100)
for m in "${sizes[@]}"; do
  make_pdf $((m * 1048576)) "$out/work/in$m.pdf"
  head -c $((m * 1048576)) /dev/urandom > "$out/work/blob$m"
done

# --- measuring -----------------------------------------------------------------
# measure STDIN COMMAND...: "seconds MB" (medians of 5 runs after a warm-up).
measure() {
  local stdin=$1
  shift
  "$@" < "$stdin" > /dev/null 2>"$out/err" || { echo "failed: $* ($(cat "$out/err"))" >&2; exit 1; }
  local times=() rss=() i start end
  for i in 1 2 3 4 5; do
    start=$(date +%s%N)
    /usr/bin/time -f %M -o "$out/rss" "$@" < "$stdin" > /dev/null 2>"$out/err" ||
      { echo "failed: $* ($(cat "$out/err"))" >&2; exit 1; }
    end=$(date +%s%N)
    times+=($((end - start)))
    rss+=($(tail -n 1 "$out/rss"))
  done
  local t r
  t=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
  r=$(printf '%s\n' "${rss[@]}" | sort -n | sed -n 3p)
  awk -v t="$t" -v r="$r" 'BEGIN { printf "%.3f s, %.1f MB", t / 1e9, r / 1024 }'
}

w=$out/work
declare -A cell
rows=(floor_pdf ours_pdf pdfsig ours_p7m cms cms_stream ours_extract cms_extract)
declare -A label=(
  [floor_pdf]="floor: cp + openssl dgst -sha256 (PDF)"
  [ours_pdf]="sigtool sign-pdf"
  [pdfsig]="pdfsig -add-signature (NSS)"
  [ours_p7m]="sigtool sign-p7m"
  [cms]="openssl cms -sign -binary -nodetach"
  [cms_stream]="openssl cms -sign -binary -nodetach -stream"
  [ours_extract]="sigtool extract"
  [cms_extract]="openssl cms -verify -noverify"
)
sign=(--lib $module --token BENCH --cert-id 0102)
for m in "${sizes[@]}"; do
  echo "measuring $m MiB..." >&2
  cell[floor_pdf,$m]=$(measure /dev/null sh -c 'cp "$1" "$2" && openssl dgst -sha256 "$1"' _ "$w/in$m.pdf" "$w/copy$m.pdf")
  cell[ours_pdf,$m]=$(measure "$out/pin" "$sigtool" sign-pdf "${sign[@]}" "$w/in$m.pdf" "$w/ours$m.pdf")
  cell[pdfsig,$m]=$(measure /dev/null pdfsig -nssdir "$out/nss" -nick signer -add-signature \
    -new-signature-field-name Signature1 "$w/in$m.pdf" "$w/poppler$m.pdf")
  cell[ours_p7m,$m]=$(measure "$out/pin" "$sigtool" sign-p7m "${sign[@]}" "$w/blob$m" "$w/ours$m.p7m")
  cell[cms,$m]=$(measure /dev/null openssl cms -sign -binary -nodetach -outform DER -in "$w/blob$m" \
    -signer "$out/pki/signer.pem" -inkey "$out/pki/signer.key" -out "$w/openssl$m.p7m")
  cell[cms_stream,$m]=$(measure /dev/null openssl cms -sign -binary -nodetach -stream -outform DER -in "$w/blob$m" \
    -signer "$out/pki/signer.pem" -inkey "$out/pki/signer.key" -out "$w/stream$m.p7m")
  cell[ours_extract,$m]=$(measure /dev/null "$sigtool" extract "$w/ours$m.p7m" "$w/extracted$m")
  cell[cms_extract,$m]=$(measure /dev/null openssl cms -verify -noverify -binary -inform DER -in "$w/ours$m.p7m" \
    -out "$w/verified$m")
  cmp -s "$w/extracted$m" "$w/blob$m" || { echo "extraction of $m MiB differs" >&2; exit 1; }
  pdfsig -nocert -no-ocsp "$w/ours$m.pdf" | grep -q "Signature is Valid" || { echo "bad PDF signature" >&2; exit 1; }
done

{
  echo "Median of 5 runs after a warm-up; time and peak resident set size."
  echo "$(nproc) cores, $(uname -r), $(date -u +%Y-%m-%d), load average before: $load."
  echo
  printf '| operation |'
  for m in "${sizes[@]}"; do printf ' %s MiB |' "$m"; done
  printf '\n|---|'
  for m in "${sizes[@]}"; do printf -- '---|'; done
  printf '\n'
  for r in "${rows[@]}"; do
    printf '| %s |' "${label[$r]}"
    for m in "${sizes[@]}"; do printf ' %s |' "${cell[$r,$m]}"; done
    printf '\n'
  done
} | tee "$out/results.md"
