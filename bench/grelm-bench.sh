#!/usr/bin/env bash
# Image tool benchmark: a 1.2 GB disk image with a FAT32 and an NTFS partition, each about
# half full of a mix of compressible and incompressible files, imaged by grelm create,
# checked by verify and written back by recover onto an empty disk; beside it, in the same
# run, each partition imaged by partclone piped through lzop -1 and restored. Every step
# is timed until its data is flushed. Prints MB/s of used data and the image sizes.
#
#   bench/grelm-bench.sh [BUILD_DIR]      (default: build)
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin" LC_ALL=C MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
grelm=$build/programs/grelm
[ -x "$grelm" ] || { echo "no $grelm: build first" >&2; exit 1; }
for t in partclone.fat32 partclone.ntfs lzop mkfs.fat mkntfs mcopy ntfscp sfdisk; do
  command -v "$t" >/dev/null || { echo "needs $t (bash scripts/setup.sh)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/grelm-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p state files

# About 285 MB of content in each partition (about half of it): log-like text, base64 text, random bytes.
for i in 1 2 3; do
  yes "line $i of a log file with some repeated words and numbers 0123456789" | head -c 40000000 > files/log$i.txt || true
  head -c 40000000 /dev/urandom > files/random$i.bin
  base64 -w 76 /dev/urandom | head -c 15000000 > files/b64_$i.txt || true
done

read -r s1 n1 s2 n2 < <(bash "$root/scripts/example-disk.sh" source.img 1200 560 620 files/*)
dd if=source.img of=fat.part bs=512 skip="$s1" count="$n1" conv=sparse status=none
dd if=source.img of=ntfs.part bs=512 skip="$s2" count="$n2" conv=sparse status=none
rm -rf files

# Used bytes of each file system, as their tools count them.
fat_used=$(fsck.fat -n -v fat.part | sed -n 's/.* files, \([0-9]*\)\/\([0-9]*\) clusters/\1/p')
fat_cluster=$(fsck.fat -n -v fat.part | sed -n 's/^ *\([0-9]*\) bytes per cluster/\1/p')
ntfs_info=$(ntfsinfo -m -f ntfs.part)
ntfs_cluster=$(echo "$ntfs_info" | sed -n 's/^[[:space:]]*Cluster Size:[[:space:]]*\([0-9]*\).*/\1/p' | head -1)
ntfs_total=$(echo "$ntfs_info" | sed -n 's/^[[:space:]]*Volume Size in Clusters:[[:space:]]*\([0-9]*\).*/\1/p' | head -1)
ntfs_free=$(echo "$ntfs_info" | sed -n 's/^[[:space:]]*Free Clusters:[[:space:]]*\([0-9]*\).*/\1/p' | head -1)
used=$((fat_used * fat_cluster + (ntfs_total - ntfs_free) * ntfs_cluster))

truncate -s 1200M target.img
printf '0 %s/source.img Bench Source\n1 %s/target.img Bench Target\n' "$work" "$work" > state/disks
export DEPLOY_STATE_DIR=$work/state
sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true

# seconds COMMAND...: runs the command, syncs, prints elapsed seconds; fails with it
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
  sync
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
mbs() { echo "scale=1; $used / 1048576 / $1" | bc -l; }

t_create=$(seconds "$grelm" create -d 0 -f disk.kimg)
t_verify=$(seconds "$grelm" verify -f disk.kimg)
t_recover=$(seconds "$grelm" recover -d 1 -f disk.kimg)
size_grelm=$(stat -c %s disk.kimg)
# The default ratio (20) stores data that shrinks below a fifth of its size raw; -c 0
# keeps every packet whose compressed form is shorter.
t_create0=$(seconds "$grelm" create -c 0 -d 0 -f disk0.kimg)
size_grelm0=$(stat -c %s disk0.kimg)
rm -f disk0.kimg

# The peer: partclone of each partition through lzop -1, then restored.
cp --sparse=always fat.part fat.restore; cp --sparse=always ntfs.part ntfs.restore
sync
pc_create() {
  partclone.fat32 -c -L pc.log -s fat.part -o - | lzop -1 > fat.pc.lzo
  partclone.ntfs -c -L pc.log -s ntfs.part -o - | lzop -1 > ntfs.pc.lzo
}
pc_restore() {
  lzop -dc fat.pc.lzo | partclone.fat32 -r -L pc.log -s - -O fat.restore
  lzop -dc ntfs.pc.lzo | partclone.ntfs -r -L pc.log -s - -O ntfs.restore
}
t_pc_create=$(seconds pc_create)
t_pc_restore=$(seconds pc_restore)
size_pc=$(( $(stat -c %s fat.pc.lzo) + $(stat -c %s ntfs.pc.lzo) ))

printf '\nused data: %d MB on a %d MB disk (FAT32 + NTFS)\n\n' $((used / 1048576)) 1200
printf '%-10s %12s %12s   %s\n' step grelm "partclone+lzop" "(MB/s of used data)"
printf '%-10s %12s %12s\n' create "$(mbs "$t_create")" "$(mbs "$t_pc_create")"
printf '%-10s %12s %12s\n' verify "$(mbs "$t_verify")" "-"
printf '%-10s %12s %12s\n' recover "$(mbs "$t_recover")" "$(mbs "$t_pc_restore")"
printf '%-10s %12s %12s   %s\n' image "$((size_grelm / 1048576)) MB" "$((size_pc / 1048576)) MB" "(size)"
printf '%-10s %12s %12s   %s\n' "create -c 0" "$(mbs "$t_create0")" "-" "(MB/s)"
printf '%-10s %12s %12s   %s\n' "image -c 0" "$((size_grelm0 / 1048576)) MB" "$((size_pc / 1048576)) MB" "(size)"
