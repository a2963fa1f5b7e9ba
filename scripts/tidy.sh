#!/usr/bin/env bash
# clang-tidy (the checks of .clang-tidy) over C++ sources of the tree.
#   scripts/tidy.sh            the sources the last commit and the work tree change
#   scripts/tidy.sh --all      every source file
#   scripts/tidy.sh FILE...    those files
# Needs build/compile_commands.json (any configure of build/ writes it).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ! -f build/compile_commands.json ]]; then
  echo "tidy: configure build/ first (cmake -S . -B build)" >&2
  exit 2
fi

files=()
if [[ $# -gt 0 && "$1" == "--all" ]]; then
  mapfile -t files < <(git ls-files 'src/*.cpp' 'tests/*.cpp' 'bench/*.cpp' 'tools/*.cpp')
elif [[ $# -gt 0 ]]; then
  files=("$@")
else
  base=HEAD
  git rev-parse -q --verify HEAD~1 >/dev/null && base=HEAD~1
  mapfile -t files < <({ git diff --name-only "$base"; git ls-files --others --exclude-standard; } |
    grep -E '^(src|tests|bench|tools)/.*\.cpp$' | sort -u)
fi

# Only files the build compiles (platform backends for other systems are not),
# but the layer probe, which its test builds to see it fail.
checked=()
for f in "${files[@]}"; do
  [[ "$f" == tests/layer_probe.cpp ]] && continue
  [[ -f "$f" ]] && grep -qF "\"$PWD/$f\"" build/compile_commands.json && checked+=("$f")
done
[[ ${#checked[@]} -eq 0 ]] && exit 0

# clang 14 (Debian 12's clang-tidy) cannot compile qpdf's JSON.hh as C++20: a
# vector of the class being defined, destroyed in an inline virtual destructor.
# The rest of such a file is still checked, so those two errors alone pass; any
# other diagnostic fails the run. Output is shown only for a file that fails.
tidy_one() {
  local out
  out=$(clang-tidy -p build --quiet "$1" 2>&1) && return 0
  if ! grep -E ': (error|warning): ' <<<"$out" |
    grep -qvE "incomplete type 'JSON'|__type_identity<JSON>"; then
    grep -q "incomplete type 'JSON'" <<<"$out" && return 0
  fi
  printf '%s\n' "$out" >&2
  return 1
}
export -f tidy_one
printf '%s\n' "${checked[@]}" | xargs -P "$(nproc)" -I{} bash -c 'tidy_one "$1"' _ {}
