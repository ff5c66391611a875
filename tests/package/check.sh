#!/usr/bin/env bash
# The Debian package as an administrator meets it: packed from the build with cpack, then, in a
# throwaway copy of the machine, installed with apt-get, used against the simulated router,
# removed and purged (inside.sh). Needs root: dpkg rewrites the machine's package records.
set -euo pipefail
build=$1 src=$2 sandbox=$3
if [ "$(id -u)" != 0 ]; then
  echo "skipped: installing a package needs root"
  exit 77
fi
for tool in cpack dpkg-deb dpkg-shlibdeps apt-get; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (dpkg-dev, apt)"; exit 77; }
done
# Below the build folder, which the sandbox shows.
work=$(mktemp -d "$build/package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; echo "cpack failed"; exit 1; }
deb=$(ls "$work"/tovu-portforward_*.deb)
"$sandbox" -- /bin/bash "$src/tests/package/inside.sh" "$deb" "$src"
