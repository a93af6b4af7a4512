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
targets=(image_file parse_header expand_packet messages job_setup send_control data_fragment tftp_request dhcp_request)
# Where each target is built.
declare -A bins=([image_file]=imagestore/fuzz [parse_header]=imagestore/fuzz [expand_packet]=imagestore/fuzz
                 [messages]=server/messages/fuzz [job_setup]=client/fuzz [send_control]=server/fuzz
                 [data_fragment]=client/fuzz [tftp_request]=pxe/fuzz [dhcp_request]=pxe/fuzz)
cmake --build "$dir" -j "$(nproc)" --target make_fuzz_seeds make_pxe_fuzz_seeds "${targets[@]/#/fuzz_}"

seeds=$dir/fuzz-seeds
rm -rf "$seeds" "$dir/fuzz-corpus" "$dir/fuzz-logs"
mkdir -p "$seeds" "$dir/fuzz-logs"
ASAN_OPTIONS=detect_leaks=0 "$dir/imagestore/fuzz/make_fuzz_seeds" "$seeds"
ASAN_OPTIONS=detect_leaks=0 "$dir/pxe/fuzz/make_pxe_fuzz_seeds" "$seeds"
# The message decoders start from a download request and a download reply.
mkdir -p "$seeds/messages"
printf '\x00\x00\x00\x03\x12\x56\x34\x67\x00\x00\x00\x22\x00\x1a\x2b\x3c\x4d\x5e\x00\x00\x00\x02a.img\x00b.img\x00' \
  >"$seeds/messages/download_req"
printf '\x00\x00\x00\x0f\x12\x56\x34\x67\x00\x00\x00\x23\x0a\x0a\x0a\xe0\x92\x7f\x00\x00\x00\x01\x00\x00\x00\x0d\x00\x00\x10\x00\x00\x00\x00\x00\xaa' \
  >"$seeds/messages/download_res"
# The send control service's from a start request for two files.
mkdir -p "$seeds/send_control"
printf '\x01\x01\x01\x01\x00\x00\x00\x2c\x00\x00\x00\x0a\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x0a\x00\x00\x00\x1e\x00\x00\x00\x02a.img\x00b.img\x00' \
  >"$seeds/send_control/start"

# The receiver's from two fragments of packet 1 of file 1, its start and its end.
mkdir -p "$seeds/data_fragment"
printf '\x00\x2a\x00\x00\x00\x17\x12\x56\x34\x67\x00\x00\x00\x2a\x00\x00\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00\x10\x00\x00\x00\x00\x00\x00\x00\x08AAAAAAAA\x00\x2a\x00\x00\x00\x17\x12\x56\x34\x67\x00\x00\x00\x2a\x00\x00\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00\x10\x00\x00\x00\x08\x00\x00\x00\x08BBBBBBBB' \
  >"$seeds/data_fragment/two_fragments"

# The client's job set-up starts from the fixture disk's partition table, fitted
# automatically and by a parameter, and from a disk image header that holds it.
mkdir -p "$seeds/job_setup"
python3 - "$seeds/job_setup" <<'PY'
import struct, sys
def sector(entries):
    b = bytearray(512)
    for i, (t, s, c) in enumerate(entries):
        b[446 + 16 * i + 4] = t
        struct.pack_into('<II', b, 446 + 16 * i + 8, s, c)
    b[510:512] = b'\x55\xaa'
    return bytes(b)
table = (sector([(0x83, 2048, 16384), (0x07, 18432, 32768), (0x05, 51200, 131072), (0x01, 182272, 8192)]) +
         sector([(0x06, 2048, 32768), (0x05, 34816, 75776)]) + sector([(0x0c, 2048, 73728), (0x05, 110592, 18432)]) +
         sector([(0x83, 2048, 16384)]))
disk = struct.pack('<I', 380928)
parameter = b'A:2048;1:20M;5:R'
header = bytearray(56 + len(table))
struct.pack_into('<III', header, 0, 0x09172635, 0, 0x01020304)
struct.pack_into('<I', header, 28, 10)
struct.pack_into('<I', header, 48, len(table))
header[52:52 + len(table)] = table
for name, data in (('auto', b'\x00' + disk + b'\x00' + table),
                   ('explicit', b'\x00' + disk + bytes([len(parameter)]) + parameter + table),
                   ('header', b'\x01' + bytes(header))):
    open(sys.argv[1] + '/' + name, 'wb').write(data)
PY

# The targets run side by side, one core each; each works on a corpus of its own that
# starts from the seeds.
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$dir/fuzz-corpus/$t"
  "$dir/${bins[$t]}/fuzz_$t" -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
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
