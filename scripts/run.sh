#!/usr/bin/env bash
# Builds Quervel, with the GTK 3 and Qt file-dialog helpers it finds beside
# itself, and starts it; every argument goes to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh run
cmake -S . -B build-run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUERVEL_BUILD_TESTS=OFF >/dev/null
cmake --build build-run --target quervel -j "$(nproc)"
exec build-run/bin/quervel "$@"
