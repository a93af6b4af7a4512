#!/usr/bin/env bash
# Boot services benchmark, beside the reference servers in the same run: TFTP downloads
# of one file by curl (block sizes 1468 and 4092; one client, then 16 at once) from Omra
# and from tftpd-hpa (in.tftpd -L), and DHCP leases per second, DISCOVER to ACK, for 1000
# MACs from the bench's own client, against Omra and dnsmasq. Servers run as plain
# processes in a server namespace, the clients in another one on the same bridge. Root.
#
#   bench/pxe-bench.sh [BUILD_DIR]      (default: build; PXE_BENCH_MB sets the file size, 100)
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin" LC_ALL=C
root_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root_dir/build}" && pwd)
server_bin=$build/pxe/pxe_test_server
dhcp_bin=$build/bench/bench_dhcp
for b in "$server_bin" "$dhcp_bin"; do [ -x "$b" ] || { echo "no $b: build first" >&2; exit 1; }; done
for t in curl in.tftpd dnsmasq ip cmp; do
  command -v "$t" >/dev/null || { echo "needs $t (bash scripts/setup.sh)" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "needs root: network namespaces" >&2; exit 1; }
mb=${PXE_BENCH_MB:-100}

id=$$
srv=pxbs$id cli=pxbc$id br=pxbr$id
work=$(mktemp -d "${TMPDIR:-/tmp}/pxe-bench.XXXXXX")
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.5
  ip netns del "$srv" 2>/dev/null || true
  ip netns del "$cli" 2>/dev/null || true
  ip link del "$br" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# MTU 9000: a 4 KB block travels unfragmented (lost fragments stall curl for a minute,
# whichever server sends).
ip link add "$br" type bridge && ip link set "$br" mtu 9000 up
n=0
for ns in "$srv" "$cli"; do
  n=$((n + 1))
  ip netns add "$ns"
  ip link add "pxbv$id$n" type veth peer name eth0 netns "$ns"
  ip link set "pxbv$id$n" master "$br" mtu 9000 up
  ip -n "$ns" addr add "10.216.0.$n/16" brd + dev eth0
  ip -n "$ns" link set eth0 mtu 9000 up
  ip -n "$ns" link set lo up
  ip -n "$ns" route add default dev eth0
done
server=10.216.0.1

mkdir -p "$work/root"
head -c "${mb}M" /dev/urandom >"$work/root/big"
chmod 755 "$work/root" && chmod 644 "$work/root/big"

# Starts a server in the server namespace; its pid joins the clean-up list.
start() { ip netns exec "$srv" "$@" >"$work/server.out" 2>&1 & pids+=($!); last=$!; }
stop() { kill "$last" 2>/dev/null || true; wait "$last" 2>/dev/null || true; }
now() { date +%s.%N; }

# MB/s of one download, then of 16 at once, for each block size.
tftp_figures() {
  local name=$1
  for bs in 1468 4092; do
    local t0 t1
    t0=$(now)
    ip netns exec "$cli" curl -sS --tftp-blksize "$bs" -o "$work/got" "tftp://$server/big"
    t1=$(now)
    cmp -s "$work/got" "$work/root/big" || echo "  $name: the download differs!"
    local one
    one=$(echo "$mb / ($t1 - $t0)" | bc -l)
    t0=$(now)
    local clients=()
    for i in $(seq 1 16); do
      ip netns exec "$cli" curl -sS --tftp-blksize "$bs" -o "$work/got$i" "tftp://$server/big" & clients+=($!)
    done
    for c in "${clients[@]}"; do wait "$c" || echo "  $name: a client failed ($?)"; done
    t1=$(now)
    local all
    all=$(echo "16 * $mb / ($t1 - $t0)" | bc -l)
    rm -f "$work"/got*
    printf "  %-10s blksize %4d: one client %7.1f MB/s, 16 clients %7.1f MB/s in all\n" "$name" "$bs" "$one" "$all"
  done
}

# Leases per second, one transaction at a time and 16 in flight; each run a fresh server.
dhcp_figures() {
  local name=$1
  shift
  for window in 1 16; do
    start "$@"
    for _ in $(seq 1 100); do [ -z "$ready" ] || grep -q "$ready" "$work/server.out" 2>/dev/null && break; sleep 0.1; done
    sleep 0.3
    printf "  %-10s %2d in flight: " "$name" "$window"
    ip netns exec "$cli" "$dhcp_bin" run 1000 "$window" || true
    stop
  done
}

echo "TFTP, a $mb MB file by curl"
mkdir -p "$work/db"
"$dhcp_bin" prepare "$work/db" "$work/root" 10.216.1.1 2000 >/dev/null
start "$server_bin" "$work/db"
for _ in $(seq 1 100); do grep -q ready "$work/server.out" 2>/dev/null && break; sleep 0.1; done
tftp_figures Omra
stop

start in.tftpd -L -s "$work/root"
sleep 0.5
tftp_figures tftpd-hpa
stop

echo "DHCP, 1000 MACs, DISCOVER to ACK"
ready=ready dhcp_figures Omra "$server_bin" "$work/db"
ready="" dhcp_figures dnsmasq dnsmasq --no-daemon --port=0 --no-ping --leasefile-ro --dhcp-authoritative \
  --dhcp-boot=pxelinux.0 --dhcp-range=10.216.1.1,10.216.8.254,255.255.0.0,12h --dhcp-lease-max=5000 \
  --interface=eth0 --user=root
