// The expander and the writer behind the receivers: each received packet is checked and
// expanded into its record stream, which the writer hands to the job's device before the
// packet counts as received.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/ThreadManager.h"

class CClientMgr;
struct DownloadJob;
struct WriteDataBuff;

class CDataUncompressServer : public CTask {
public:
    explicit CDataUncompressServer(CClientMgr* manager) : m_mgr(manager) {}
    // 0 at the end of the stream or when stopped; GetLastError (or -1) when the codec
    // cannot be made.
    int Run() override;

    CClientMgr* m_mgr;
};

class CWriteDiskServer : public CTask {
public:
    explicit CWriteDiskServer(CClientMgr* manager) : m_mgr(manager) {}
    // 0, or the error of a device's BeginWrite or WriteData (13 for a write that consumed
    // no byte or more than were left).
    int Run() override;

    CClientMgr* m_mgr;

private:
    int WritePacket(DownloadJob& job, const WriteDataBuff& buffer);
};

// The job a buffer names and whose bitmap has its packet; null for any other buffer.
DownloadJob* JobOfPacket(CClientMgr* manager, const WriteDataBuff& buffer);
