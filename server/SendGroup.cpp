/*
 * Reads the packets of a group's image files over and over and multicasts them, with one thread
 * reading and one sending. The reader fills slots of the group's ring and publishes them; the
 * sender takes each entry, cuts it into datagrams and holds back to the two rates, send and write.
 * The group owns the ring, the files and both threads, and the threads work through a plain
 * pointer to it, so Stop must end them before the group's members go. A group that could not open
 * its files stays unusable and Start refuses it.
 */
#include "server/SendGroup.h"

#include <cstring>
#include <new>

#include "disk/records/RecordName.h"
#include "imagestore/CompressCls.h"
#include "runtime/LogFile.h"
#include "server/ServerConfig.h"

namespace {

// A packet as the reader takes it from the directory: at most 1 MiB.
constexpr uint32_t WHOLE_PACKET_MAX = 0x100000;
// The longest a loop waits on the ring before it looks at its stop flag again.
constexpr DWORD STOP_POLL_MS = 5000;

template <class Thread>
void StopThread(std::unique_ptr<Thread>& thread) {
    // An empty pointer is accepted, so Stop may run again after an earlier Stop or a Start that
    // failed.
    if (!thread) return;
    thread->m_stop = true;
    // A thread never resumed ends at once in its destructor; one that ran is waited for.
    if (thread->m_state.load() != CThreadBase::STATE_CREATED && thread->m_thread)
        WaitForSingleObject(thread->m_thread, INFINITE);
    thread.reset();
}

}  // namespace

// Null when the type cannot be read or no reader object is made for it. The file is not opened for
// packets yet; OpenFiles does that with OpenRead.
std::unique_ptr<CKESPDataFile> OpenImageFile(const std::string& path) {
    uint32_t type = 0;
    if (CKESPDataFile::GetImageType(path.c_str(), &type) != 0) {
        g_LogFile.WriteLog(LOG_ERR, "read file %s failed(%d) .\n", path.c_str(), 1);
        return nullptr;
    }
    return std::unique_ptr<CKESPDataFile>(CreateDataFile(type, path.c_str()));
}

// ---- the file reader ----

CReadFileThread::~CReadFileThread() {
    // The thread is ended here and not left to the base class, since Run uses members of this
    // class, which are gone by the time a base destructor runs.
    EndThread();
    WaitThreadGone();
}

void CReadFileThread::Run() {
    SendGroup* g = m_group;
    g_LogFile.WriteLog(LOG_NOR, "send file %s ------------------------start \n", g->m_firstName.c_str());
    ReadPosition at;
    // Index 0 exists because OpenFiles refuses a group of no files. m_file only borrows the file;
    // the group keeps it.
    m_file = g->m_files[0].get();
    while (!m_stop) {
        // A wait that runs out is no error: the loop goes round, looks at m_stop and waits again
        // while the sender catches up.
        if (g->m_ring.Full() && !g->m_ring.WaitForSpace(STOP_POLL_MS)) {
            g_LogFile.WriteLog(LOG_DBG, "no buffer for reading file.\n");
            continue;
        }
        // The wait may have ended because Stop woke the ring, so the flag is tested again before
        // another packet is read.
        if (m_stop) break;
        if (!ReadOne(at)) break;
        uint32_t count = m_file->GetHeaderField(HEADER_PACKET_COUNT);
        // A damaged header that counts no packets has no next packet: the reader ends as
        // after a failed read.
        if (!AdvanceReadPosition(&at, count, static_cast<uint32_t>(g->m_files.size()))) {
            g_LogFile.WriteLog(LOG_ERR, "read file %s packet %d failed(%d).\n", g->m_firstName.c_str(), at.packet,
                               -1);
            break;
        }
        m_file = g->m_files[at.file].get();
    }
    g_LogFile.WriteLog(LOG_NOR, "send file %s ------------------------ end. \n", g->m_firstName.c_str());
    m_stop = true;
}

