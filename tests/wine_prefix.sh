#!/bin/sh
# Makes a Wine prefix that the Wine tests copy: removes what an earlier run left (the prefixes and
# the servers' directories under TMPDIR that Debian's Wine names in each prefix's file
# "wineserver"), lets wineboot initialise a new one of the given kind (win64 for the x86-64
# build, win32 for the i686 build), and waits until its wineserver has written the registry and
# ended.
#   wine_prefix.sh <wine loader> <wineserver> <win64|win32> <prefix>
set -eu
wine=$1 server=$2 arch=$3 prefix=$4
for f in "$prefix/wineserver" "$prefix".tests/*/wineserver; do
  [ -f "$f" ] || continue
  name=$(cat "$f")
  case $name in
  */*) ;;
  wine-?*) rm -rf "${TMPDIR:-/tmp}/$name" ;;
  esac
done
rm -rf "$prefix" "$prefix.tests"
export WINEPREFIX="$prefix" WINEARCH="$arch" WINEDEBUG=-all
"$wine" wineboot -i
"$server" -w
test -f "$prefix/system.reg"
