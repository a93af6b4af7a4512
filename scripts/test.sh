#!/usr/bin/env bash
# Sets up, builds and runs every test: a normal build and a build with AddressSanitizer
# and UndefinedBehaviorSanitizer run the same tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

build_and_test() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

build_and_test build
ASAN_OPTIONS=abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$PWD/platform/windows/lsan.supp \
  build_and_test build-asan -DDEPLOY_SANITIZE=ON
if [ -x scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh
fi
