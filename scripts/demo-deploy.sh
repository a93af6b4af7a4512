#!/usr/bin/env bash
# The deployment part of the demo: a server and a client, each in a network namespace of
# its own on one bridge, deploy DEMO/disk.kimg onto DEMO/deployed.img, a disk larger than
# the source, whose fitted partitions are then checked as the recover copy was.
# One host cannot stand in for both: the server turns its multicast loop off (on Linux
# that stops delivery in its own namespace) and the client's group socket cannot bind
# beside the server's.
#   demo-deploy.sh DEMO_DIR BUILD_DIR   (as root; a user runs it through demo.sh, inside
#                                        unshare -Urnm)
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin" LC_ALL=C MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null
demo=$1 build=$2
server_driver=$build/tests/e2e/e2e_server_driver
client_driver=$build/tests/e2e/e2e_client_driver

# Inside a user namespace of its own the real /run cannot be written: a private one.
if [ "${DEMO_PRIVATE_RUN:-}" = 1 ]; then mount -t tmpfs tmpfs /run; fi

tag=$$
bridge=dbr$tag srv=dsrv$tag cli=dcli$tag
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  ip netns del "$srv" 2>/dev/null || true
  ip netns del "$cli" 2>/dev/null || true
  ip link del "$bridge" 2>/dev/null || true
}
trap cleanup EXIT

ip link add "$bridge" type bridge mcast_snooping 0
ip link set "$bridge" up
n=1
for ns in "$srv" "$cli"; do
  ip netns add "$ns"
  ip link add "dv$tag$n" type veth peer name eth0 netns "$ns"
  ip link set "dv$tag$n" master "$bridge" up
  ip -n "$ns" addr add "10.214.0.$n/24" brd + dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" link set lo up
  ip -n "$ns" route add default dev eth0
  n=$((n + 1))
done

cd "$demo"
rm -rf server client
mkdir -p server/images client/state
cp disk.kimg server/images/
# The client's disk 0: one and a half times the source disk.
src_bytes=$(stat -c %s source.img)
truncate -s $((src_bytes * 3 / 2)) deployed.img
printf '0 %s/deployed.img Demo Deployed\n' "$demo" > client/state/disks

echo
echo "== server (10.214.0.1) and client (10.214.0.2): deploying disk.kimg onto disk 0 of the client (deployed.img)"
mkfifo server/stdin
ip netns exec "$srv" "$server_driver" "$demo/server" "$demo/server/images" 40 0 < server/stdin > server/out.txt &
server_pid=$!
exec 8> server/stdin
for _ in $(seq 100); do grep -q ready server/out.txt 2>/dev/null && break; sleep 0.1; done
grep -q ready server/out.txt || { echo "the server did not start" >&2; exit 1; }
(cd client && DEPLOY_STATE_DIR=$demo/client/state ip netns exec "$cli" "$client_driver" -G disk.kimg:0) > client/out.txt
status=$?
exec 8>&-
wait "$server_pid" || true
server_pid=
grep -E '^(status 11|result)' client/out.txt || true
[ "$status" = 0 ] || { echo "the client failed ($status); see $demo/client/client.log" >&2; exit 1; }

echo
echo "== the source's partition table (source.img)"
sfdisk -d source.img | grep '^source'
echo "== the deployed disk's, fitted to its size (deployed.img)"
sfdisk -d deployed.img | grep '^deployed'

echo
echo "== comparing the deployed disk with the source"
part() { sfdisk -d "$1" | awk -v d="$1$2" -v f="$3=" '$1 == d { for (i = 1; i <= NF; i++) if ($i == f) { gsub(",", "", $(i+1)); print $(i+1) } }'; }
n1=$(part source.img 1 size) n2=$(part source.img 2 size)
t1=$(part deployed.img 1 start) t2=$(part deployed.img 2 start)
# Each file system as large as on the source, at its new start.
dd if=deployed.img of=fat.copy bs=512 skip="$t1" count="$n1" status=none
dd if=deployed.img of=ntfs.copy bs=512 skip="$t2" count="$n2" status=none
fsck.fat -n fat.copy >/dev/null && echo "fsck.fat: the FAT32 copy is sound"
ntfsfix -n ntfs.copy >/dev/null && echo "ntfsfix: the NTFS copy is sound"
rm -rf deployed-back
mkdir -p deployed-back/fat deployed-back/ntfs
for f in text.txt random.bin hello.txt; do
  mcopy -n -i fat.copy "::/$f" "deployed-back/fat/$f"
  ntfscat -f ntfs.copy "$f" > "deployed-back/ntfs/$f"
done
diff -r files deployed-back/fat && echo "FAT32 files identical"
diff -r files deployed-back/ntfs && echo "NTFS files identical"
rm -f fat.copy ntfs.copy
