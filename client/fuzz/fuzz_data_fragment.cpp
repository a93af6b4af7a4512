// The multicast receiver's handling of the datagrams a group sends: the input is a run of
// datagrams, each a 2-byte length and its bytes, handed one after the other to a receiver
// over two jobs of 3 and 5 packets. Every packet it hands on lies inside a job and its
// bitmap and is no longer than a packet can be.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "client/ClientMgr.h"
#include "client/DataServer.h"

namespace {

void AddJobOf(ClientConfig& config, uint32_t count) {
    AddJob(*config.state, "f.img", "-1", "");
    DownloadJob& job = *config.state->jobs.back();
    job.bitmap = std::make_unique<PacketBitmap>();
    job.bitmap->bitCount = count;
    job.bitmap->byteCount = (count + 7) / 8;
    job.bitmap->bits.reset(new uint8_t[job.bitmap->byteCount]());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ClientConfig config;
    static CClientMgr* mgr = [] {
        AddJobOf(config, 3);
        AddJobOf(config, 5);
        return new CClientMgr(config, 4);
    }();
    CDataServer receiver(mgr);
    receiver.ResetReception();
    std::vector<uint8_t> datagram;
    for (size_t at = 0; at + 2 <= size;) {
        size_t length = static_cast<size_t>(data[at]) << 8 | data[at + 1];
        at += 2;
        if (length > size - at) length = size - at;
        datagram.assign(data + at, data + at + length);
        at += length;
        bool done = false;
        receiver.HandleDataFragment(datagram.data(), static_cast<uint32_t>(datagram.size()), &done);
        while (WriteDataBuff* b = mgr->m_pool.m_receivedQueue.Pop()) {
            const auto& jobs = config.state->jobs;
            if (b->fileIndex >= jobs.size() || b->packetNumber >= jobs[b->fileIndex]->bitmap->bitCount ||
                b->length == 0 || b->length > 0x100000)
                std::abort();
            mgr->m_pool.Free(b);
        }
    }
    return 0;
}