// Reads the packet straight into the slot, behind the space kept for the entry head, which saves a
// copy. Run calls it with room in the ring, so the slot belongs to the reader until Publish. On a
// failed read nothing is published and the sender does not see the half-filled slot.
bool CReadFileThread::ReadOne(const ReadPosition& at) {
    PacketRing& ring = m_group->m_ring;
    // The entry head shares the slot with the packet, so its size comes off before the read limit
    // is chosen.
    uint32_t room = ring.SlotSize() - RING_ENTRY_HEAD_SIZE;
    uint32_t length = 0;
    int rc = m_file->ReadPacket(at.packet, ring.WriteSlot() + RING_ENTRY_HEAD_SIZE,
                                room < WHOLE_PACKET_MAX ? room : WHOLE_PACKET_MAX, &length);
    if (rc != 0) {
        g_LogFile.WriteLog(LOG_ERR, "read file %s packet %d failed(%d).\n", m_group->m_firstName.c_str(), at.packet,
                           rc);
        return false;
    }
    g_LogFile.WriteLog(LOG_DBG, "cyc %d read file %d packet %u length %u .\n", at.cycle, at.file, at.packet, length);
    RingEntryHead head;
    head.cycle = at.cycle;
    head.fileIndex = at.file;
    head.packet = at.packet;
    head.length = length;
    // Comes last: from here on the sender may read the entry, so data and head must both be
    // complete.
    ring.Publish(head);
    return true;
}

// ---- the sender ----

