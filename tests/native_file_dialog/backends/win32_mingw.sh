#!/usr/bin/env bash
# Builds the Windows backend for real with mingw-w64 (posix threads) into
# a small driver program: it must compile and link, warning-free, against
# the SDK's headers and import libraries.
#   win32_mingw.sh SOURCE_DIR OUTPUT_EXE
set -euo pipefail
src=$1
out=$2
cxx=x86_64-w64-mingw32-g++-posix
if ! command -v "$cxx" >/dev/null; then
  echo "$cxx not found (package g++-mingw-w64-x86-64-posix)" >&2
  [[ "${CI:-}" == true ]] && exit 1
  exit 77
fi
objs=$(mktemp -d)
trap 'rm -rf "$objs"' EXIT
sources=(
  tests/native_file_dialog/backends/win32_driver.cpp
  src/native_file_dialog/frontend.cpp
  src/native_file_dialog/helper_protocol.cpp
  src/native_file_dialog/backends/win32.cpp
  src/native_file_dialog/backends/win32_api.cpp
  src/native_file_dialog/backends/utf16.cpp
  src/text/ascii.cpp
  src/text/utf8.cpp
)
pids=()
for s in "${sources[@]}"; do
  "$cxx" -std=c++20 -Wall -Wextra -Wshadow -Werror -O1 -I"$src/src" -c "$src/$s" -o "$objs/$(basename "$s" .cpp).o" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done
"$cxx" "$objs"/*.o -o "$out" -lcomdlg32 -lshell32 -lole32 -luser32
# Every Windows call the backend makes must be imported from its DLL.
x86_64-w64-mingw32-objdump -p "$out" >"$objs/imports"
for f in GetOpenFileNameW GetSaveFileNameW SHBrowseForFolderW SHGetPathFromIDListW \
         CoTaskMemFree SendMessageW CoInitializeEx CoUninitialize; do
  grep -q "\b$f\b" "$objs/imports" || { echo "not imported: $f" >&2; exit 1; }
done
echo "built $out"
