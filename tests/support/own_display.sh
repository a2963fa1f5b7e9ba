#!/usr/bin/env bash
# Runs one GUI test on an X server of its own. Tests sharing a display take
# the keyboard focus from one another, and Tk drops key events for a window
# whose application has lost the focus.
#   own_display.sh TEST-EXECUTABLE [ARGS...]
set -uo pipefail

for arg in "$@"; do
  [[ "$arg" == --gtest_list_tests ]] && exec "$@"   # listing needs no display
done
if ! command -v Xvfb >/dev/null; then
  # The GUI fixture skips without a display, and fails under CI.
  exec "$@"
fi

dir=$(mktemp -d)
xvfb_pid=""
cleanup() {
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null
    # A server that does not end within seconds is not waited for longer:
    # the test's verdict is already in.
    for _ in {1..50}; do
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# Xvfb picks a free display number itself and writes it to the pipe: no race
# with other tests starting their own servers at the same moment.
mkfifo "$dir/number"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -dpi 96 -nolisten tcp \
  3>"$dir/number" >"$dir/xvfb.log" 2>&1 &
xvfb_pid=$!
number=""
read -r -t 20 number <"$dir/number" || true
if [[ ! "$number" =~ ^[0-9]+$ ]]; then
  echo "own_display: Xvfb did not start:" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$number"
# The pointer waits in a corner no test window covers.
xdotool mousemove 1279 1023 >/dev/null 2>&1 || true

"$@"
