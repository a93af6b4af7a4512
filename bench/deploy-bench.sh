#!/usr/bin/env bash
# Deployment benchmark: a disk image of about SIZE_MB (made like grelm-bench.sh's, files
# on a FAT32 and an NTFS partition, imaged by grelm create) deployed to N clients (the
# client driver over the client manager, under a 512 MB address space) by the server
# driver (the server manager), and, in the same run, the same file by udpcast. Hosts as in
# multicast-bench.sh: network namespaces on one bridge without multicast snooping, every
# veth limited to 400 Mbit/s at both ends, frames lost before reassembly by a per-mille
# rule in each receiver. First every check and no write (target -1) beside
# udp-receiver | cmp, at N = 1, 8, 32 and 0, 1 and 50 per mille of frames lost; then
# writing targets (disk image files, written through) beside udp-receiver --sync --file.
# Prints per run the receivers' times (launch to exit; udpcast's from the sender's launch
# to cmp's success or the receiver's exit) as min/median/max, the copies that verified,
# the sender's CPU seconds, the packets that came by multicast and over TCP (udpcast: its
# re-xmits), the frames dropped and the load average when the run began.
#
#   bench/deploy-bench.sh [BUILD_DIR] [SIZE_MB]          (as root; default: build, 1024)
#   COUNTS="1 8 32" LOSSES="0 1 50" WRITE_COUNTS="1 8" TIMEOUT=1800 override the runs;
#   KEEP=1 keeps the work folder (logs of every run).
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin" LC_ALL=C MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
size_mb=${2:-1024}
counts=${COUNTS:-"1 8 32"}
losses=${LOSSES:-"0 1 50"}
write_counts=${WRITE_COUNTS:-"1 8"}
limit=${TIMEOUT:-1800}
grelm=$build/programs/grelm
server=$build/tests/e2e/e2e_server_driver
client=$build/tests/e2e/e2e_client_driver
for f in "$grelm" "$server" "$client"; do [ -x "$f" ] || { echo "no $f: build first" >&2; exit 1; }; done
for t in ip tc nft udp-sender udp-receiver cmp bc prlimit mkfs.fat mkntfs mcopy ntfscp sfdisk; do
  command -v "$t" >/dev/null || { echo "needs $t (bash scripts/setup.sh)" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "needs root: network namespaces" >&2; exit 1; }

max=0
for n in $counts $write_counts; do [ "$n" -gt "$max" ] && max=$n; done
prefix=db subnet=10.216.0
work=$(mktemp -d "${TMPDIR:-/tmp}/deploy-bench.XXXXXX")
source "$root/bench/bench-hosts.sh"

