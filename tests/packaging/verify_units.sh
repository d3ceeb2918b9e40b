#!/bin/sh
# verify_units.sh PREFIX
# Checks the systemd user units installed below PREFIX (PREFIX/lib/systemd/user,
# as a package unpacked or an install tree has them) with systemd-analyze
# verify, against the lumbrin-export and man page installed there too:
# ExecStart is pointed at PREFIX/bin and man looks in PREFIX/share/man.
set -eu
prefix=$(cd "$1" && pwd)
units=$prefix/lib/systemd/user
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for unit in "$units"/lumbrin-export@.service "$units"/lumbrin-export@.timer; do
  [ -f "$unit" ] || { echo "missing: $unit"; exit 1; }
  sed "s|^ExecStart=[^ ]*/lumbrin-export |ExecStart=$prefix/bin/lumbrin-export |" "$unit" >"$work/$(basename "$unit")"
done
grep -q "^ExecStart=$prefix/bin/lumbrin-export --profile %i --quiet\$" "$work/lumbrin-export@.service" ||
  { echo "ExecStart does not run lumbrin-export --profile %i --quiet"; exit 1; }
# A user manager needs a runtime folder, also where none runs (CI, root).
mkdir -p "$work/runtime"
# verify only warns of an unknown key or a bad value: any word from it fails.
XDG_RUNTIME_DIR=$work/runtime MANPATH=$prefix/share/man \
  systemd-analyze verify --user "$work/lumbrin-export@.service" "$work/lumbrin-export@.timer" >"$work/said" 2>&1 ||
  { cat "$work/said"; echo "systemd-analyze verify failed"; exit 1; }
if [ -s "$work/said" ]; then
  cat "$work/said"
  echo "systemd-analyze verify has something to say about the units"
  exit 1
fi
echo "systemd units ok"
