#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Idempotent: packages already present are left as they are.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
  liblzo2-dev zlib1g-dev libsqlite3-dev libparted-dev libext2fs-dev libcrypt-dev
  libwxgtk3.2-dev googletest libgtest-dev libgmock-dev
  # disk fixtures and their checkers
  fdisk dosfstools mtools ntfs-3g e2fsprogs util-linux python3
  # network tests
  iproute2 nftables tftp-hpa atftp curl busybox isc-dhcp-client
  # console and window tests
  tmux xvfb xauth imagemagick fonts-wqy-zenhei
  # benchmarks
  lzop partclone sqlite3 bc udpcast
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
