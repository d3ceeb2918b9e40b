#!/bin/sh
# headless_output.sh REGEX PROGRAM ARGS...
# Runs PROGRAM with no display of any kind and passes when it exits 0, says
# nothing on stderr and its stdout has a line matching REGEX (grep -E).
set -u
regex=$1
shift
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$@" >"$out" 2>"$err"
status=$?
if [ "$status" -ne 0 ] || [ -s "$err" ] || ! grep -Eq -e "$regex" "$out"; then
  echo "exit status $status; stdout:"; cat "$out"; echo "stderr:"; cat "$err"
  exit 1
fi
cat "$out"