CSendDataThread::CSendDataThread(SendGroup* group)
    : m_group(group), m_send(group->m_maxSend), m_write(group->m_maxWrite) {
    LARGE_INTEGER frequency{};
    // Ticks per millisecond: a counter of 10,000,000 Hz gives 10,000. When it stays 0, Pace does
    // not wait and LogStatistics writes nothing, which also keeps both from dividing by zero.
    if (QueryPerformanceFrequency(&frequency)) m_ticksPerMs = static_cast<uint64_t>(frequency.QuadPart) / 1000;
    // An auto-reset event remembers a Wake that comes before the wait, so the next pause ends at
    // once. If it cannot be made, Start fails.
    m_pause = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

CSendDataThread::~CSendDataThread() {
    // The thread must be gone before the event is closed, because Pace waits on it.
    EndThread();
    WaitThreadGone();
    if (m_pause) CloseHandle(m_pause);
}

// Prepares the datagram buffer and the multicast socket. Start calls it before Resume, so the
// sending thread finds both ready. The steps run in order and the first error skips the rest.
int CSendDataThread::Init() {
    m_datagram.reset(new (std::nothrow) uint8_t[MULTICAST_DATAGRAM_MAX]);
    if (m_datagram) m_net.reset(new (std::nothrow) CUdpNet(false));
    if (!m_datagram || !m_net || m_net->m_socket == INVALID_SOCKET) {
        int err = !m_datagram || !m_net ? ERROR_NOT_ENOUGH_MEMORY : WSAGetLastError();
        // A zero here would tell Start that all went well.
        if (err == 0) err = -1;
        g_LogFile.WriteLog(LOG_ERR, "allocate memery for send server failed(%d). \n", err);
        return err;
    }
    const ServerConfig& config = m_group->m_config;
    CNet& net = *m_net;
    int rc = net.CheckSendBuffer();
    // Address reuse has to be set before the bind to have an effect on it.
    if (rc == 0) rc = net.SetReuseAddr();
    // The bind to the adapter's address is what sends the group's traffic out of it.
    if (rc == 0) rc = net.Bind(m_group->m_port, config.multicastAddress);
    if (rc == 0) rc = net.DisableMulticastLoop();
    if (rc == 0) rc = net.JoinMulticast(m_group->m_address, m_group->m_port);
    if (rc != 0) {
        g_LogFile.WriteLog(LOG_ERR, "no enough resource to send file %s, multicast connect failed(%d). \n",
                           m_group->m_firstName.c_str(), rc);
        return rc;
    }
    // Address and port are kept in network order and go in unchanged; for the log the port is
    // turned with ntohs.
    m_destination.sin_family = AF_INET;
    m_destination.sin_addr.s_addr = m_group->m_address;
    m_destination.sin_port = m_group->m_port;
    return 0;
}

void CSendDataThread::Wake() {
    if (m_pause) SetEvent(m_pause);
}

uint64_t CSendDataThread::Now() const {
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    return static_cast<uint64_t>(now.QuadPart);
}

void CSendDataThread::Run() {
    SendGroup* g = m_group;
    PacketRing& ring = g->m_ring;
    g_LogFile.WriteLog(LOG_DBG, "send handle ------------------------------ start\n");
    while (!m_stop) {
        if (!ring.WaitForEntry(STOP_POLL_MS)) {
            g_LogFile.WriteLog(LOG_DBG, "no buffer for reading file.\n");
            continue;
        }
        if (m_stop) break;
        // The clock starts with the first entry, so the time spent waiting for the reader's first
        // packet does not count as unused rate.
        if (m_windowStart == 0) m_windowStart = m_lastTime = Now();
        // Done between entries, so one packet is sent at one pair of rates from start to end.
        ApplySpeedChange();
        RingEntryHead head = ring.PeekHead();
        int rc = SendEntry(head, ring.ReadPacket());
        if (rc != 0)
            g_LogFile.WriteLog(LOG_ERR, "send packet %u:%u length %u to [%s : %u] failed(%d)\n", head.fileIndex,
                               head.packet, head.length, g->m_addressText.c_str(), ntohs(g->m_port), rc);
        else
            g_LogFile.WriteLog(LOG_DBG, "[%d]send file %d packet %d length %u to [%s : %u].\n", head.cycle,
                               head.fileIndex, head.packet, head.length, g->m_addressText.c_str(), ntohs(g->m_port));
        // The packet is read in place from the slot, so the slot is given back after SendEntry is
        // done with it. A failed entry is given back too: it is logged and dropped, not tried
        // again.
        ring.Consume();
    }
    g_LogFile.WriteLog(LOG_DBG, "send handle ------------------------ end. \n");
    LogStatistics();
    if (m_net) m_net->LeaveMulticast(g->m_address);
    m_stop = true;
}

// The byte counts and the start time change together. Old bytes measured against a new start would
// look like a burst and cause a long pause.
void CSendDataThread::NewWindow() {
    m_windowStart = m_lastTime = Now();
    m_bytesSent = 0;
    m_bytesWritten = 0;
}

// At most one change per entry; each starts a new window, so the new rates hold from now.
void CSendDataThread::ApplySpeedChange() {
    // Slowing down goes before speeding up: with two downs and one up waiting, the next three
    // entries apply down, down, up. Testing and then subtracting is sound as long as no other
    // thread takes from the counts.
    if (m_downCount.load() > 0) {
        m_downCount.fetch_sub(1);
        m_send.Down();
        m_write.Down();
    } else if (m_upCount.load() > 0) {
        m_upCount.fetch_sub(1);
        m_send.Up();
        m_write.Up();
    } else {
        return;
    }
    // Runs before NewWindow clears the totals. The measured speeds are those of the window that
    // ends, while the set speeds in the line are already the new ones.
    LogStatistics();
    NewWindow();
}

void CSendDataThread::LogStatistics() {
    if (m_ticksPerMs == 0) return;
    // Milliseconds up to the latest Pace call, not up to now. A window shorter than 1 ms is left
    // out, since the speeds below divide by this value.
    uint64_t elapsed = (m_lastTime - m_windowStart) / m_ticksPerMs;
    if (elapsed == 0) return;
    // Bytes per millisecond divided by 1048 is close to MB per second: 104,857,600 bytes in 10,000
    // ms give 10,485 per ms, shown as 10.00.
    g_LogFile.WriteLog(LOG_NOR,
                       "send %I64d MB time %I64d S speed %0.2f MB/S , write %I64d MB time %I64d S speed %0.2f MB/S. "
                       "send speed %d MB/S write speed %d MB/S. down count %d up count %d. \n",
                       static_cast<long long>(m_bytesSent >> 20), static_cast<long long>(elapsed / 1000),
                       static_cast<double>(m_bytesSent / elapsed) / 1048.0, static_cast<long long>(m_bytesWritten >> 20),
                       static_cast<long long>(elapsed / 1000), static_cast<double>(m_bytesWritten / elapsed) / 1048.0,
                       RateMbPerSecond(m_send.current), RateMbPerSecond(m_write.current),
                       static_cast<int>(m_downCount.load()), static_cast<int>(m_upCount.load()));
}

// Waits when the bytes counted so far in this window are ahead of the rate. The callers add the
// new bytes afterwards, so the first packet of a window is judged with 0 bytes.
void CSendDataThread::Pace(uint64_t bytes, uint32_t rate) {
    m_lastTime = Now();
    if (m_ticksPerMs == 0) return;
    uint64_t pause = PacingPause((m_lastTime - m_windowStart) / m_ticksPerMs, bytes, rate);
    // The wait is on the event and not a plain sleep, so Wake can cut it short. The cap is one
    // below 0xFFFFFFFF, which Windows takes as INFINITE.
    if (pause > 0) WaitForSingleObject(m_pause, pause > 0xFFFFFFFEull ? 0xFFFFFFFE : static_cast<DWORD>(pause));
}

int CSendDataThread::SendEntry(const RingEntryHead& head, const uint8_t* packet) {
    SendGroup* g = m_group;
    // The packet's own header says how long it is; a directory that disagrees (or an
    // entry too short to hold a header) is not sent.
    uint64_t expected = PACKET_HEADER_SIZE;
    PacketHeader header;
    if (head.length >= PACKET_HEADER_SIZE) {
        header = DecodePacketHeader(packet);
        expected += header.storedLength;
    }
    if (head.length < PACKET_HEADER_SIZE || expected != head.length) {
        g_LogFile.WriteLog(LOG_DBG, "packet %u length %u is not right, right is %u .\n", head.packet,
                           static_cast<unsigned>(expected), head.length);
        return -1;
    }
    // Two budgets apply: once per packet the write rate, charged with originalLength, and once per
    // datagram the send rate, charged with the bytes that go out. The one that is further ahead
    // sets the speed.
    Pace(m_bytesWritten, m_write.current);
    m_bytesWritten += header.originalLength;
    // A stop ends the loop between datagrams. The result is then 0 although the rest of the packet
    // was not sent.
    for (uint32_t offset = 0; offset < head.length && !m_stop;) {
        uint32_t chunk = ChunkLengthAt(head.length, offset, MULTICAST_CHUNK_MAX);
        uint32_t n = BuildDataMsg(m_datagram.get(), head.packet, head.length, offset, chunk, packet + offset,
                                  static_cast<uint16_t>(head.fileIndex), head.cycle);
        Pace(m_bytesSent, m_send.current);
        // Counts the whole datagram as built, its own head included, and before the send, so a
        // failed one is charged too.
        m_bytesSent += n;
        int rc = SendToAll(m_net->m_socket, reinterpret_cast<const char*>(m_datagram.get()), n, &m_destination);
        if (rc != 0) {
            g_LogFile.WriteLog(LOG_DBG, "[%s:%u]send packet {%u,%u} data{%u,%u} failed(%u) \n",
                               g->m_addressText.c_str(), ntohs(g->m_port), head.packet, head.length, offset, chunk, rc);
            return rc;
        }
        offset += chunk;
    }
    return 0;
}

// ---- the group ----

SendGroup::SendGroup(const ServerConfig& config, uint32_t nameCount, const char* names, uint32_t length,
                     ULONG address, USHORT port, uint32_t maxSend, uint32_t maxWrite)
    : m_config(config), m_address(address), m_port(port), m_maxSend(maxSend), m_maxWrite(maxWrite) {
    // A constructor has no result to return, so each failure below leaves early with m_usable not
    // set, and Start then answers -1.
    m_addressText = AddressText(address);
    if (!m_ring.IsUsable()) {
        g_LogFile.WriteLog(LOG_ERR, "allocate memery failed(%d)\n", ERROR_NOT_ENOUGH_MEMORY);
        return;
    }
    try {
        m_namesBlock.assign(names, names + length);
    } catch (const std::bad_alloc&) {
        g_LogFile.WriteLog(LOG_ERR, "allocate memery failed(%d)\n", ERROR_NOT_ENOUGH_MEMORY);
        return;
    }
    m_usable = OpenFiles(nameCount);
}

// Cuts count zero-terminated names out of the block. In the 12 bytes of "a.img" and "b.img" the
// zeros are at 5 and 11, so the names start at 0 and 6; asking for a third finds at = 12, the end,
// and fails. Names found before a failure stay in the list, and bytes after the last name asked
// for are ignored.
bool SplitNamesBlock(const char* block, size_t length, uint32_t count, std::vector<std::string>* names) {
    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const void* nul = at < length ? std::memchr(block + at, 0, length - at) : nullptr;
        if (!nul) return false;
        size_t end = static_cast<size_t>(static_cast<const char*>(nul) - block);
        names->emplace_back(block + at, end - at);
        at = end + 1;
    }
    return true;
}

