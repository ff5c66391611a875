#!/bin/sh
# A real protocol router for the tests: miniupnpd in a namespace of its own ("rtr"), a far side
# ("wan") and a second LAN host ("nas2"); the calling process's own namespace is the first LAN
# host (192.168.77.11). Every packet stays inside these namespaces.
#   protocol_router.sh up TAG DIR       make the namespaces, load the firewall table, start the daemon
#   protocol_router.sh start TAG DIR    start the daemon again (after stop)
#   protocol_router.sh stop TAG DIR     stop the daemon (SIGTERM), waiting for its pid file to go
#   protocol_router.sh down TAG DIR     stop everything and remove the namespaces
# TAG keeps the names of parallel tests apart; DIR holds the config, the leases, the pid and the log.
# SECURE_MODE=no lets any LAN host map ports for another; EXTRA_CONF adds lines to the config.
set -eu
cmd=$1 tag=$2 dir=$3
rtr=pfr$tag wan=pfw$tag nas2=pfn$tag

start() {
    : >"$dir/log"
    # The daemon's syslog falls back to the console without /dev/log: keep that off the host.
    unshare -m sh -c "mount --bind /dev/null /dev/console 2>/dev/null; \
        exec ip netns exec $rtr miniupnpd -d -f '$dir/miniupnpd.conf' -P '$dir/pid'" >>"$dir/log" 2>&1 &
    i=0
    until grep -q "Listening for NAT-PMP" "$dir/log" 2>/dev/null; do
        i=$((i + 1))
        if [ $i -gt 300 ]; then echo "miniupnpd did not start:" >&2; cat "$dir/log" >&2; exit 1; fi
        sleep 0.01
    done
}

stop() {
    [ -f "$dir/pid" ] || return 0
    kill -TERM "$(cat "$dir/pid")" 2>/dev/null || true
    i=0
    while [ -f "$dir/pid" ] && [ $i -lt 300 ]; do i=$((i + 1)); sleep 0.01; done
}

case $cmd in
up)
    # The daemon imports a lease file it finds: start from none.
    rm -rf "$dir"
    mkdir -p "$dir"
    for n in $rtr $wan $nas2; do ip netns add $n; done
    ip link add "w$tag" type veth peer name wan0 netns $rtr
    ip link set "w$tag" netns $wan
    ip -n $wan link set "w$tag" name eth0
    ip -n $rtr link add br-lan type bridge
    ip link add "l$tag" type veth peer name "a$tag" netns $rtr
    ip -n $rtr link add "b$tag" type veth peer name eth0 netns $nas2
    ip -n $rtr link set "a$tag" master br-lan
    ip -n $rtr link set "b$tag" master br-lan
    for l in lo wan0 br-lan "a$tag" "b$tag"; do ip -n $rtr link set $l up; done
    ip -n $rtr addr add 11.0.0.1/24 dev wan0
    ip -n $rtr addr add 192.168.77.1/24 dev br-lan
    ip netns exec $rtr sysctl -q -w net.ipv4.ip_forward=1
    ip -n $wan link set lo up; ip -n $wan link set eth0 up
    ip -n $wan addr add 11.0.0.2/24 dev eth0
    ip -n $nas2 link set lo up; ip -n $nas2 link set eth0 up
    ip -n $nas2 addr add 192.168.77.12/24 dev eth0
    ip -n $nas2 route add default via 192.168.77.1
    ip link set "l$tag" up
    ip addr add 192.168.77.11/24 dev "l$tag"
    ip route replace default via 192.168.77.1
    ip netns exec $rtr nft -f - <<NFT
table inet miniupnpd {
    chain forward {
        type filter hook forward priority 0; policy drop;
        ct state established,related accept
        iifname "br-lan" accept
        jump miniupnpd
    }
    chain miniupnpd { }
    chain prerouting {
        type nat hook prerouting priority -100; policy accept;
        jump prerouting_miniupnpd
    }
    chain postrouting {
        type nat hook postrouting priority 100; policy accept;
        jump postrouting_miniupnpd
        oifname "wan0" masquerade
    }
    chain prerouting_miniupnpd { }
    chain postrouting_miniupnpd { }
}
NFT
    cat >"$dir/miniupnpd.conf" <<CONF
ext_ifname=wan0
listening_ip=br-lan
http_port=5000
enable_natpmp=yes
enable_upnp=yes
secure_mode=${SECURE_MODE:-yes}
system_uptime=no
lease_file=$dir/leases
upnp_table_name=miniupnpd
upnp_nat_table_name=miniupnpd
uuid=$(cat /proc/sys/kernel/random/uuid)
friendly_name=Test Gateway
model_number=7
${EXTRA_CONF:-}
allow 1024-65535 192.168.77.0/24 1-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
    start
    ;;
start) start ;;
stop) stop ;;
down)
    stop
    for n in $rtr $wan $nas2; do ip netns del $n 2>/dev/null || true; done
    ip link del "l$tag" 2>/dev/null || true
    ;;
esac
