# The demo's card, for scripts that run as root (scripts/demo.sh,
# bench/startup.sh). Sourced after scripts/rigs.sh.
#
# The rig runs in a private mount namespace with a private tmpfs on
# /run/pcscd, so that a pcscd of the desktop (and its socket) is neither seen
# nor disturbed: pcscd with a private reader configuration (rigs.sh), and
# build/bin/demo_rig, which makes the signer's token, the test PKI and a copy
# of the program in the rig's folder and puts the card in and out of the
# first reader. Everything is stopped by pid and the folder removed by
# demo_rig_stop.

DEMO_RIG_PID=""

# demo_rig_enter_namespace SCRIPT ARGS...: runs SCRIPT again in a private
# mount namespace, unless this is that run.
demo_rig_enter_namespace() {
  if [[ "${QUERVEL_DEMO_NAMESPACE:-}" == 1 ]]; then
    unset QUERVEL_DEMO_NAMESPACE
    return 0
  fi
  QUERVEL_DEMO_NAMESPACE=1 exec unshare --mount --propagation private -- bash "$@"
}

# demo_rig_start BUILD_DIR: sets DEMO_DIR, DEMO_PROGRAM, DEMO_ROOT (the test
# root, PEM) and DEMO_ENV (NAME=VALUE words for the program). The card is out.
demo_rig_start() {
  local build=$1 line
  # An empty /run/pcscd may be left behind where none existed: pcscd makes
  # the same folder itself.
  mkdir -p /run/pcscd
  mount -t tmpfs -o mode=0755,size=1m quervel-demo /run/pcscd || return 1
  RIG_PCSCD_LOCK=/run/pcscd/rig.lock rigs_start
  if [[ -z "${QUERVEL_TEST_VPCD_PORT:-}" ]]; then
    echo "demo: pcscd did not start" >&2
    return 1
  fi
  # The program may run as the person who started the demo: it reaches its
  # files through the rig's folder.
  chmod 711 "$RIG_DIR"
  coproc DEMO_RIG_IO { TMPDIR=$RIG_DIR exec "$build/bin/demo_rig" "$QUERVEL_TEST_PCSC_READER" "$QUERVEL_TEST_VPCD_PORT"; }
  DEMO_RIG_PID=$DEMO_RIG_IO_PID
  DEMO_RIG_OUT=${DEMO_RIG_IO[0]}
  DEMO_RIG_IN=${DEMO_RIG_IO[1]}
  DEMO_ENV=()
  while read -r -t 120 -u "$DEMO_RIG_OUT" line; do
    case $line in
      dir=*) DEMO_DIR=${line#dir=} ;;
      program=*) DEMO_PROGRAM=${line#program=} ;;
      root=*) DEMO_ROOT=${line#root=} ;;
      "env "*) DEMO_ENV+=("${line#env }") ;;
      ready) return 0 ;;
    esac
  done
  echo "demo: the card rig did not start" >&2
  return 1
}

# demo_rig_card insert|remove
demo_rig_card() {
  local reply=""
  echo "$1" >&"$DEMO_RIG_IN" || return 1
  read -r -t 20 -u "$DEMO_RIG_OUT" reply || reply="error: no answer from the card rig"
  if [[ "$reply" != ok ]]; then
    echo "demo: $reply" >&2
    return 1
  fi
}

demo_rig_stop() {
  if [[ -n "$DEMO_RIG_PID" ]]; then
    kill "$DEMO_RIG_PID" 2>/dev/null || true
    wait "$DEMO_RIG_PID" 2>/dev/null || true
    DEMO_RIG_PID=""
  fi
  rigs_stop
}
