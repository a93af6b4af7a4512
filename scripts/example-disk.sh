#!/usr/bin/env bash
# Makes a disk image file with a FAT32 partition 1 and an NTFS partition 2, without root
# and without mounting, and copies the given files into the root of both file systems.
# Prints the partitions' start sectors and sizes: "FAT_START FAT_SECTORS NTFS_START NTFS_SECTORS".
#
#   example-disk.sh IMAGE DISK_MB FAT_MB NTFS_MB FILE...
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin" LC_ALL=C MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null
img=$1 disk_mb=$2 fat_mb=$3 ntfs_mb=$4
shift 4

rm -f "$img"
truncate -s "${disk_mb}M" "$img"
name=$(basename "$img")
printf 'label: dos\n%s1 : start=2048, size=%sMiB, type=c\n%s2 : size=%sMiB, type=7\n' \
  "$img" "$fat_mb" "$img" "$ntfs_mb" | sfdisk -q "$img" >/dev/null
part() { sfdisk -d "$img" | awk -v d="$img$1" -v f="$2=" '$1 == d { for (i = 1; i <= NF; i++) if ($i == f) { gsub(",", "", $(i+1)); print $(i+1) } }'; }
s1=$(part 1 start); n1=$(part 1 size); s2=$(part 2 start); n2=$(part 2 size)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/example-disk.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
truncate -s $((n1 * 512)) "$tmp/fat"
mkfs.fat -F 32 -n "EXAMPLEFAT" -g 255/63 -h "$s1" "$tmp/fat" >/dev/null
truncate -s $((n2 * 512)) "$tmp/ntfs"
mkntfs -F -f -q -L EXAMPLENTFS -H 255 -S 63 -p "$s2" "$tmp/ntfs" 2>/dev/null
for f in "$@"; do
  mcopy -i "$tmp/fat" "$f" "::/$(basename "$f")"
  ntfscp -f -q "$tmp/ntfs" "$f" "$(basename "$f")"
done
dd if="$tmp/fat" of="$img" bs=512 seek="$s1" conv=notrunc,sparse status=none
dd if="$tmp/ntfs" of="$img" bs=512 seek="$s2" conv=notrunc,sparse status=none
echo "$s1 $n1 $s2 $n2"
