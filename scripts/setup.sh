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
  fdisk dosfstools mtools ntfs-3g e2fsprogs util-linux mount python3
  # network tests
  iproute2 nftables tftp-hpa atftp curl busybox isc-dhcp-client dhcpcd-base
  # a network-booting PC for the boot services' test
  qemu-system-x86 ipxe-qemu pxelinux syslinux-common
  # the window library: toolkit headers, X window ids and properties
  libgtk-3-dev libx11-dev
  # console and window tests
  tmux xvfb xauth imagemagick fonts-wqy-zenhei fonts-dejavu-core xdotool openbox
  # benchmarks
  lzop partclone sqlite3 bc udpcast tftpd-hpa dnsmasq-base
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

# The boot services' tests and benchmark run their own servers in network namespaces; a
# TFTP daemon that the package starts on the host would hold port 69 there.
if [ -e /etc/init.d/tftpd-hpa ] || [ -e /lib/systemd/system/tftpd-hpa.service ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  if [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now tftpd-hpa >/dev/null 2>&1 || true
  else
    $SUDO service tftpd-hpa stop >/dev/null 2>&1 || true
    $SUDO update-rc.d tftpd-hpa disable >/dev/null 2>&1 || true
  fi
fi