cleanup() {
  remove_hosts
  if [ -n "${KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

make_hosts

# ---- the image: files on FAT32 and NTFS, mostly incompressible, imaged by grelm ----
mkdir -p "$work/files" "$work/state" "$work/images"
part_mb=$((size_mb * 7 / 10))
for i in 1 2; do
  head -c $((size_mb * 1048576 * 2 / 5)) /dev/urandom > "$work/files/random$i.bin"
  yes "line $i of a log file with some repeated words and numbers 0123456789" | head -c $((size_mb * 1048576 / 20)) > "$work/files/log$i.txt" || true
  base64 -w 76 /dev/urandom | head -c $((size_mb * 1048576 / 50)) > "$work/files/b64_$i.txt" || true
done
(cd "$work" && bash "$root/scripts/example-disk.sh" source.img $((part_mb * 2 + 16)) "$part_mb" "$part_mb" files/random1.bin files/log1.txt files/b64_1.txt >/dev/null)
rm -rf "$work/files"
disk_bytes=$(stat -c %s "$work/source.img")
printf '0 %s/source.img Bench Source\n' "$work" > "$work/state/disks"
(cd "$work" && DEPLOY_STATE_DIR=$work/state "$grelm" create -d 0 -f images/bench.kimg >/dev/null)
rm -f "$work/source.img"
image=$work/images/bench.kimg
image_bytes=$(stat -c %s "$image")
cat "$image" >/dev/null

# per mille of the multicast frames, dropped before reassembly in each receiver
set_loss() { set_loss_of 1000 "$1"; }

# min/median/max of the seconds in a file, one per line
spread() {
  sort -g "$1" | awk '{ t[NR] = $1 } END {
    if (NR == 0) { print "-"; exit }
    m = (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
    printf "%.1f/%.1f/%.1f\n", t[1], m, t[NR] }'
}
# A writing target for receiver i: an empty disk as large as the source.
target_for() { local f=$work/target.$1; rm -f "$f"; truncate -s "$disk_bytes" "$f"; echo "$f"; }

results=$work/results
printf '%-8s %3s %6s %6s %20s %8s %7s %10s %12s %9s %6s\n' system N loss target "min/median/max s" verified "CPU s" multicast "tcp/rexmit" dropped load >"$results"

run_ours() {  # receivers loss(per mille) write(0/1)
  local n=$1 loss=$2 write=$3 dir=$work/ours.$1.$2.$3 i load
  mkdir -p "$dir"
  set_loss "$loss"
  load=$(cut -d' ' -f1 /proc/loadavg)
  mkfifo "$dir/stdin"
  (
    ip netns exec "$(ns 0)" "$server" "$dir" "$work/images" 0 0 <"$dir/stdin" >"$dir/server.out" 2>&1 || true
    times >"$dir/server.times"
  ) &
  local holder=$!
  exec 7>"$dir/stdin"
  for _ in $(seq 1 300); do grep -q ready "$dir/server.out" 2>/dev/null && break; sleep 0.1; done
  grep -q ready "$dir/server.out" || { echo "the server did not start:"; cat "$dir/server.out"; exec 7>&-; return 1; }
  local pids=()
  for i in $(seq 1 "$n"); do
    local cdir=$dir/client$i target=-1
    mkdir -p "$cdir/state"
    if [ "$write" = 1 ]; then
      printf '0 %s\n' "$(target_for "$i")" >"$cdir/state/disks"
      target=0
    fi
    ip netns exec "$(ns "$i")" sh -c "cd '$cdir' && s=\$(date +%s.%N) && DEPLOY_STATE_DIR='$cdir/state' MALLOC_ARENA_MAX=2 \
      prlimit --as=536870912 timeout $limit '$client' -G bench.kimg:$target >out.txt 2>&1; e=\$(date +%s.%N); \
      echo \"\$e - \$s\" | bc -l >time.txt" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || true; done
  exec 7>&-
  wait "$holder" || true
  local ok=0 multicast=0 tcp=0
  : >"$dir/times"
  for i in $(seq 1 "$n"); do
    local cdir=$dir/client$i
    cat "$cdir/time.txt" >>"$dir/times"
    grep -q '^result 0$' "$cdir/out.txt" && ok=$((ok + 1))
    m=$(sed -n 's/^packets multicast=\([0-9]*\) recovered=\([0-9]*\)/\1/p' "$cdir/out.txt")
    r=$(sed -n 's/^packets multicast=\([0-9]*\) recovered=\([0-9]*\)/\2/p' "$cdir/out.txt")
    multicast=$((multicast + ${m:-0}))
    tcp=$((tcp + ${r:-0}))
    rm -f "$work/target.$i"
  done
  printf '%-8s %3s %5s‰ %6s %20s %8s %7s %10s %12s %9s %6s\n' ours "$n" "$loss" "$([ "$write" = 1 ] && echo disk || echo -1)" \
    "$(spread "$dir/times")" "$ok/$n" "$(cpu_of "$dir/server.times")" "$multicast" "$tcp" "$(dropped "$n")" "$load" >>"$results"
}

run_udpcast() {  # receivers loss(per mille) write(0/1)
  local n=$1 loss=$2 write=$3 dir=$work/udpcast.$1.$2.$3 i load
  mkdir -p "$dir"
  set_loss "$loss"
  load=$(cut -d' ' -f1 /proc/loadavg)
  udpcast_run "$n" "$dir" "$image" "$([ "$write" = 1 ] && echo target_for)"
  local start
  start=$(cat "$dir/start")
  local ok=0
  : >"$dir/times"
  for i in $(seq 1 "$n"); do
    [ -f "$dir/done.$i" ] || continue
    if [ "$write" = 1 ]; then cmp -s -n "$image_bytes" "$work/target.$i" "$image" || continue; fi
    ok=$((ok + 1))
    echo "$(cat "$dir/done.$i") - $start" | bc -l >>"$dir/times"
    rm -f "$work/target.$i"
  done
  printf '%-8s %3s %5s‰ %6s %20s %8s %7s %10s %12s %9s %6s\n' udpcast "$n" "$loss" "$([ "$write" = 1 ] && echo file || echo cmp)" \
    "$(spread "$dir/times")" "$ok/$n" "$(cpu_of "$dir/sender.times")" "-" "$(cat "$dir/rexmits")" "$(dropped "$n")" "$load" >>"$results"
}

echo "image: $((image_bytes / 1048576)) MB ($image_bytes bytes) of a $((disk_bytes / 1048576)) MB disk, links 400 Mbit/s, $(nproc) processors"
for loss in $losses; do
  for n in $counts; do
    run_ours "$n" "$loss" 0
    run_udpcast "$n" "$loss" 0
    tail -2 "$results"
  done
done
for n in $write_counts; do
  run_ours "$n" 0 1
  run_udpcast "$n" 0 1
  tail -2 "$results"
done
echo
cat "$results"
