// The completion port calls: a port is a handle over its queue (PortCore), and sockets are
// associated with it through the engine.
#include "platform/net/CompletionPort.h"

#include <memory>

#include "platform/kernel/Failure.h"
#include "platform/kernel/Handle.h"
#include "platform/kernel/Kernel.h"
#include "platform/net/NetEngine.h"
#include "platform/net/PortCore.h"

namespace platform {

namespace {

// The handle-table object of a port.
class PortHandleObject : public KernelObject {
public:
    PortHandleObject() : core(std::make_shared<PortCore>()) {}
    ~PortHandleObject() override { core->Close(); }
    std::shared_ptr<PortCore> core;
};

std::shared_ptr<PortCore> LookupPort(HANDLE port) {
    auto obj = LookupHandleAs<PortHandleObject>(port);
    if (!obj) return nullptr;
    std::shared_ptr<PortCore> core = obj->core;
    // Dropping the handle object here may run its destructor (the handle was closed
    // meanwhile); no lock of the layer is held yet.
    obj.reset();
    return core;
}

// The port a thread dequeued from last, so that a worker's loop takes neither the handle
// table's lock nor a reference count that every worker of the port shares on each
// dequeue. The thread's reference keeps the queue (not the handle) alive; a closed handle
// closes the queue, and the next call looks the handle up again and fails.
PortCore* LookupPortCached(HANDLE port) {
    static thread_local HANDLE t_handle = nullptr;
    static thread_local std::shared_ptr<PortCore> t_core;
    if (port && port == t_handle && t_core && !t_core->IsClosedFast()) return t_core.get();
    t_handle = nullptr;
    t_core.reset();
    auto core = LookupPort(port);
    if (!core) return nullptr;
    t_handle = port;
    t_core = std::move(core);
    return t_core.get();
}

}  // namespace

}  // namespace platform

using namespace platform;

static HANDLE NewPort() { return InsertNewHandle<PortHandleObject>(); }

HANDLE CreateIoCompletionPort(HANDLE fileHandle, HANDLE existingPort, ULONG_PTR key, DWORD) {
    if (fileHandle == INVALID_HANDLE_VALUE) {
        if (existingPort != nullptr) return Fail(ERROR_INVALID_PARAMETER, nullptr);
        return NewPort();
    }
    UINT_PTR s = reinterpret_cast<UINT_PTR>(fileHandle);
    if (!NetIsSocket(s)) return Fail(ERROR_INVALID_HANDLE, nullptr);
    HANDLE port = existingPort;
    bool created = false;
    if (!port) {
        port = NewPort();
        if (!port) return nullptr;
        created = true;
    }
    auto core = LookupPort(port);
    if (!core) return Fail(ERROR_INVALID_HANDLE, nullptr);
    int rc = NetAssociate(s, std::move(core), key);
    if (rc != 0) {
        if (created) CloseHandle(port);
        return Fail(static_cast<DWORD>(rc), nullptr);
    }
    return port;
}

BOOL GetQueuedCompletionStatus(HANDLE completionPort, LPDWORD numberOfBytes, ULONG_PTR* completionKey,
                               LPOVERLAPPED* overlapped, DWORD milliseconds) {
    if (overlapped) *overlapped = nullptr;
    PortCore* core = LookupPortCached(completionPort);
    if (!core) return Fail(ERROR_INVALID_HANDLE);
    PortPacket packet;
    DWORD rc = core->Dequeue(milliseconds, &packet);
    if (rc != 0) return Fail(rc);
    if (numberOfBytes) *numberOfBytes = packet.bytes;
    if (completionKey) *completionKey = packet.key;
    if (overlapped) *overlapped = packet.overlapped;
    if (packet.status != 0) return Fail(packet.status);
    return TRUE;
}

BOOL PostQueuedCompletionStatus(HANDLE completionPort, DWORD numberOfBytes, ULONG_PTR completionKey,
                                LPOVERLAPPED overlapped) {
    auto core = LookupPort(completionPort);
    if (!core || !core->Post(PortPacket{numberOfBytes, completionKey, overlapped, 0}))
        return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}
