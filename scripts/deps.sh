#!/usr/bin/env bash
# Installs the Debian 12 packages Quervel needs that are missing.
#   scripts/deps.sh run    what building and running the program needs
#   scripts/deps.sh demo   that, plus the demo's card (scripts/demo.sh)
#   scripts/deps.sh test   that, plus the test rigs and independent checkers
set -euo pipefail

build_pkgs=(
  build-essential cmake pkg-config gettext librsvg2-bin
  libssl-dev libcurl4-openssl-dev libqpdf-dev zlib1g-dev libpcsclite-dev libp11-kit-dev
  libffi-dev tcl8.6-dev tk8.6-dev tcl-dev tk-dev libx11-dev nlohmann-json3-dev libgtest-dev
  pcscd fonts-dejavu-core
  libgtk-3-dev qtbase5-dev
)
# The demo's card (scripts/demo.sh): token, test PKI, virtual reader.
demo_pkgs=(
  softhsm2 opensc openssl vsmartcard-vpcd
)
test_pkgs=(
  libbenchmark-dev clang clang-tidy libclang-rt-14-dev
  p11-kit pcsc-tools
  xvfb x11-utils xdotool imagemagick openbox
  poppler-utils qpdf libnss3-tools mupdf-tools
  locales-all libc-l10n
  g++-mingw-w64-x86-64-posix
)

case "${1:-test}" in
  run) wanted=("${build_pkgs[@]}") ;;
  demo) wanted=("${build_pkgs[@]}" "${demo_pkgs[@]}") ;;
  test) wanted=("${build_pkgs[@]}" "${demo_pkgs[@]}" "${test_pkgs[@]}") ;;
  *) echo "usage: $0 run|demo|test" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
echo "Installing: ${missing[*]}" >&2
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
