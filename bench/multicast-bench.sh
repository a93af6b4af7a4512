#!/usr/bin/env bash
# Multicast deployment benchmark: one image sent to N receivers by this server (the server
# manager in bench_server, a bench_receiver per receiver speaking the client's side) and,
# in the same run, by udpcast (udp-sender, udp-receiver piped into cmp). Every host is a
# network namespace on one bridge with multicast snooping off; every veth is limited to
# 400 Mbit/s at both ends. Runs N = 1, 8, 32 without loss and with 5 % of the multicast
# frames dropped before reassembly in each receiver; prints per run the median and lowest
# per-receiver goodput (image size / time), the verified copies, the sender's CPU seconds,
# the packets recovered (ours) or re-xmits (udpcast), the frames dropped, and the load
# average of the machine when the run started.
#
#   bench/multicast-bench.sh [BUILD_DIR] [SIZE_MB]     (default: build, 256)
#   COUNTS="1 8 32" LOSSES="0 5" TIMEOUT=900 override the runs.
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin" LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
size_mb=${2:-256}
counts=${COUNTS:-"1 8 32"}
losses=${LOSSES:-"0 5"}
limit=${TIMEOUT:-900}
grelm=$build/programs/grelm
server=$build/bench/bench_server
receiver=$build/bench/bench_receiver
for f in "$grelm" "$server" "$receiver"; do [ -x "$f" ] || { echo "no $f: build first" >&2; exit 1; }; done
for t in ip tc nft udp-sender udp-receiver cmp bc; do
  command -v "$t" >/dev/null || { echo "needs $t (bash scripts/setup.sh)" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "needs root: network namespaces" >&2; exit 1; }

max=0
for n in $counts; do [ "$n" -gt "$max" ] && max=$n; done
prefix=mb subnet=10.215.0
work=$(mktemp -d "${TMPDIR:-/tmp}/multicast-bench.XXXXXX")
source "$root/bench/bench-hosts.sh"

cleanup() {
  remove_hosts
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

make_hosts

# ---- the image ----
mkdir -p "$work/src" "$work/download"
files=16
for f in $(seq 1 $files); do head -c $((size_mb * 1048576 / files)) /dev/urandom >"$work/src/file$f.bin"; done
(cd "$work" && "$grelm" create -r "$work/src" -f "$work/download/bench.img" >/dev/null)
rm -rf "$work/src"
image=$work/download/bench.img
image_bytes=$(stat -c %s "$image")
# Written out before the first run, then in the page cache for both senders.
sync
cat "$image" >/dev/null

# percent of the multicast frames, dropped before reassembly in each receiver
set_loss() { set_loss_of 100 "$1"; }

# median and lowest of the goodputs (MB/s) in a file of times, one per line
goodputs() {
  awk -v b="$image_bytes" '{ print b / 1048576 / $1 }' "$1" | sort -g | awk '{ g[NR] = $1 } END {
    if (NR == 0) { print "- -"; exit }
    m = (NR % 2) ? g[(NR + 1) / 2] : (g[NR / 2] + g[NR / 2 + 1]) / 2
    printf "%.1f %.1f\n", m, g[1] }'
}

results=$work/results
printf '%-8s %3s %5s %12s %12s %9s %9s %18s %15s %10s\n' system N loss "median MB/s" "lowest MB/s" verified "CPU s" "recovered/rexmit" "dropped frames" "load" >"$results"

run_ours() {  # receivers loss
  local n=$1 loss=$2 dir=$work/ours.$1.$2 i load
  mkdir -p "$dir/db"
  set_loss "$loss"
  load=$(cut -d' ' -f1 /proc/loadavg)
  (
    ip netns exec "$(ns 0)" "$server" "$dir/db" "$work/download" >"$dir/server.out" 2>&1 &
    echo $! >"$dir/server.pid"
    wait $! || true
    times >"$dir/server.times"
  ) &
  local holder=$!
  for _ in $(seq 1 300); do grep -q ready "$dir/server.out" 2>/dev/null && break; sleep 0.1; done
  grep -q ready "$dir/server.out" || { echo "bench_server did not start:"; cat "$dir/server.out"; return 1; }
  local pids=()
  for i in $(seq 1 "$n"); do
    ip netns exec "$(ns "$i")" timeout "$limit" "$receiver" bench.img "$i" >"$dir/recv.$i" 2>&1 &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || true; done
  kill -TERM "$(cat "$dir/server.pid")" 2>/dev/null || true
  wait "$holder" || true
  local ok=0 recovered=0
  : >"$dir/times"
  for i in $(seq 1 "$n"); do
    if grep -q '^ok=1' "$dir/recv.$i"; then
      ok=$((ok + 1))
      sed -n 's/.* time=\([0-9.]*\).*/\1/p' "$dir/recv.$i" >>"$dir/times"
    fi
    r=$(sed -n 's/.* recovered=\([0-9]*\).*/\1/p' "$dir/recv.$i")
    recovered=$((recovered + ${r:-0}))
  done
  read -r median lowest < <(goodputs "$dir/times")
  printf '%-8s %3s %4s%% %12s %12s %9s %9s %18s %15s %10s\n' ours "$n" "$loss" "$median" "$lowest" "$ok/$n" \
    "$(cpu_of "$dir/server.times")" "$recovered" "$(dropped "$n")" "$load" >>"$results"
}

run_udpcast() {  # receivers loss
  local n=$1 loss=$2 dir=$work/udpcast.$1.$2 i load
  mkdir -p "$dir"
  set_loss "$loss"
  load=$(cut -d' ' -f1 /proc/loadavg)
  udpcast_run "$n" "$dir" "$image"
  local ok=0
  : >"$dir/times"
  for i in $(seq 1 "$n"); do
    [ -f "$dir/done.$i" ] || continue
    ok=$((ok + 1))
    echo "$(cat "$dir/done.$i") - $(cat "$dir/start")" | bc -l >>"$dir/times"
  done
  read -r median lowest < <(goodputs "$dir/times")
  printf '%-8s %3s %4s%% %12s %12s %9s %9s %18s %15s %10s\n' udpcast "$n" "$loss" "$median" "$lowest" "$ok/$n" \
    "$(cpu_of "$dir/sender.times")" "$(cat "$dir/rexmits")" "$(dropped "$n")" "$load" >>"$results"
}

echo "image: $((image_bytes / 1048576)) MB ($image_bytes bytes), links 400 Mbit/s, $(nproc) processors"
for loss in $losses; do
  for n in $counts; do
    run_ours "$n" "$loss"
    run_udpcast "$n" "$loss"
    tail -2 "$results"
  done
done
echo
cat "$results"
