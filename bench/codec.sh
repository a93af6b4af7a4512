#!/usr/bin/env bash
# Builds and runs the packet codec benchmark: BuildPacket and ExpandPacket beside lzop.
# Usage: bench/codec.sh [megabytes of each kind of data, default 128]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j 8 --target bench_codec >/dev/null
command -v lzop >/dev/null || { echo "lzop is missing: run scripts/setup.sh" >&2; exit 1; }
build/bench/bench_codec "${1:-128}"
