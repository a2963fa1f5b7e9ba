#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer) in build-fuzz and
# runs each one for a while on a copy of its seeds. A crash, a leak, a
# time-out or a memory blow-up fails the run and leaves the input in
# build-fuzz/artifacts.
#   scripts/fuzz.sh [SECONDS]        (default 30 per target, run side by side)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUERVEL_FUZZ=ON -DQUERVEL_BUILD_TESTS=OFF "-DQUERVEL_SANITIZE=address,fuzzer-no-link" >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzz_p7m_layers fuzz_pdf_signatures fuzz_revision_audit >/dev/null

work=$(mktemp -d /tmp/quervel-fuzz-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p build-fuzz/artifacts
pids=()
run() {  # run NAME SEEDS MAX_LEN [LIBFUZZER OPTIONS...]
  mkdir -p "$work/$1"
  cp "fuzz/seeds/$2"/* "$work/$1/"
  build-fuzz/bin/"fuzz_$1" "$work/$1" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1536 \
    -max_len="$3" -artifact_prefix=build-fuzz/artifacts/"$1"- -print_final_stats=1 "${@:4}" >"$work/$1.log" 2>&1 &
  pids+=($!)
}
run p7m_layers p7m 16384
run pdf_signatures pdf 65536
# The bytes after a file signed once (fuzz/seeds/pdf/once.pdf).
run revision_audit audit 16384 -dict=fuzz/revision_audit.dict

status=0
names=(p7m_layers pdf_signatures revision_audit)
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz_${names[$i]}: $(grep -E '^stat::number_of_executed_units' "$work/${names[$i]}.log" | awk '{print $2}') runs, no failure"
  else
    status=1
    echo "fuzz_${names[$i]} failed:" >&2
    tail -40 "$work/${names[$i]}.log" >&2
  fi
done
exit $status
