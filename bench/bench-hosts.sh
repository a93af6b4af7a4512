# Sourced by the multicast and deployment benchmarks: their hosts, their frame-loss rule,
# and udpcast's side of a run.
#
# Hosts are network namespaces on one bridge without multicast snooping, every veth
# limited to 400 Mbit/s at both ends; host 0 is the sender, 1.. the receivers. The script
# that sources this file sets first:
#   prefix  two letters naming its namespaces and links     subnet  "10.x.0"
#   max     the most receivers of any run                   work    its work folder
#   limit   seconds a program may run
tag=$$
bridge=${prefix}br$tag
ns() { echo "${prefix}${tag}h$1"; }
address() { echo "$subnet.$(($1 + 1))"; }

# Ends what runs in the hosts and removes them.
remove_hosts() {
  local pid i
  for pid in $(jobs -p); do kill "$pid" 2>/dev/null || true; done
  for i in $(seq 0 "$max"); do ip netns pids "$(ns "$i")" 2>/dev/null | xargs -r kill -9 2>/dev/null || true; done
  for i in $(seq 0 "$max"); do ip netns del "$(ns "$i")" 2>/dev/null || true; done
  ip link del "$bridge" 2>/dev/null || true
}

make_hosts() {
  local i n outer
  ip link add "$bridge" type bridge mcast_snooping 0
  ip link set "$bridge" up
  for i in $(seq 0 "$max"); do
    n=$(ns "$i") outer=${prefix}v${tag}o$i
    ip netns add "$n"
    ip link add "$outer" type veth peer name eth0 netns "$n"
    ip link set "$outer" master "$bridge" up
    ip -n "$n" addr add "$(address "$i")/24" brd + dev eth0
    ip -n "$n" link set eth0 up
    ip -n "$n" link set lo up
    ip -n "$n" route add default dev eth0
    # The link's rate at both ends: the host's egress and the bridge port.
    ip netns exec "$n" tc qdisc add dev eth0 root tbf rate 400mbit burst 256kb latency 50ms
    tc qdisc add dev "$outer" root tbf rate 400mbit burst 256kb latency 50ms
  done
}

# Drops `share` of every `modulus` multicast frames before reassembly in every receiver
# (0: none).
set_loss_of() {
  local modulus=$1 share=$2 i
  for i in $(seq 1 "$max"); do
    ip netns exec "$(ns "$i")" nft delete table ip bench 2>/dev/null || true
    [ "$share" -eq 0 ] && continue
    ip netns exec "$(ns "$i")" nft -f - <<NFT
table ip bench {
  chain pre {
    type filter hook prerouting priority -450;
    ip daddr 224.0.0.0/4 numgen random mod $modulus < $share counter drop
  }
}
NFT
  done
}

# The frames the loss rules dropped in receivers 1..n.
dropped() {
  local n=$1 i sum=0 c
  for i in $(seq 1 "$n"); do
    c=$(ip netns exec "$(ns "$i")" nft list chain ip bench pre 2>/dev/null | sed -n 's/.*counter packets \([0-9]*\).*/\1/p')
    sum=$((sum + ${c:-0}))
  done
  echo $sum
}

# Children's CPU seconds from a `times` output.
cpu_of() { sed -n 2p "$1" | awk '{ split($1,u,"m"); split($2,s,"m"); printf "%.1f", u[1]*60+u[2]+s[1]*60+s[2] }'; }

# udpcast sends image to receivers 1..n: each pipes it into cmp, or with a target file
# (target_of i names it) writes it there through --sync. Leaves in dir: done.i (the time
# each receiver ended well), start (the sender's launch), sender.out, sender.times, and
# rexmits (the sender's re-xmits).
udpcast_run() {  # receivers dir image [target_of]
  local n=$1 dir=$2 image=$3 target_of=${4:-} i t pids=()
  for i in $(seq 1 "$n"); do
    if [ -n "$target_of" ]; then
      t=$("$target_of" "$i")
      ip netns exec "$(ns "$i")" timeout "$limit" sh -c \
        "udp-receiver --interface eth0 --nokbd --sync --file '$t' 2>'$dir/recv.$i.err' && date +%s.%N >'$dir/done.$i'" &
    else
      ip netns exec "$(ns "$i")" timeout "$limit" sh -c \
        "udp-receiver --interface eth0 --nokbd 2>'$dir/recv.$i.err' | cmp - '$image' && date +%s.%N >'$dir/done.$i'" &
    fi
    pids+=($!)
  done
  sleep 2  # the receivers listen before the sender starts
  date +%s.%N >"$dir/start"
  (
    # Multicast for one receiver too: udp-sender would otherwise send to it alone (unicast).
    ip netns exec "$(ns 0)" timeout "$limit" udp-sender --file "$image" --interface eth0 --min-receivers "$n" \
      --nopointopoint --nokbd >"$dir/sender.out" 2>&1 || true
    times >"$dir/sender.times"
  )
  for i in "${pids[@]}"; do wait "$i" || true; done
  local rexmits
  rexmits=$(grep -o 're-xmits=[0-9]*' "$dir/sender.out" | tail -1 | cut -d= -f2)
  [ -n "$rexmits" ] && rexmits=$((10#$rexmits))
  echo "${rexmits:-?}" >"$dir/rexmits"
}
