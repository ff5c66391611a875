#!/bin/sh
# A real protocol router for the tests: miniupnpd in a namespace of its own ("rtr"), a far side
# ("wan") and a second LAN host ("nas2"); the calling process's own namespace is the first LAN
# host (192.168.77.11, 2001:db8:1::11). Every packet stays inside these namespaces.
# UPSTREAM=shared or UPSTREAM=private puts a provider's NAT ("prov") between the router and the far
# side: the router's WAN address is then 100.64.0.2 (the providers' shared space) or 10.0.0.2, the
# provider holds 11.0.0.1 and drops what the far side sends it, and routes IPv6 unchanged.
# SECURE_MODE=no lets a LAN host map ports to, and remove them from, other hosts.
# EXTRA_CONF adds lines to the daemon's configuration (ext_ip=11.0.0.1: a router hiding its address).
# SECOND=yes adds a second router ("rtr2", 192.168.77.2) on the same LAN with a way of its own to
# the far side (12.0.0.1), its daemon's files in DIR/2.
#   protocol_router.sh up TAG DIR       make the namespaces, load the firewall table, start the daemon
#   protocol_router.sh start TAG DIR    start the daemon again (after stop)
#   protocol_router.sh stop TAG DIR     stop the daemon (SIGTERM), waiting for its pid file to go
#   protocol_router.sh start2|stop2 TAG DIR   the same for the second router's daemon
#   protocol_router.sh down TAG DIR     stop everything and remove the namespaces
# TAG keeps the names of parallel tests apart; DIR holds the config, the leases, the pid and the log.
set -eu
cmd=$1 tag=$2 dir=$3
rtr=pfr$tag wan=pfw$tag nas2=pfn$tag prov=pfp$tag rtr2=pfs$tag
upstream=${UPSTREAM:-}

start() {
    ns=${1:-$rtr} d=${2:-$dir}
    : >"$d/log"
    # The daemon's syslog falls back to the console without /dev/log: keep that off the host.
    unshare -m sh -c "mount --bind /dev/null /dev/console 2>/dev/null; \
        exec ip netns exec $ns miniupnpd -d -f '$d/miniupnpd.conf' -P '$d/pid'" >>"$d/log" 2>&1 &
    i=0
    until grep -q "Listening for NAT-PMP" "$d/log" 2>/dev/null; do
        i=$((i + 1))
        if [ $i -gt 300 ]; then echo "miniupnpd did not start:" >&2; cat "$d/log" >&2; exit 1; fi
        sleep 0.01
    done
}

stop() {
    d=${1:-$dir}
    [ -f "$d/pid" ] || return 0
    kill -TERM "$(cat "$d/pid")" 2>/dev/null || true
    i=0
    while [ -f "$d/pid" ] && [ $i -lt 300 ]; do i=$((i + 1)); sleep 0.01; done
}

# The daemon's firewall table in namespace $1, its LAN on interface $2.
firewall() {
    ip netns exec "$1" nft -f - <<NFT
table inet miniupnpd {
    chain forward {
        type filter hook forward priority 0; policy drop;
        ct state established,related accept
        iifname "$2" accept
        meta l4proto ipv6-icmp accept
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
        meta nfproto ipv4 oifname "wan0" masquerade
    }
    chain prerouting_miniupnpd { }
    chain postrouting_miniupnpd { }
}
NFT
}

# The daemon's configuration in $1, its LAN on interface $2.
config() {
    cat >"$1/miniupnpd.conf" <<CONF
ext_ifname=wan0
listening_ip=$2
http_port=5000
enable_natpmp=yes
enable_upnp=yes
secure_mode=${SECURE_MODE:-yes}
system_uptime=no
lease_file=$1/leases
ext_ifname6=wan0
lease_file6=$1/leases6
upnp_table_name=miniupnpd
upnp_nat_table_name=miniupnpd
uuid=$(cat /proc/sys/kernel/random/uuid)
friendly_name=Test Gateway
model_number=7
${EXTRA_CONF:-}
allow 1024-65535 192.168.77.0/24 1-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
}

