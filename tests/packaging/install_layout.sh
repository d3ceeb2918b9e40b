#!/bin/sh
# install_layout.sh CMAKE BUILD_DIR EXPECTED_LIST
# Installs the build into a temporary prefix and compares the files with
# EXPECTED_LIST exactly (nothing missing, no test tool or benchmark extra);
# the desktop entry must pass desktop-file-validate, the systemd units
# systemd-analyze verify, when those are installed.
set -eu
cmake=$1 build=$2 expected=$3
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
env -u DESTDIR "$cmake" --install "$build" --prefix "$root/prefix" >/dev/null
(cd "$root/prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort) >"$root/actual"
LC_ALL=C sort "$expected" >"$root/expected"
if ! diff -u "$root/expected" "$root/actual"; then
  echo "the installed files differ from $expected (- expected, + installed)"
  exit 1
fi
for size in 16 32 48 64 128 256; do
  png=$root/prefix/share/icons/hicolor/${size}x${size}/apps/lumbrin.png
  # PNG signature, then the IHDR width and height as 32-bit big-endian.
  dims=$(od -An -tu1 -j16 -N8 "$png" | tr -s ' ' | sed 's/^ //')
  want="0 0 $((size / 256)) $((size % 256)) 0 0 $((size / 256)) $((size % 256))"
  [ "$dims" = "$want" ] || { echo "$png: size bytes '$dims', want '$want'"; exit 1; }
done
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$root/prefix/share/applications/lumbrin.desktop"
fi
if command -v systemd-analyze >/dev/null; then
  sh "$(dirname "$0")/verify_units.sh" "$root/prefix"
fi
echo "install layout ok"
