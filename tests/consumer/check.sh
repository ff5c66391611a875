#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds a C caller against it twice: with
# pkg-config and with find_package.
set -euo pipefail
build=$1 src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
prefix=$work/prefix
libdir=$(ls -d "$prefix"/lib*/ | head -n1)
for f in libtovuportforward.so.2 libtovucore.so.7 libtovunetsdk.so.7; do
  test -e "$libdir/$f" || { echo "missing $f"; exit 1; }
done
test -f "$prefix/include/tovu/portforward.h" && test -f "$prefix/include/tovu/core.h"
test -f "$prefix/share/tovu-portforward/tovuinfo.conf"
test -f "$prefix/share/tovu-portforward/routerdb/samplenet/basic100/1.0/router.des"
# The keep unit runs the pfctl of the prefix installed to, not the one configured.
unit=$prefix/lib/systemd/system/tovu-portforward-keep.service
grep -qxF "ExecStart=$prefix/bin/pfctl keep" "$unit" || { echo "$unit runs another pfctl:"; grep ExecStart "$unit"; exit 1; }
# The installed programs, and only those, are there and find the installed libraries.
for tool in pfctl pf-apply pf-storepass; do
  env -u LD_LIBRARY_PATH "$prefix/bin/$tool" --help >/dev/null || { echo "installed $tool cannot start"; exit 1; }
done
[ ! -e "$prefix/bin/pf-dbtool" ] || { echo "pf-dbtool is installed: its work is 'pfctl db build'"; exit 1; }

export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c99 -Wall -Werror "$src/consumer.c" $(pkg-config --cflags --libs tovu-portforward) -o "$work/consumer-pc"
LD_LIBRARY_PATH="$libdir" "$work/consumer-pc"

cmake -S "$src" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer"
echo "consumer builds against the installed tree: ok"
