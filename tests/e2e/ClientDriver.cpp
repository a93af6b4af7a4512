// The deployment client as its application runs it, without windows: Nesto's command line,
// the client manager with a listener that prints every status and finished call, the exit
// status by the layer's rule. E2E_CLIENT_BUFFERS, when set, caps the packet buffers, so
// that many clients on one machine (and under the address sanitizer) stay small.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "client/ClientMgr.h"
#include "platform/Win32.h"

namespace {

class PrintingListener : public CNotifyInterface {
public:
    void Finished(CTask* task, int result) override {
        std::lock_guard<std::mutex> g(m_lock);
        if (task) std::printf("task %p finished %d\n", static_cast<void*>(task), result);
        else std::printf("finished %d\n", result);
        std::fflush(stdout);
    }
    void Status(int status, int value) override {
        std::lock_guard<std::mutex> g(m_lock);
        std::printf("status %d %d\n", status, value);
        std::fflush(stdout);
    }
    void Status(int status) override {
        std::lock_guard<std::mutex> g(m_lock);
        std::printf("status %d\n", status);
        std::fflush(stdout);
    }

private:
    std::mutex m_lock;
};

}  // namespace

int main(int argc, char** argv) {
    CWinSockInit winsock;
    ClientConfig config;
    CParameter parameter(argc, argv, config);
    parameter.AddOptions();
    bool usable = argc > 1;
    for (int i = 1; usable && i < argc;) {
        int used = parameter.ParseArgument(i);
        if (used == 0) usable = false;
        i += used;
    }
    if (!usable) {
        std::string usage;
        std::printf("%s", parameter.GetUsage(usage).c_str());
        return 0;
    }
    PrintingListener listener;
    int result = 0;
    {
        const char* cap = std::getenv("E2E_CLIENT_BUFFERS");
        CClientMgr manager(config, cap ? static_cast<uint32_t>(std::atoi(cap)) : PACKET_POOL_MAX);
        manager.m_listener = &listener;
        manager.Resume();
        WaitForSingleObject(manager.m_thread, INFINITE);
        manager.StopAll();
        manager.TerminateAll();
        result = manager.Result();
        std::printf("packets multicast=%llu recovered=%llu\n", static_cast<unsigned long long>(manager.m_multicastPackets),
                    static_cast<unsigned long long>(manager.m_recoveredPackets));
    }
    std::printf("result %d\n", result);
    std::fflush(stdout);
    ExitProcess(static_cast<UINT>(platform::ExitStatusFor(result)));
}
