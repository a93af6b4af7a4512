#!/usr/bin/env bash
# Resize tool benchmark: a 2 GB ext3 (4 KiB blocks, 256-byte inodes) holding 1 GB of mixed
# files, a third of them lying past 1.2 GB (a pad written first and deleted), shrunk to
# 1.2 GB and grown to 3 GB, by lomax on a disk whose partition table sfdisk changed and by
# resize2fs -f on the same file system, each on its own copy of one image, in the same
# run. Each resize is timed until its data is on disk (sync); after each, e2fsck -fn and
# every file's checksum against the original. Prints seconds and the speed ratio.
#
#   bench/lomax-bench.sh [BUILD_DIR]      (default: build)
#
# Lomax's disk device writes through (O_DSYNC), as a Windows disk handle does; resize2fs
# writes through the page cache and syncs at its end.
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin" LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
lomax=$build/programs/lomax
[ -x "$lomax" ] || { echo "no $lomax: build first" >&2; exit 1; }
for t in mkfs.ext3 resize2fs e2fsck debugfs sfdisk bc; do
  command -v "$t" >/dev/null || { echo "needs $t (bash scripts/setup.sh)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/lomax-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p state src/0pad src/files

mib=2048  # sectors
start=2048
old=$((2048 * mib)) shrunk=$((1229 * mib)) grown=$((3072 * mib))

# 1 GB: text, random data, many small files in folders; behind 700 MB of pad.
perl -e 'my $b = "pad" x 349525 . "p"; print $b for 1..700' > src/0pad/pad
for i in $(seq 1 4); do
  yes "line $i of a log file with some repeated words and numbers 0123456789" | head -c 100000000 > "src/files/log$i.txt" || true
  head -c 100000000 /dev/urandom > "src/files/random$i.bin"
done
for d in $(seq 1 40); do
  mkdir -p "src/files/dir$d"
  for f in $(seq 1 100); do head -c $(((d * 7919 + f * 104729) % 50000 + 1)) /dev/urandom > "src/files/dir$d/f$f"; done
done
head -c 100000000 /dev/urandom > src/files/tail.bin
truncate -s $((old * 512)) fs.img
mkfs.ext3 -q -F -b 4096 -I 256 -d src fs.img
debugfs -w -R "rm /0pad/pad" fs.img >/dev/null 2>&1
rm -rf src
used=$(dumpe2fs -h fs.img 2>/dev/null | awk -F: '/^Block count/ {c = $2} /^Free blocks/ {f = $2} END {printf "%.0f\n", (c - f) * 4096}')

# The disk: the file system as partition 1, room to 3 GB behind it.
truncate -s $(((start + grown + mib) * 512)) disk.img
echo "start=$start, size=$old, type=83" | sfdisk -q disk.img
dd if=fs.img of=disk.img bs=1M seek=$((start * 512)) oflag=seek_bytes conv=notrunc,sparse status=none
printf '0 %s/disk.img Bench Disk\n' "$work" > state/disks
export DEPLOY_STATE_DIR=$work/state

# The original files' checksums.
sums() { rm -rf tree; mkdir tree; debugfs -R "rdump / tree" "$1" >/dev/null 2>&1; (cd tree && find . -type f -print0 | sort -z | xargs -0 md5sum); rm -rf tree; }
sums fs.img > original.sums

# seconds COMMAND...: runs the command, syncs, prints elapsed seconds; fails with it
seconds() {
  local begin end
  begin=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
  sync
  end=$(date +%s.%N)
  echo "$end - $begin" | bc -l
}

# check FS BYTES: e2fsck clean, the expected size, every file as it was
check() {
  e2fsck -fn "$1" >/dev/null 2>&1 || { echo "e2fsck: $1 not clean" >&2; return 1; }
  local bytes
  bytes=$(dumpe2fs -h "$1" 2>/dev/null | awk -F: '/^Block count/ {c = $2} END {printf "%.0f\n", c * 4096}')
  [ "$bytes" = "$2" ] || { echo "$1: $bytes bytes, not $2" >&2; return 1; }
  sums "$1" | cmp -s - original.sums || { echo "$1: files differ" >&2; return 1; }
}


extract() { dd if=disk.img of="$1" bs=512 skip=$start count="$2" conv=sparse status=none; }

run() {  # NAME SECTORS
  local name=$1 sectors=$2 l r
  cp --sparse=always disk.img disk.orig
  # The table is the client's work, done before: not timed.
  echo "start=$start, size=$sectors" | sfdisk -q --no-reread --no-tell-kernel -N 1 disk.img
  sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true
  l=$(seconds "$lomax" 0 1)
  extract lomax.fs "$sectors"; check lomax.fs $((sectors * 512))
  mv disk.orig disk.img
  cp --sparse=always fs.img resize2fs.fs
  [ "$sectors" -gt "$old" ] && truncate -s $((sectors * 512)) resize2fs.fs
  sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true
  r=$(seconds resize2fs -f resize2fs.fs "$((sectors / 8))")
  check resize2fs.fs $((sectors * 512))
  rm -f lomax.fs resize2fs.fs
  printf '%-28s lomax %6.2f s   resize2fs %6.2f s   lomax at %5.1f %% of its speed\n' \
    "$name" "$l" "$r" "$(echo "100 * $r / $l" | bc -l)"
}

printf 'ext3 of 2 GB, 4 KiB blocks, 256-byte inodes, %s MB in use; files checked after each\n' $((used / 1000000))
run "shrink to 1.2 GB" "$shrunk"
run "grow to 3 GB" "$grown"
