#!/bin/sh
# Makes a Wine prefix that the Wine tests copy: removes what an earlier run left, lets wineboot
# initialise a new one of the given kind (win64 for the x86-64 build, win32 for the i686 build),
# and waits until its wineserver has written the registry and ended.
#   wine_prefix.sh <wine loader> <wineserver> <win64|win32> <prefix>
set -eu
wine=$1 server=$2 arch=$3 prefix=$4
rm -rf "$prefix" "$prefix.tests"
export WINEPREFIX="$prefix" WINEARCH="$arch" WINEDEBUG=-all
"$wine" wineboot -i
"$server" -w
test -f "$prefix/system.reg"