case $cmd in
up)
    # The daemon imports a lease file it finds: start from none.
    rm -rf "$dir"
    mkdir -p "$dir"
    for n in $rtr $wan $nas2; do ip netns add $n; done
    ip -n $rtr link add br-lan type bridge
    ip link add "l$tag" type veth peer name "a$tag" netns $rtr
    ip -n $rtr link add "b$tag" type veth peer name eth0 netns $nas2
    ip -n $rtr link set "a$tag" master br-lan
    ip -n $rtr link set "b$tag" master br-lan
    ip -n $wan link set lo up
    if [ -z "$upstream" ]; then
        ip link add "w$tag" type veth peer name wan0 netns $rtr
        ip link set "w$tag" netns $wan
        ip -n $wan link set "w$tag" name eth0
        ip -n $wan link set eth0 up
        ip -n $rtr addr add 11.0.0.1/24 dev wan0
        ip -n $rtr addr add 2001:db8:ff::1/64 dev wan0 nodad
        ip -n $wan addr add 11.0.0.2/24 dev eth0
        ip -n $wan addr add 2001:db8:ff::2/64 dev eth0 nodad
        ip -n $wan -6 route add 2001:db8:1::/64 via 2001:db8:ff::1
    else
        case $upstream in
        shared) inside=100.64.0 bits=10 ;;
        private) inside=10.0.0 bits=24 ;;
        *) echo "UPSTREAM is shared or private" >&2; exit 2 ;;
        esac
        ip netns add $prov
        ip link add "w$tag" type veth peer name wan0 netns $rtr
        ip link set "w$tag" netns $prov
        ip -n $prov link set "w$tag" name eth0
        ip -n $prov link add eth1 type veth peer name eth0 netns $wan
        for l in lo eth0 eth1; do ip -n $prov link set $l up; done
        ip -n $wan link set eth0 up
        ip -n $prov addr add $inside.1/$bits dev eth0
        ip -n $prov addr add 2001:db8:fe::1/64 dev eth0 nodad
        ip -n $prov addr add 11.0.0.1/24 dev eth1
        ip -n $prov addr add 2001:db8:ff::1/64 dev eth1 nodad
        ip -n $prov -6 route add 2001:db8:1::/64 via 2001:db8:fe::2
        ip netns exec $prov sysctl -q -w net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
        ip -n $rtr addr add $inside.2/$bits dev wan0
        ip -n $rtr addr add 2001:db8:fe::2/64 dev wan0 nodad
        ip -n $wan addr add 11.0.0.2/24 dev eth0
        ip -n $wan addr add 2001:db8:ff::2/64 dev eth0 nodad
        ip -n $wan -6 route add 2001:db8:1::/64 via 2001:db8:ff::1
        ip netns exec $prov nft -f - <<NFT
table ip provider {
    chain prerouting {
        type filter hook prerouting priority -150; policy accept;
        iifname "eth1" ct state new drop
    }
    chain postrouting {
        type nat hook postrouting priority 100; policy accept;
        oifname "eth1" masquerade
    }
}
NFT
    fi
    for l in lo wan0 br-lan "a$tag" "b$tag"; do ip -n $rtr link set $l up; done
    [ -z "$upstream" ] || ip -n $rtr route add default via $inside.1
    [ -z "$upstream" ] || ip -n $rtr -6 route add default via 2001:db8:fe::1
    ip -n $rtr addr add 192.168.77.1/24 dev br-lan
    ip -n $rtr addr add 2001:db8:1::1/64 dev br-lan nodad
    ip netns exec $rtr sysctl -q -w net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
    ip -n $nas2 link set lo up; ip -n $nas2 link set eth0 up
    ip -n $nas2 addr add 192.168.77.12/24 dev eth0
    ip -n $nas2 addr add 2001:db8:1::12/64 dev eth0 nodad
    ip -n $nas2 route add default via 192.168.77.1
    ip -n $nas2 -6 route add default via 2001:db8:1::1
    ip link set "l$tag" up
    ip addr add 192.168.77.11/24 dev "l$tag"
    ip addr add 2001:db8:1::11/64 dev "l$tag" nodad
    ip route replace default via 192.168.77.1
    ip -6 route replace default via 2001:db8:1::1
    firewall $rtr br-lan
    config "$dir" br-lan
    if [ -n "${SECOND:-}" ]; then
        # A second router on the same LAN (192.168.77.2, 2001:db8:1::2), its own way out
        # (12.0.0.1 towards the far side's 12.0.0.2): the one a new default gateway leads to.
        ip netns add $rtr2
        mkdir -p "$dir/2"
        ip -n $rtr link add "c$tag" type veth peer name lan0 netns $rtr2
        ip -n $rtr link set "c$tag" master br-lan
        ip -n $rtr link set "c$tag" up
        ip -n $wan link add eth1 type veth peer name wan0 netns $rtr2
        ip -n $wan link set eth1 up
        ip -n $wan addr add 12.0.0.2/24 dev eth1
        ip -n $wan addr add 2001:db8:fc::2/64 dev eth1 nodad
        for l in lo lan0 wan0; do ip -n $rtr2 link set $l up; done
        ip -n $rtr2 addr add 192.168.77.2/24 dev lan0
        ip -n $rtr2 addr add 2001:db8:1::2/64 dev lan0 nodad
        ip -n $rtr2 addr add 12.0.0.1/24 dev wan0
        ip -n $rtr2 addr add 2001:db8:fc::1/64 dev wan0 nodad
        ip netns exec $rtr2 sysctl -q -w net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
        firewall $rtr2 lan0
        config "$dir/2" lan0
        start $rtr2 "$dir/2"
    fi
    start
    ;;
start) start ;;
stop) stop ;;
start2) start $rtr2 "$dir/2" ;;
stop2) stop "$dir/2" ;;
down)
    stop
    stop "$dir/2"
    for n in $rtr $wan $nas2 $prov $rtr2; do ip netns del $n 2>/dev/null || true; done
    ip link del "l$tag" 2>/dev/null || true
    ;;
esac