bool SendGroup::OpenFiles(uint32_t nameCount) {
    std::vector<std::string> names;
    bool whole = SplitNamesBlock(m_namesBlock.data(), m_namesBlock.size(), nameCount, &names);
    // Set before the block is judged, so that later log lines have a name to show.
    if (!names.empty()) m_firstName = names[0];
    if (!whole) {
        g_LogFile.WriteLog(LOG_ERR, "names block of %u bytes holds fewer than %u names.\n",
                           static_cast<unsigned>(m_namesBlock.size()), nameCount);
        return false;
    }
    // A group of no files would have nothing to cycle through.
    if (names.empty()) return false;
    for (std::string& name : names) {
        // The name comes from the request and is about to be joined to the download folder, so it
        // is checked before a path is built from it.
        if (!IsSafeRecordName(name.data(), name.size())) {
            g_LogFile.WriteLog(LOG_ERR, "refused file name [%s].\n", name.c_str());
            return false;
        }
        std::unique_ptr<CKESPDataFile> file = OpenImageFile(m_config.downloadFolder + "\\" + name);
        if (!file) {
            // Fetched before the log call, which may itself change the last error.
            DWORD err = GetLastError();
            g_LogFile.WriteLog(LOG_ERR, "allocate memery failed(%d)\n", static_cast<int>(err));
            return false;
        }
        int rc = file->OpenRead();
        if (rc != 0) {
            g_LogFile.WriteLog(LOG_ERR, "read file init failed(%d)\n", rc);
            return false;
        }
        // Files and names grow together, so one index fits both lists. When a later file fails,
        // those opened before it stay here until the group goes.
        m_files.push_back(std::move(file));
        m_names.push_back(std::move(name));
    }
    return true;
}

