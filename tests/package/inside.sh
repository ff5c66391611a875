#!/usr/bin/env bash
# Inside the sandbox, as root: the package installed on a machine that has none of its files,
# used as the README says, removed (the administrator's settings, the database, the machine's
# password key and the lock stay), installed again (the database there is kept), and purged.
set -euo pipefail
deb=$1 src=$2
fail() { echo "FAILED: $*" >&2; exit 1; }
quiet() { "$@" >/tmp/step.log 2>&1 || { cat /tmp/step.log >&2; fail "$*"; }; }
export DEBIAN_FRONTEND=noninteractive
unit=tovu-portforward-keep.service
wants=/etc/systemd/system/multi-user.target.wants/$unit

# A machine without the library: the sandbox's own defaults file goes first.
rm -rf /etc.defaults /var/lib/portforward /etc/portforward /etc/tovu
[ ! -e /usr/bin/pfctl ] || fail "pfctl is on the machine before the package"

quiet apt-get install -y "$deb"
grep -q 'sample router database is installed' /tmp/step.log || fail "postinst did not say it installed the database"
dpkg-query -L tovu-portforward >/tmp/files
for f in /usr/bin/pfctl /usr/bin/pf-apply /usr/bin/pf-storepass /usr/include/tovu/portforward.h \
         /usr/lib/pkgconfig/tovu-portforward.pc /usr/lib/cmake/TovuPortForward/TovuPortForwardConfig.cmake \
         /usr/lib/systemd/system/$unit /etc.defaults/tovuinfo.conf; do
  grep -qxF "$f" /tmp/files || fail "the package lacks $f"
done
ls /usr/lib/libtovuportforward.so.* /usr/lib/libtovucore.so.7 /usr/lib/libtovunetsdk.so.7 >/dev/null
grep -qxF /etc.defaults/tovuinfo.conf /var/lib/dpkg/info/tovu-portforward.conffiles || fail "the defaults file is no conffile"
grep -qxF "ExecStart=/usr/bin/pfctl keep" /usr/lib/systemd/system/$unit || fail "the unit runs another pfctl"
[ -L "$wants" ] || fail "the keep unit is not enabled"
# The libraries are known to the dynamic linker, the header and pkg-config to a compiler.
ldconfig -p | grep -q 'libtovuportforward.so' || fail "ldconfig does not list the library"
pkg-config --exists tovu-portforward || fail "pkg-config does not know tovu-portforward"

pfctl --help | grep -q 'Port forwarding on the gateway router' || fail "pfctl --help"
# keep, as the enabled unit runs it, waits for a router to be set up, saying so once.
timeout 2 pfctl --verbose keep 2>/tmp/keep.log && fail "keep ended by itself"
[ "$(grep -c 'nothing to keep yet' /tmp/keep.log)" = 1 ] || { cat /tmp/keep.log >&2; fail "keep does not wait quietly"; }
pfctl models | grep -qx 'samplenet: basic100' || fail "the sample database is not installed"

# A router, a rule and an apply, as the README shows them.
python3 "$src/tests/sim_router/sim_router.py" --personality a --port 8080 --password Sesame-1 \
    --ready-file /tmp/router.ready >/tmp/router.log 2>&1 &
for _ in $(seq 100); do [ -s /tmp/router.ready ] && break; sleep 0.1; done
[ -s /tmp/router.ready ] || fail "the simulated router did not start"
echo Sesame-1 | quiet pfctl router set 127.0.0.1 --brand samplenet --model basic100 --version 1.0 \
    --conn-port 8080 --user admin --password-stdin
quiet pfctl rules add --sport 8080 --rport 80 --proto tcp --ip 192.168.1.20
quiet pfctl apply
curl -s http://127.0.0.1:8080/debug/table.txt | grep -q '192.168.1.20' || fail "the router's table lacks the rule"
[ -f /etc/tovu/pf_secret.key ] || fail "no machine password key after router set"
[ -e /run/tovu-portforward.lock ] || fail "no lock after apply"

# Removed: the package's files go; what the administrator made, and the conffile, stay.
echo changed-by-admin=1 >>/etc.defaults/tovuinfo.conf
quiet apt-get remove -y tovu-portforward
while read -r f; do
  [ -d "$f" ] || [ "$f" = /etc.defaults/tovuinfo.conf ] || [ ! -e "$f" ] || fail "$f is left after the removal"
done </tmp/files
for f in /etc/portforward/router.conf /etc/portforward/rule.conf /etc/tovu/pf_secret.key /run/tovu-portforward.lock \
         /var/lib/portforward/routerdb_version; do
  [ -e "$f" ] || fail "$f went with the removal"
done
grep -q changed-by-admin /etc.defaults/tovuinfo.conf || fail "the administrator's defaults went with the removal"

# Installed again: the database already there is kept, the rules and router too.
echo 'marker' >/var/lib/portforward/kept-by-admin
quiet apt-get install -y "$deb"
! grep -q 'sample router database is installed' /tmp/step.log || fail "postinst installed over a database"
[ -e /var/lib/portforward/kept-by-admin ] || fail "the reinstall replaced /var/lib/portforward"
pfctl rules list | grep -q '192.168.1.20' || fail "the rule is gone after a reinstall"

# Purged: the settings, the key and the database go as well.
quiet apt-get purge -y tovu-portforward
for f in /etc/portforward /etc/tovu/pf_secret.key /var/lib/portforward /etc.defaults/tovuinfo.conf /usr/bin/pfctl; do
  [ ! -e "$f" ] || fail "$f is left after the purge"
done
[ ! -e "$wants" ] && [ ! -L "$wants" ] || fail "the unit is still enabled after the purge"
[ ! -L /etc/systemd/system/$unit ] || fail "the unit is still masked after the purge"
echo "the package installs, works, removes and purges: ok"
