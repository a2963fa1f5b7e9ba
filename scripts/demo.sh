#!/usr/bin/env bash
# Quervel without a card: builds what it needs, makes a throwaway test PKI
# and a SoftHSM token with a qualified signer certificate, shows the token as
# a card in a virtual reader (a private pcscd, the vsmartcard reader and our
# virtual card) and starts Quervel against it. Every argument goes to the
# program. The token "Quervel Demo" has the PIN 12345678 (PUK 87654321); the
# program's copy trusts the test root, so what it signs validates.
#
#   scripts/demo.sh [QUERVEL-ARGS...]
#   scripts/demo.sh --insert | --remove    (another terminal: the card in or out)
#
# Keys in the demo's terminal: i puts the card in, r takes it out, q closes
# Quervel. The rig needs root (sudo is asked for) and runs in a private mount
# namespace: a pcscd of the desktop is not disturbed. Everything it starts
# is stopped when Quervel closes or on Ctrl+C, and its folder is removed.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."

control_file() {  # the running demo's control pipe
  local found=() f
  for f in /tmp/quervel-rigs-*/demo-control; do
    [[ -p "$f" ]] && found+=("$f")
  done
  if [[ ${#found[@]} -ne 1 ]]; then
    echo "demo: ${#found[@]} running demos found (need one)" >&2
    return 1
  fi
  echo "${found[0]}"
}

case "${1:-}" in
  --insert | --remove)
    if [[ $(id -u) -ne 0 ]]; then
      exec sudo -- bash "$self" "$1"
    fi
    fifo=$(control_file)
    # A demo that died without cleaning up reads no more: do not hang.
    timeout 5 bash -c 'echo "$1" >"$2"' _ "${1#--}" "$fifo"
    exit
    ;;
esac

if [[ "${QUERVEL_DEMO_STAGE:-}" != rig ]]; then
  # As the person who started it: packages, then the build.
  scripts/deps.sh demo
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build --target demo_rig -j "$(nproc)"
  keep=(QUERVEL_DEMO_STAGE=rig)
  for name in DISPLAY XAUTHORITY WAYLAND_DISPLAY XDG_RUNTIME_DIR XDG_CURRENT_DESKTOP DBUS_SESSION_BUS_ADDRESS \
    LANG LANGUAGE LC_ALL LC_MESSAGES QUERVEL_LANG QUERVEL_THEME QUERVEL_DEBUG; do
    [[ -n "${!name:-}" ]] && keep+=("$name=${!name}")
  done
  if [[ -z "${XAUTHORITY:-}" && -f "${HOME:-/nonexistent}/.Xauthority" ]]; then
    keep+=("XAUTHORITY=$HOME/.Xauthority")
  fi
  if [[ $(id -u) -ne 0 ]]; then
    exec sudo -- env "${keep[@]}" bash "$self" "$@"
  fi
  export QUERVEL_DEMO_STAGE=rig
fi

source scripts/rigs.sh
source scripts/demo_rig.sh
demo_rig_enter_namespace "$self" "$@"
unset QUERVEL_DEMO_STAGE

app_pid=""
cleanup() {
  if [[ -n "$app_pid" ]]; then
    kill "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  fi
  exec 8>&- 2>/dev/null || true
  demo_rig_stop
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

demo_rig_start build
control="$RIG_DIR/demo-control"
mkfifo -m 600 "$control"
# Read-write, so that opening never blocks and the last writer never ends it.
exec 8<>"$control"

# The program's temporary files go into the rig's folder, which goes with
# the rig even when the program is stopped before it can clean up.
mkdir -m 700 "$RIG_DIR/tmp"
DEMO_ENV+=("TMPDIR=$RIG_DIR/tmp")
# Started through sudo: the program runs as that person, with their home.
run_as=()
if [[ -n "${SUDO_UID:-}" && "${SUDO_UID}" != 0 ]]; then
  chown -R "$SUDO_UID:$SUDO_GID" "$DEMO_DIR" "$RIG_DIR/tmp"
  IFS=: read -r user _ _ _ _ home _ < <(getent passwd "$SUDO_UID")
  run_as=(setpriv "--reuid=$SUDO_UID" "--regid=$SUDO_GID" --init-groups
    env "HOME=$home" "USER=$user" "LOGNAME=$user")
fi

card() {  # card insert|remove
  if demo_rig_card "$1"; then
    [[ $1 == insert ]] && echo "demo: card in" || echo "demo: card out"
  fi
}

card insert
"${run_as[@]}" env "${DEMO_ENV[@]}" "$DEMO_PROGRAM" "$@" &
app_pid=$!

cat <<EOF
Quervel demo: the token "Quervel Demo" (PIN 12345678, PUK 87654321) is a card
in "$QUERVEL_TEST_PCSC_READER"; the copy of Quervel trusts the test root
$DEMO_ROOT.
Keys here: i puts the card in, r takes it out, q closes Quervel.
From another terminal: scripts/demo.sh --insert | --remove
EOF

interactive=0
[[ -t 0 ]] && interactive=1
quit=0
while kill -0 "$app_pid" 2>/dev/null; do
  if ((interactive)); then
    key=""
    if read -rsn1 -t 0.2 key; then
      case $key in
        i) card insert ;;
        r) card remove ;;
        q)
          quit=1
          kill "$app_pid" 2>/dev/null || true
          ;;
      esac
    fi
  else
    sleep 0.2
  fi
  while read -r -t 0 -u 8 && read -r -u 8 line; do
    case $line in
      insert | remove) card "$line" ;;
    esac
  done
done
status=0
wait "$app_pid" || status=$?
app_pid=""
((quit)) && status=0
exit "$status"