// The threads use the ring and the files, so they must end before these members are destroyed.
SendGroup::~SendGroup() { Stop(); }

// Makes both threads, readies the socket and only then lets them run. On a failure the threads
// stay suspended in their pointers until Stop or the destructor clears them away.
int SendGroup::Start() {
    if (!m_usable) return -1;
    m_sender.reset(new (std::nothrow) CSendDataThread(this));
    m_reader.reset(new (std::nothrow) CReadFileThread(this));
    if (!m_sender || !m_reader || !m_sender->m_thread || !m_reader->m_thread || !m_sender->m_pause) {
        DWORD err = GetLastError();
        int code = err ? static_cast<int>(err) : ERROR_NOT_ENOUGH_MEMORY;
        g_LogFile.WriteLog(LOG_ERR, "allocate memery failed(%d)\n", code);
        return code;
    }
    int rc = m_sender->Init();
    if (rc != 0) {
        g_LogFile.WriteLog(LOG_ERR, "init failed(%d)\n", rc);
        return rc;
    }
    // The order is not critical: a sender that runs first waits on the empty ring.
    m_sender->Resume();
    m_reader->Resume();
    return 0;
}

void SendGroup::Stop() {
    // Waits are cut short: the reader's wait for room, the sender's for entries and its
    // pauses; each loop then sees its flag.
    if (m_reader) m_reader->m_stop = true;
    if (m_sender) {
        m_sender->m_stop = true;
        // Ends a pacing pause, which WakeAll on the ring does not reach.
        m_sender->Wake();
    }
    m_ring.WakeAll();
    // Waits until the thread has ended, so after Stop no thread of the group touches its files or
    // its ring.
    StopThread(m_reader);
    StopThread(m_sender);
}
