#!/usr/bin/env bash
# Installs what is missing, builds, starts the test rigs and runs every test.
# Extra arguments go to ctest (e.g. -L unit).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test

jobs=$(nproc)
# Each step's end on standard error, for a person to see where CI's time goes.
step() { echo "test.sh: $1 done at ${SECONDS} s" >&2; }
# CI keeps the build warning-free (the sanitizer builds may warn where the plain one doesn't).
werror=OFF
[[ ${CI:-} == true ]] && werror=ON
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUERVEL_WERROR="$werror" >/dev/null
cmake --build build -j "$jobs"
step build

# clang-tidy over the whole tree (a clean checkout has no base to diff against).
if [[ $# -eq 0 ]]; then
  scripts/tidy.sh --all
  step clang-tidy
fi

# Concurrency tests run again under ThreadSanitizer.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUERVEL_SANITIZE=thread \
  -DQUERVEL_TEST_ONLY=_mt_ >/dev/null
cmake --build build-tsan -j "$jobs"
step build-tsan

# Unit and rig tests run again under AddressSanitizer and
# UndefinedBehaviorSanitizer, leaks checked (see DEVELOPERS.md for why not
# the GUI tests).
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUERVEL_SANITIZE=address,undefined \
  -DQUERVEL_TEST_SKIP=_gui_ >/dev/null
cmake --build build-asan -j "$jobs"
step build-asan

source scripts/rigs.sh
trap rigs_stop EXIT
rigs_start

ctest --test-dir build -j "$jobs" --output-on-failure --timeout 600 "$@"
step tests
ctest --test-dir build-tsan -L mt -j "$jobs" --output-on-failure --timeout 600 --no-tests=error
step tests-tsan
ctest --test-dir build-asan -L 'unit|rig' -j "$jobs" --output-on-failure --timeout 900 "$@"
step tests-asan

# The libFuzzer targets, briefly (a build of their own, with clang).
if [[ $# -eq 0 ]]; then
  scripts/fuzz.sh 30
  step fuzz
fi
