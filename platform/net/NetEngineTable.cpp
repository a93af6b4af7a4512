// The socket table and the life of a socket: made, looked up, closed (closing completes
// its pending operations before the descriptor can be reused).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <unordered_map>
#include <vector>

#include "platform/net/NetEngineSocket.h"

namespace platform::engine {

namespace {

constexpr size_t kShards = 64;
struct Shard {
    std::mutex lock;
    std::unordered_map<UINT_PTR, std::shared_ptr<Socket>> map;
};
Shard* Shards() {
    static Shard* shards = new Shard[kShards];  // leaked: parked threads may still use it
    return shards;
}
std::atomic<UINT_PTR> g_nextId{101};

Shard& ShardOf(UINT_PTR s) { return Shards()[(s >> 1) % kShards]; }

}  // namespace

std::shared_ptr<Socket> Find(UINT_PTR s) {
    Shard& sh = ShardOf(s);
    std::lock_guard<std::mutex> g(sh.lock);
    auto it = sh.map.find(s);
    return it == sh.map.end() ? nullptr : it->second;
}

UINT_PTR Insert(std::shared_ptr<Socket> so) {
    UINT_PTR id = g_nextId.fetch_add(2);
    so->id = id;
    Shard& sh = ShardOf(id);
    std::lock_guard<std::mutex> g(sh.lock);
    sh.map.emplace(id, std::move(so));
    return id;
}

std::shared_ptr<Socket> Remove(UINT_PTR s) {
    Shard& sh = ShardOf(s);
    std::lock_guard<std::mutex> g(sh.lock);
    auto it = sh.map.find(s);
    if (it == sh.map.end()) return nullptr;
    auto so = std::move(it->second);
    sh.map.erase(it);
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
    return 0;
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
