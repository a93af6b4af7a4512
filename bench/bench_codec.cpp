// Throughput of building and expanding packets, on one core, beside lzop at its default
// level (LZO1X-1) compressing and expanding the same data in the same run.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "imagestore/CompressCls.h"
#include "imagestore/ImageTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Both speeds count original bytes, in units of 1,000,000 bytes per second, whichever way the data
// goes, so building and expanding can be compared directly.
struct Figures {
    double buildMBs = 0;
    double expandMBs = 0;
    double packedRatio = 0;  // stored bytes / original bytes
};

// Best of a few rounds over all of data, packet by packet.
Figures MeasureCodec(const std::vector<uint8_t>& data) {
    CCompressCls codec;
    // Rounds up, so a last partial packet counts: PACKET_MAX_DATA + 1 bytes make 2 packets.
    size_t packets = (data.size() + PACKET_MAX_DATA - 1) / PACKET_MAX_DATA;
    // All buffers are allocated and zeroed before the clock starts, which keeps allocation out of
    // the timings.
    std::vector<std::vector<uint8_t>> built(packets, std::vector<uint8_t>(PACKET_MAX_SIZE));
    std::vector<uint32_t> lengths(packets);
    std::vector<uint8_t> out(PACKET_MAX_SIZE);
    double mb = data.size() / 1e6;
    Figures f;
    uint64_t stored = 0;
    for (int round = 0; round < 3; ++round) {
        auto start = Clock::now();
        // Starts again in each round, so that it ends as the size of one pass and not of three.
        stored = 0;
        for (size_t i = 0; i < packets; ++i) {
            size_t at = i * PACKET_MAX_DATA;
            // The last packet takes what is left, which may be less than PACKET_MAX_DATA.
            uint32_t n = static_cast<uint32_t>(std::min<size_t>(PACKET_MAX_DATA, data.size() - at));
            int length = codec.BuildPacket(built[i].data(), n, data.data() + at, DEFAULT_COMPRESS_RATIO);
            // A failed packet would make the speed meaningless, so the program ends here.
            if (length < 0) std::abort();
            lengths[i] = static_cast<uint32_t>(length);
            stored += length;
        }
        // Keeps the fastest round, the one least disturbed by other work on the machine.
        f.buildMBs = std::max(f.buildMBs, mb / Seconds(start));
        start = Clock::now();
        for (size_t i = 0; i < packets; ++i) {
            uint32_t length = 0;
            // Expands what this round has just built, using the stored length noted for each
            // packet. The return code is the check made; the expanded bytes are not compared with
            // the original.
            if (codec.ExpandPacket(built[i].data(), out.data(), PACKET_MAX_SIZE, &length, lengths[i]) != 0) std::abort();
        }
        f.expandMBs = std::max(f.expandMBs, mb / Seconds(start));
    }
    f.packedRatio = static_cast<double>(stored) / data.size();
    return f;
}

// Times the whole command, so the start of the shell and of lzop is included. A non-zero exit
// status ends the benchmark.
double RunSeconds(const std::string& command) {
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return Seconds(start);
}

// Needs dir to exist already. The input file is written once, outside the timed commands, and both
// files are removed at the end.
Figures MeasureLzop(const std::vector<uint8_t>& data, const std::string& dir) {
    std::string in = dir + "/data", packed = dir + "/data.lzo";
    platform::WriteWholeFile(in, data);
    double mb = data.size() / 1e6;
    Figures f;
    for (int round = 0; round < 3; ++round) {
        // Compressing includes writing the packed file, which the next command then reads;
        // expanding throws its output away.
        f.buildMBs = std::max(f.buildMBs, mb / RunSeconds("lzop -c -f '" + in + "' > '" + packed + "'"));
        f.expandMBs = std::max(f.expandMBs, mb / RunSeconds("lzop -d -c -f '" + packed + "' > /dev/null"));
    }
    struct stat st {};
    // Each round overwrites the packed file, so this is the size from the last one.
    stat(packed.c_str(), &st);
    f.packedRatio = static_cast<double>(st.st_size) / data.size();
    std::remove(in.c_str());
    std::remove(packed.c_str());
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 128;
    // Decimal megabytes, to match the division by 1e6 in the speeds.
    size_t size = megabytes * 1000 * 1000;
    // In memory where possible, so that lzop's figures are not a disk's.
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    // The process id keeps two runs at the same time from sharing files.
    std::string dir = base + "/bench_codec." + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);

    struct Kind {
        const char* name;
        std::vector<uint8_t> data;
    };
    // All three sets are held in memory together, 384 MB at the default size.
    Kind kinds[] = {{"zeros", imagetest::Zeros(size)},
                    {"text-like", imagetest::TextLike(size)},
                    {"random", imagetest::RandomBytes(size)}};

    std::printf("%zu MB of each kind, one core, MB/s of original data (best of 3)\n\n", megabytes);
    std::printf("%-10s %12s %12s %7s   %12s %12s %7s   %8s %8s\n", "data", "BuildPacket", "lzop", "ratio",
                "ExpandPacket", "lzop -d", "ratio", "stored", "lzop");
    // Codec and lzop are measured one after the other on the same data, so that each ratio
    // compares runs made close together.
    for (const Kind& k : kinds) {
        Figures codec = MeasureCodec(k.data);
        Figures lzop = MeasureLzop(k.data, dir);
        std::printf("%-10s %12.0f %12.0f %7.2f   %12.0f %12.0f %7.2f   %7.1f%% %7.1f%%\n", k.name, codec.buildMBs,
                    lzop.buildMBs, codec.buildMBs / lzop.buildMBs, codec.expandMBs, lzop.expandMBs,
                    codec.expandMBs / lzop.expandMBs, 100 * codec.packedRatio, 100 * lzop.packedRatio);
    }
    std::printf("\nratio: the codec's speed / lzop's (goal at least 0.90); stored: bytes stored / original\n");
    // Works because MeasureLzop has emptied the directory; rmdir refuses one with files in it.
    rmdir(dir.c_str());
    return 0;
}
