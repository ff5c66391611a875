#!/bin/sh
# The demo, run inside tovu-sandbox by tovu-demo: nothing here touches the real machine.
#
# Three simulated routers listen on 127.0.0.1, 127.0.0.2 and 127.0.0.3, each with one old
# forwarding entry made by hand. The sample router database, gateway settings with stored
# passwords and a handful of rules are installed; pf-apply then applies the rules router by
# router. Each router's forwarding table must end up holding exactly the enabled rules meant for
# it, and nothing else but, on the basic router (whose model reads its table first and sends only
# what changed), the entry made by hand.
#
#   demo.sh BUILD_DIR SOURCE_DIR
set -eu

build=$1
src=$2
sim="$src/tests/sim_router/sim_router.py"
password='Demo-Pass-42'
appliance=192.168.1.10

pids=
cleanup() {
    for pid in $pids; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT INT TERM

mkdir -p /var/lib/portforward /etc/portforward
cp -R "$build/routerdb" /var/lib/portforward/routerdb
stored=$(printf '%s\n' "$password" | "$build/tools/pf-storepass")

# address personality model port, one router per line
routers='127.0.0.1 a basic100 8080
127.0.0.2 b form200 8080
127.0.0.3 c batch300 8080'

old_entry() {
    case $1 in
        a) table=port id=5 ;;
        *) table=rules id=null ;;
    esac
    printf '{"entries": [{"table": "%s", "id": %s, "name": "old", "proto": "tcp", "host": "192.168.1.99",' "$table" "$id"
    printf ' "ext": ["21"], "int": ["21"], "enabled": true}]}\n'
}

# The rules of one router: four enabled ones and a disabled one.
rules_for() {
    cat <<EOF
[web@$1]
enabled=1
r_ip=$1
s_ip=192.168.1.20
s_port=8080
r_port=80
protocol name=tcp
[remote@$1]
enabled=1
r_ip=$1
s_port=22,443
r_port=2222,8443
protocol name=tcp
[torrent@$1]
enabled=1
r_ip=$1
s_ip=192.168.1.30
s_port=6881-6889
r_port=16881-16889
protocol name=all
[media@$1]
enabled=1
r_ip=$1
s_port=53,5000-5002
r_port=5353,5000-5002
protocol name=udp
[desktop@$1]
enabled=0
r_ip=$1
s_port=3389
r_port=3389
protocol name=tcp
EOF
}

: > /etc/portforward/router.conf
: > /etc/portforward/rule.conf
echo "$routers" | while read -r addr personality model port; do
    old_entry "$personality" > "/tmp/sim-$personality.json"
    cat >> /etc/portforward/router.conf <<EOF
[$addr]
brand=samplenet
model=$model
version=1.0
conn_type=http
conn_port=$port
use_custom_account=on
user=admin
pass=$stored
EOF
    rules_for "$addr" >> /etc/portforward/rule.conf
done

for line in $(echo "$routers" | tr ' ' ':'); do
    IFS=: read -r addr personality model port <<EOF
$line
EOF
    python3 "$sim" --personality "$personality" --address "$addr" --port "$port" --password "$password" \
        --state "/tmp/sim-$personality.json" --ready-file "/tmp/sim-$personality.ready" &
    pids="$pids $!"
done
for personality in a b c; do
    n=0
    while [ ! -s "/tmp/sim-$personality.ready" ]; do
        n=$((n + 1))
        if [ $n -gt 100 ]; then echo "demo: simulated router $personality did not start" >&2; exit 1; fi
        sleep 0.1
    done
done

describe() {
    case $1 in
        a) echo "basic authentication, GET pages, one rule per request, ports and ranges on separate pages" ;;
        b) echo "form login with an MD5 digest, session cookie, form keys, port lists with ';' and ':'" ;;
        c) echo "digest authentication, the whole table in one request, commit after a pause" ;;
    esac
}

# Prints the router's table and compares its forwards with the enabled rules meant for it.
check_table() {
    curl -s "http://$1:$2/debug/table" | python3 -c '
import json, sys
table = json.load(sys.stdin)
kept = sys.argv[2] == "kept"
expected = sorted([
    ["tcp", "80", "192.168.1.20", "8080"],
    ["tcp", "2222", sys.argv[1], "22"],
    ["tcp", "8443", sys.argv[1], "443"],
    ["both", "16881-16889", "192.168.1.30", "6881-6889"],
    ["udp", "5353", sys.argv[1], "53"],
    ["udp", "5000-5002", sys.argv[1], "5000-5002"],
] + ([["tcp", "21", "192.168.1.99", "21"]] if kept else []))
print("   forwarding table:")
for e in table["entries"]:
    where = e["table"] if e["id"] is None else "%s %s" % (e["table"], e["id"])
    pairs = ", ".join("%s -> %s:%s" % (x, e["host"], y) for x, y in zip(e["ext"], e["int"]))
    print("     %-8s %-5s %-8s %s" % (where, e["proto"], e["name"], pairs))
if table["forwards"] == expected:
    print("   ok: exactly the 4 enabled rules for this router (%d forwards), %s" %
          (len(expected) - kept, "and the entry made by hand, left alone" if kept else "the old entry is gone"))
    sys.exit(0)
print("   MISMATCH, expected forwards:")
for f in expected:
    print("     %s %s -> %s:%s" % tuple(f))
sys.exit(1)
' "$appliance" "$3"
}

status=0
for line in $(echo "$routers" | tr ' ' ':'); do
    IFS=: read -r addr personality model port <<EOF
$line
EOF
    echo
    echo "== $addr  samplenet/$model/1.0: $(describe "$personality")"
    "$build/tools/pf-apply" --router "$addr" --src-ip "$appliance" || status=1
    # The basic model reads the table first and leaves entries made by hand alone.
    kept=gone
    [ "$personality" = a ] && kept=kept
    check_table "$addr" "$port" "$kept" || status=1
done

echo
if [ $status -eq 0 ]; then
    echo "demo: every router holds exactly the rules applied to it"
else
    echo "demo: FAILED"
fi
exit $status
