// The PXE services as the console runs them, for the tests that place them in a network
// namespace: pxe_test_server DBDIR [DEADLINE_MS WAIT_MS]. The settings come from DBDIR's
// database, the log goes to DBDIR/omra_message.log; "ready" on standard output once the
// services run; SIGTERM stops them. The exit status is Init's result.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "configdb/Database.h"
#include "pxe/VeltaMgr.h"
#include "runtime/LogFile.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: pxe_test_server DBDIR [DEADLINE_MS WAIT_MS]\n");
        return 2;
    }
    std::string dir = argv[1];
    // Blocked before any thread exists, so that only sigwait below takes it.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    g_LogFile.SetLevelMask(LOG_DBG | LOG_WRN | LOG_NOR | LOG_ERR);
    g_LogFile.Open(dir + "/omra_message.log");
    InitDatabaseConnection(dir);
    CVeltaMgr::Tuning tuning;
    if (argc == 4) {
        tuning.tftpDeadlineMs = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
        tuning.tftpWaitMs = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10));
    }
    int rc;
    {
        CVeltaMgr manager(g_VeltaConfig, tuning);
        rc = manager.Init();
        if (rc == 0) {
            manager.Start();
            std::printf("ready\n");
            std::fflush(stdout);
            int signal = 0;
            sigwait(&stop, &signal);
        }
        manager.StopAll();
    }
    std::printf("stopped(%d)\n", rc);
    return rc == 0 ? 0 : (rc & 0xFF ? rc & 0xFF : 1);
}
