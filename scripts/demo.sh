#!/usr/bin/env bash
# Sets up, builds everything and runs the main job on a small example: a disk image file
# with a FAT32 and an NTFS partition holding files is imaged by Grelm create, checked by
# verify, written back by recover onto a second, empty disk image file, and compared;
# then a server and a client in network namespaces deploy the image onto a larger disk
# image file, whose fitted partitions are compared the same way.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
echo "Built into $root/build."

grelm=$root/build/programs/grelm
if [ ! -x "$grelm" ]; then
  echo "The image tool is not in this build yet (its disk devices have not landed)." >&2
  exit 1
fi

export PATH="$PATH:/usr/sbin:/sbin" LC_ALL=C MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null
demo=$root/build/demo
rm -rf "$demo"
mkdir -p "$demo/state" "$demo/files"
cd "$demo"

# The example's files: text that compresses, random bytes that do not.
yes "The quick brown fox jumps over the lazy dog." | head -c 3000000 > files/text.txt || true  # yes ends by SIGPIPE
head -c 2000000 /dev/urandom > files/random.bin
printf 'hello from the demo\n' > files/hello.txt

# source.img: 128 MiB, partition 1 FAT32 (48 MiB), partition 2 NTFS (64 MiB).
read -r s1 n1 s2 n2 < <(bash "$root/scripts/example-disk.sh" source.img 128 48 64 files/*)

# target.img: the same size, empty. The tool's disk map names both.
truncate -s 128M target.img
printf '0 %s/source.img Demo Source\n1 %s/target.img Demo Target\n' "$demo" "$demo" > state/disks
export DEPLOY_STATE_DIR=$demo/state

echo
echo "== grelm create: disk 0 (source.img) into disk.kimg"
"$grelm" create -d 0 -f disk.kimg
echo
echo "== grelm verify"
"$grelm" verify -f disk.kimg
echo
echo "== grelm recover: disk.kimg onto disk 1 (target.img)"
"$grelm" recover -d 1 -f disk.kimg

echo
echo "== comparing the copy with the source"
dd if=target.img of=fat.copy bs=512 skip="$s1" count="$n1" status=none
dd if=target.img of=ntfs.copy bs=512 skip="$s2" count="$n2" status=none
fsck.fat -n fat.copy >/dev/null && echo "fsck.fat: the FAT32 copy is sound"
ntfsfix -n ntfs.copy >/dev/null && echo "ntfsfix: the NTFS copy is sound"
mkdir -p back/fat back/ntfs
for f in text.txt random.bin hello.txt; do
  mcopy -n -i fat.copy "::/$f" "back/fat/$f"
  ntfscat -f ntfs.copy "$f" > "back/ntfs/$f"
done
diff -r files back/fat && echo "FAT32 files identical"
diff -r files back/ntfs && echo "NTFS files identical"
rm -f fat.copy ntfs.copy

# The deployment: as root in namespaces of the machine, else in a user namespace of its own.
if [ "$(id -u)" = 0 ]; then
  bash "$root/scripts/demo-deploy.sh" "$demo" "$root/build"
else
  DEMO_PRIVATE_RUN=1 unshare -Urnm bash "$root/scripts/demo-deploy.sh" "$demo" "$root/build"
fi

echo
echo "Done. Everything is in $demo:"
echo "  source.img     the example disk (FAT32 partition 1, NTFS partition 2)"
echo "  disk.kimg      its image made by grelm create ($(stat -c %s disk.kimg) bytes)"
echo "  target.img     the empty disk that grelm recover wrote the image back to"
echo "  files/         the files put on both partitions; back/ the ones read back from target.img"
echo "  deployed.img   the larger disk the client wrote disk.kimg to; deployed-back/ its files"
echo "  server/ client/  the deployment's server folder (database, omra_message.log) and the"
echo "                 client's (client.log, its disk map in state/)"
echo "  create.log     the tool's log; state/disks the disk map (DEPLOY_STATE_DIR)"
