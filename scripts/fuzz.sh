#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and AddressSanitizer in build-fuzz, writes their
# seed corpus and runs each target for a bounded time; any crash fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
dir=build-fuzz
flags="-fsanitize=address,fuzzer-no-link -fno-omit-frame-pointer"

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DDEPLOY_FUZZ=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
# Each target with the folder its program is built in.
declare -A folder=([image_file]=imagestore [parse_header]=imagestore [expand_packet]=imagestore
                   [tftp_request]=pxe [dhcp_request]=pxe)
targets=(image_file parse_header expand_packet tftp_request dhcp_request)
cmake --build "$dir" -j "$(nproc)" --target make_fuzz_seeds make_pxe_fuzz_seeds "${targets[@]/#/fuzz_}"

seeds=$dir/fuzz-seeds
rm -rf "$seeds" "$dir/fuzz-corpus" "$dir/fuzz-logs"
mkdir -p "$seeds" "$dir/fuzz-logs"
ASAN_OPTIONS=detect_leaks=0 "$dir/imagestore/fuzz/make_fuzz_seeds" "$seeds"
ASAN_OPTIONS=detect_leaks=0 "$dir/pxe/fuzz/make_pxe_fuzz_seeds" "$seeds"

# The targets run side by side, one core each; each works on a corpus of its own that
# starts from the seeds.
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$dir/fuzz-corpus/$t"
  "$dir/${folder[$t]}/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="$dir/fuzz-logs/$t-" -print_final_stats=1 \
    "$dir/fuzz-corpus/$t" "$seeds/$t" >"$dir/fuzz-logs/$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz_${targets[$i]}: clean ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$dir/fuzz-logs/${targets[$i]}.log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz_${targets[$i]}: FAILED, see $dir/fuzz-logs/${targets[$i]}.log"
    tail -n 40 "$dir/fuzz-logs/${targets[$i]}.log"
    status=1
  fi
done
exit $status
