// The deployment server for the multicast benchmark: a database made in DB_DIR naming
// DOWNLOAD_DIR and the speeds, then the server manager started as the console starts it.
// Prints "ready" once every service listens and runs until SIGTERM or SIGINT.
//
//   bench_server DB_DIR DOWNLOAD_DIR [SEND_MBS WRITE_MBS]   (speeds default to 0: unpaced)
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "configdb/Database.h"
#include "configdb/Settings.h"
#include "netruntime/Net.h"
#include "runtime/LogFile.h"
#include "server/ServerMgr.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: %s DB_DIR DOWNLOAD_DIR [SEND_MBS WRITE_MBS]\n", argv[0]);
        return 2;
    }
    // The workers inherit the mask, so the signal comes only to sigwait below.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    if (const char* log = std::getenv("BENCH_LOG")) g_LogFile.Open(log);
    CWinSockInit winsock;
    InitServerConfig(g_ServerConfig);
    std::string db = argv[1];
    if (CreateDatabase(db) != 0) {
        std::fprintf(stderr, "cannot create the database in %s\n", db.c_str());
        return 1;
    }
    g_AdoConn.Close();
    InitDatabaseConnection(db);
    ServerSettings settings;
    settings.download_root_dir = argv[2];
    settings.multicast_bind_ip = "0.0.0.0";
    settings.rule_group.send_speed = argc == 5 ? std::atoi(argv[3]) : 0;
    settings.rule_group.write_speed = argc == 5 ? std::atoi(argv[4]) : 0;
    SaveServerSettings(settings, g_AdoConn);

    auto manager = std::make_unique<CServerMgr>(nullptr);
    int rc = manager->Init();
    if (rc != 0) {
        std::fprintf(stderr, "server init failed(%d)\n", rc);
        return 1;
    }
    manager->Start();
    std::printf("ready\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    manager->Stop();
    manager.reset();
    g_AdoConn.Close();
    return 0;
}
