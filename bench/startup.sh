#!/usr/bin/env bash
# Start-up: the time from the exec to the main window mapped, on an X server
# of the benchmark's own without a window manager, for Quervel without a
# PC/SC service, with an empty reader and with the demo's card in the
# reader, beside a plain `wish` window (an empty script). Each cell: the
# median of 10 runs after a warm-up round, interleaved round by round, and
# the largest peak resident set size 1.5 s after the window mapped. The X
# server and the programs run at a real-time priority, so that other work
# on a shared machine disturbs the times less.
#   bench/startup.sh    (as root: the reader and the card are the demo's rig,
#                        scripts/demo_rig.sh, in a private mount namespace)
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."
if [[ $(id -u) -ne 0 ]]; then
  echo "bench/startup.sh: needs root (its reader is a pcscd of its own)" >&2
  exit 1
fi
if [[ "${QUERVEL_DEMO_NAMESPACE:-}" != 1 ]]; then
  cmake -S . -B build >/dev/null
  cmake --build build -j "$(nproc)" --target bench_startup demo_rig >/dev/null
fi
source scripts/rigs.sh
source scripts/demo_rig.sh
demo_rig_enter_namespace "$self" "$@"

xvfb_pid=""
cleanup() {
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  demo_rig_stop
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

demo_rig_start build
mkfifo "$RIG_DIR/display"
chrt -f 50 Xvfb -displayfd 4 -screen 0 1280x1024x24 -dpi 96 -nolisten tcp 4>"$RIG_DIR/display" >/dev/null 2>&1 &
xvfb_pid=$!
read -r -t 20 number <"$RIG_DIR/display"
export DISPLAY=":$number"
: >"$RIG_DIR/plain.tcl"

labels=("plain Tk: wish, an empty window"
        "Quervel, no PC/SC service"
        "Quervel, an empty reader (no card)"
        "Quervel, one card present")
bench="chrt -f 50 build/bin/bench_startup"
run() {  # run CASE: prints "MS KB"
  case $1 in
    0) $bench -- wish "$RIG_DIR/plain.tcl" ;;
    1) env "${DEMO_ENV[@]}" PCSCLITE_CSOCK_NAME="$RIG_DIR/no-pcscd.comm" $bench -- "$DEMO_PROGRAM" ;;
    2) env "${DEMO_ENV[@]}" $bench --card absent -- "$DEMO_PROGRAM" ;;
    3) env "${DEMO_ENV[@]}" $bench --card present -- "$DEMO_PROGRAM" ;;
  esac
}
declare -A times peak
for round in 0 1 2 3 4 5 6 7 8 9 10; do
  for c in 0 1 2 3; do
    ((c == 3)) && demo_rig_card insert
    read -r ms kb < <(run "$c")
    ((c == 3)) && demo_rig_card remove
    ((round == 0)) && continue  # warm-up
    times[$c]+="$ms "
    ((kb > ${peak[$c]:-0})) && peak[$c]=$kb
  done
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (v[int((NR + 1) / 2)] + v[int(NR / 2) + 1]) / 2 }'; }
base=$(median ${times[0]})
echo "Median of 10 runs after a warm-up (real-time priority); peak resident set size 1.5 s after the window mapped."
echo "$(nproc) cores, $(uname -r), $(date +%F), load average after: $(cut -d' ' -f1-3 /proc/loadavg)."
echo
echo "| start | to the window mapped | against plain Tk | peak RSS |"
echo "|---|---|---|---|"
for c in 0 1 2 3; do
  m=$(median ${times[$c]})
  awk -v l="${labels[$c]}" -v m="$m" -v b="$base" -v k="${peak[$c]}" \
    'BEGIN { printf "| %s | %.0f ms | %.2fx | %.1f MB |\n", l, m, m / b, k * 1024 / 1e6 }'
done
