# Test rigs started and stopped (by pid) by scripts/test.sh. Sourced.
# With CI=true a rig that cannot start fails the run; elsewhere the tests
# that need it skip with a message.

RIG_PIDS=()
RIG_DIR=""

rig_failed() {
  echo "rig: $*" >&2
  if [[ "${CI:-}" == "true" ]]; then
    exit 1
  fi
}

wait_for() {  # wait_for SECONDS CMD...: polls until CMD succeeds
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

port_in_use() {  # port_in_use PORT: something listens on it
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

pcscd_up() {  # pcscd_up PIDFILE: the rig's pcscd runs and has its socket
  local pid
  pid=$(cat "$1" 2>/dev/null) || return 1
  [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null && test -S /run/pcscd/pcscd.comm
}

# pcscd with a private reader configuration: one vpcd entry on a free port
# (two readers, on PORT and PORT+1), never the packaged one. It runs under a
# small loop that starts it again when a test stops it (the current pid is in
# $QUERVEL_TEST_PCSCD_PIDFILE); stopping the loop stops pcscd.
start_pcscd() {
  if [[ $(id -u) -ne 0 ]]; then
    rig_failed "pcscd needs root"
    return 0
  fi
  # One test run at a time owns pcscd, also while a test restarts it: the
  # loop below keeps the lock (fd 9) for as long as it runs. A rig in a
  # private mount namespace (scripts/demo.sh) names a lock of its own.
  exec 9>>"${RIG_PCSCD_LOCK:-/tmp/quervel-pcscd.lock}"
  if ! flock -n 9; then
    exec 9>&-
    rig_failed "another test run uses pcscd"
    return 0
  fi
  if [[ -e /run/pcscd/pcscd.comm ]]; then
    exec 9>&-
    rig_failed "pcscd is already running (stop it, or its systemd socket, first)"
    return 0
  fi
  local port="" try
  for try in 1 2 3 4 5 6 7 8 9 10; do
    port=$((20000 + 2 * (RANDOM % 20000)))
    port_in_use "$port" || port_in_use $((port + 1)) || break
    port=""
  done
  if [[ -z "$port" ]]; then
    exec 9>&-
    rig_failed "no free port pair for vpcd"
    return 0
  fi
  local conf="$RIG_DIR/reader.conf.d" pidfile="$RIG_DIR/pcscd.pid"
  mkdir -p "$conf"
  printf 'FRIENDLYNAME "Quervel Test Reader"\nDEVICENAME /dev/null:0x%X\nLIBPATH /usr/lib/pcsc/drivers/serial/libifdvpcd.so\nCHANNELID 0x%X\n' \
    "$port" "$port" >"$conf/vpcd"
  (
    stop="" child=""
    trap 'stop=1; [[ -n "$child" ]] && kill "$child" 2>/dev/null' TERM
    while [[ -z "$stop" ]]; do
      pcscd --foreground -c "$conf" >>"$RIG_DIR/pcscd.log" 2>&1 9>&- &
      child=$!
      echo "$child" >"$pidfile"
      wait "$child" || true
      wait "$child" 2>/dev/null || true
      [[ -z "$stop" ]] && sleep 0.5
    done
  ) &
  local keeper=$!
  exec 9>&-
  if wait_for 10 pcscd_up "$pidfile"; then
    RIG_PIDS+=("$keeper")
    export QUERVEL_TEST_VPCD_PORT="$port"
    export QUERVEL_TEST_PCSC_READER="Quervel Test Reader 00 00"
    export QUERVEL_TEST_PCSC_READER2="Quervel Test Reader 00 01"
    export QUERVEL_TEST_PCSCD_PIDFILE="$pidfile"
  else
    kill "$keeper" 2>/dev/null || true
    wait "$keeper" 2>/dev/null || true
    rig_failed "pcscd did not start (see $RIG_DIR/pcscd.log)"
  fi
}

rigs_start() {
  RIG_DIR=$(mktemp -d /tmp/quervel-rigs-XXXXXX)
  export QUERVEL_TEST_RIG_DIR="$RIG_DIR"
  start_pcscd
}

rigs_stop() {
  local pid
  for pid in "${RIG_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  RIG_PIDS=()
  [[ -n "$RIG_DIR" ]] && rm -rf "$RIG_DIR"
  RIG_DIR=""
}
