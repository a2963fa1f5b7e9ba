# shellcheck shell=bash
# Shared by the benchmark scripts (sourced): times the commands a user runs
# side by side and prints the medians with their ratios.
#
#   bench_setup BUILD_DIR WORK_DIR    builds bench_timeit and bench_floor
#   bench_before CMD...               run, untimed, before every timed run
#   bench_row ROW LABEL               names a table row
#   bench_cell ROW COLUMN STDIN CMD...  the command of one cell
#   bench_run ROUNDS                  a warm-up round, then ROUNDS rounds; a
#                                     command that fails ends the run, unless
#                                     BENCH_ANY_STATUS is set (what the
#                                     command ended with is the script's to tell)
#   bench_table HEADING "COLUMNS" UNIT FLOOR ROW...
#                                     a Markdown table of medians; with a
#                                     FLOOR row (else "-") each time is also
#                                     given as a multiple of the floor's;
#                                     UNIT "MiB" names columns as sizes
#   bench_ratios "COLUMNS" UNIT LABEL:ROW_A/ROW_B...
#                                     a Markdown table of A's time over B's
#
# Every round runs each cell once, all cells in turn (in the order they
# were given), so that a busy moment of a shared machine spreads over all
# of them; a cell's time is the median of its rounds and its memory the
# largest peak resident set size. Each command is timed by bench_timeit
# alone, from its start to its reaping, without the cost of the shell or of
# other tools around it.

BENCH_KEYS=()
BENCH_BEFORE=()
declare -A BENCH_LABEL BENCH_CMD BENCH_STDIN BENCH_TIMES BENCH_RSS

bench_setup() {
  cmake --build "$1" -j "$(nproc)" --target bench_timeit bench_floor >/dev/null
  BENCH_TIMEIT=$1/bin/bench_timeit
  BENCH_FLOOR=$1/bin/bench_floor
  BENCH_ERR=$2/bench-stderr
}

bench_before() { BENCH_BEFORE=("$@"); }

bench_row() { BENCH_LABEL[$1]=$2; }

bench_cell() {
  local key=$1,$2 stdin=$3
  shift 3
  BENCH_KEYS+=("$key")
  BENCH_STDIN[$key]=$stdin
  BENCH_CMD[$key]=$(printf '%q ' "$@")
}

bench_run() {
  local round key out
  local -a cmd
  BENCH_ROUNDS=$1
  for ((round = 0; round <= BENCH_ROUNDS; round++)); do
    echo "round $round of $BENCH_ROUNDS..." >&2
    for key in "${BENCH_KEYS[@]}"; do
      eval "cmd=(${BENCH_CMD[$key]})"
      ((${#BENCH_BEFORE[@]} == 0)) || "${BENCH_BEFORE[@]}"
      if ! out=$("$BENCH_TIMEIT" "${BENCH_STDIN[$key]}" "$BENCH_ERR" "${cmd[@]}") &&
        [[ -z ${BENCH_ANY_STATUS:-} || -z $out ]]; then
        echo "failed: ${cmd[*]}: $(cat "$BENCH_ERR")" >&2
        exit 1
      fi
      ((round == 0)) && continue  # warm-up
      BENCH_TIMES[$key]+="${out% *} "
      if ((${out#* } > ${BENCH_RSS[$key]:-0})); then BENCH_RSS[$key]=${out#* }; fi
    done
  done
}

bench_median() {  # bench_median KEY: seconds
  printf '%s\n' ${BENCH_TIMES[$1]} | sort -g |
    awk '{ t[NR] = $1 } END { print (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }'
}

bench_header() {  # bench_header HEADING "COLUMNS" UNIT
  local c
  printf '| %s |' "$1"
  for c in $2; do
    if [[ $3 != MiB ]]; then
      printf ' %s |' "$c"
    elif ((c % 1024)); then
      printf ' %s MiB |' "$c"
    else
      printf ' %s GiB |' $((c / 1024))
    fi
  done
  printf '\n|---|'
  for c in $2; do printf -- '---|'; done
  printf '\n'
}

bench_table() {
  local heading=$1 columns=$2 unit=$3 floor=$4 row c
  shift 4
  bench_header "$heading" "$columns" "$unit"
  for row in "$@"; do
    printf '| %s |' "${BENCH_LABEL[$row]}"
    for c in $columns; do
      if [[ $floor == - ]]; then
        awk -v t="$(bench_median "$row,$c")" -v k="${BENCH_RSS[$row,$c]}" \
          'BEGIN { printf " %.3f s, %.1f MB |", t, k * 1024 / 1e6 }'
      else
        awk -v t="$(bench_median "$row,$c")" -v f="$(bench_median "$floor,$c")" -v k="${BENCH_RSS[$row,$c]}" \
          'BEGIN { printf " %.3f s (%.2fx), %.1f MB |", t, t / f, k * 1024 / 1e6 }'
      fi
    done
    printf '\n'
  done
}

bench_ratios() {
  local columns=$1 unit=$2 entry label a b c
  shift 2
  bench_header ratio "$columns" "$unit"
  for entry in "$@"; do
    label=${entry%%:*}
    a=${entry##*:}
    b=${a#*/}
    a=${a%/*}
    printf '| %s |' "$label"
    for c in $columns; do
      awk -v a="$(bench_median "$a,$c")" -v b="$(bench_median "$b,$c")" 'BEGIN { printf " %.2f |", a / b }'
    done
    printf '\n'
  done
}

bench_machine() {
  echo "Median of $BENCH_ROUNDS runs after a warm-up, alternating: wall time (times the floor's), peak RSS."
  echo "$(nproc) cores, $(uname -r), $(date -u +%Y-%m-%d), load average after: $(cut -d' ' -f1-3 /proc/loadavg)."
}
