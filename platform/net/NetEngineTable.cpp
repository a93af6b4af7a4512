// The socket table and the life of a socket: made, looked up, closed (closing completes
// its pending operations before the descriptor can be reused).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <new>
#include <vector>

#include "platform/net/NetEngineSocket.h"

namespace platform::engine {

namespace {

// A socket value names a slot and the slot's generation: ((generation << kSlotBits) | slot)
// * 2 + 1. A lookup is an index and one slot's lock, not a search under a shared lock; a
// slot's generation only grows, so a value never comes back, and freed slots wait in line
// before they are used again, so values grow slowly.
constexpr unsigned kSlotBits = 20;  // sockets open at once
constexpr UINT_PTR kSlots = UINT_PTR(1) << kSlotBits;
constexpr UINT_PTR kChunkSlots = 1024;
constexpr size_t kReuseAfter = 1024;

// One cache line. A free slot keeps its last value, whose generation the next one raises.
struct alignas(64) Slot {
    std::mutex lock;
    UINT_PTR id = 0;
    std::shared_ptr<Socket> so;
};

struct Table {
    std::atomic<Slot*> chunks[kSlots / kChunkSlots] = {};
    std::mutex lock;  // the free slots and the making of chunks
    std::deque<UINT_PTR> free;
    UINT_PTR used = 0;
};

Table& TheTable() {
    static Table* table = new Table;  // leaked: parked threads may still use it
    return *table;
}

Slot* SlotAt(UINT_PTR index) {
    Slot* chunk = TheTable().chunks[index / kChunkSlots].load(std::memory_order_acquire);
    return chunk ? &chunk[index % kChunkSlots] : nullptr;
}

Slot* SlotOf(UINT_PTR s) { return (s & 1) ? SlotAt((s >> 1) & (kSlots - 1)) : nullptr; }

// Under the table's lock: a slot for a new socket, or none when the table is full or a
// chunk cannot be made.
bool TakeSlotLocked(Table& t, UINT_PTR* index) {
    if (!t.free.empty() && (t.free.size() >= kReuseAfter || t.used == kSlots)) {
        *index = t.free.front();
        t.free.pop_front();
        return true;
    }
    if (t.used == kSlots) return false;
    std::atomic<Slot*>& chunk = t.chunks[t.used / kChunkSlots];
    if (!chunk.load(std::memory_order_relaxed)) {
        Slot* made = new (std::nothrow) Slot[kChunkSlots];
        if (!made) return false;
        chunk.store(made, std::memory_order_release);
    }
    *index = t.used++;
    return true;
}

}  // namespace

std::shared_ptr<Socket> Find(UINT_PTR s) {
    Slot* slot = SlotOf(s);
    if (!slot) return nullptr;
    std::lock_guard<std::mutex> g(slot->lock);
    return slot->id == s ? slot->so : nullptr;  // null while being filled or once freed
}

UINT_PTR Insert(std::shared_ptr<Socket> so) {
    Table& t = TheTable();
    UINT_PTR index, id;
    Slot* slot;
    {
        std::lock_guard<std::mutex> g(t.lock);
        if (!TakeSlotLocked(t, &index)) return 0;
        slot = SlotAt(index);
        std::lock_guard<std::mutex> sg(slot->lock);
        UINT_PTR generation = (slot->id >> (kSlotBits + 1)) + 1;
        id = (((generation << kSlotBits) | index) << 1) | 1;
        slot->id = id;  // not found before it holds the socket
    }
    so->id = id;
    std::lock_guard<std::mutex> g(slot->lock);
    slot->so = std::move(so);
    return id;
}

std::shared_ptr<Socket> Remove(UINT_PTR s) {
    Slot* slot = SlotOf(s);
    if (!slot) return nullptr;
    std::shared_ptr<Socket> so;
    {
        std::lock_guard<std::mutex> g(slot->lock);
        if (slot->id != s || !slot->so) return nullptr;
        so = std::move(slot->so);
    }
    Table& t = TheTable();
    std::lock_guard<std::mutex> g(t.lock);
    try {
        t.free.push_back((s >> 1) & (kSlots - 1));
    } catch (const std::bad_alloc&) {
        // The slot is not used again; the socket still goes.
    }
    return so;
}

}  // namespace platform::engine

namespace platform {

using namespace engine;

int NetSocket(int type, bool, UINT_PTR* out) {
    int linuxType = type == 1 ? SOCK_STREAM : type == 2 ? SOCK_DGRAM : -1;
    if (linuxType < 0) return WSAESOCKTNOSUPPORT;
    int fd = ::socket(AF_INET, linuxType | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Wsa(errno);
    if (linuxType == SOCK_STREAM) {
        // As on Windows, a restarted service rebinds while old connections linger in
        // TIME_WAIT; a live listener on the port still refuses the bind.
        SetIntOpt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    } else {
        // Each socket sees only the groups it joined itself.
        SetIntOpt(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0);
    }
    std::shared_ptr<Socket> so;
    try {
        so = std::make_shared<Socket>();
    } catch (const std::bad_alloc&) {
        ::close(fd);
        return WSAENOBUFS;
    }
    so->fd = fd;
    so->type = linuxType;
    *out = Insert(std::move(so));
    return *out ? 0 : WSAEMFILE;  // the descriptor closes with the socket record
}

bool NetIsSocket(UINT_PTR s) { return Find(s) != nullptr; }

int NetClose(UINT_PTR s) {
    auto so = Remove(s);
    if (!so) return WSAENOTSOCK;
    std::vector<Op*> aborted;
    std::shared_ptr<Socket> listener;
    {
        std::lock_guard<std::mutex> g(so->lock);
        so->closed = true;
        for (auto* q : {&so->recvs, &so->sends, &so->accepts}) {
            aborted.insert(aborted.end(), q->begin(), q->end());
            q->clear();
        }
        if (so->acceptPosted) listener = so->acceptListener.lock();
        if (so->blockers.load() > 0) ::shutdown(so->fd, SHUT_RDWR);
    }
    if (listener) {
        std::lock_guard<std::mutex> g(listener->lock);
        for (auto it = listener->accepts.begin(); it != listener->accepts.end(); ++it) {
            if ((*it)->acceptor.get() == so.get()) {
                aborted.push_back(*it);
                listener->accepts.erase(it);
                break;
            }
        }
    }
    for (Op* op : aborted) {
        if (op->kind == OpKind::Accept && op->acceptor && op->acceptor != so) ReleaseAcceptor(op->acceptor.get());
        Complete(op, WSA_OPERATION_ABORTED, 0);
    }
    // The descriptor closes with the last reference, after every completion was queued.
    return 0;
}

}  // namespace platform
