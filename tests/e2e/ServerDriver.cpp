// The deployment server as the console would run it, for the end-to-end tests and the
// benchmark: a fresh database in FOLDER, the settings saved there, the server manager
// started with a sink that writes a history row per released session as the console does,
// "ready" once it runs, stopped when standard input closes.
//   e2e_server_driver FOLDER IMAGE_FOLDER SEND_SPEED WRITE_SPEED
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "runtime/LogFile.h"
#include "server/ServerMgr.h"
#include "server/ServerTestSupport.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s FOLDER IMAGE_FOLDER SEND_SPEED WRITE_SPEED\n", argv[0]);
        return 2;
    }
    CWinSockInit winsock;
    const std::string folder = argv[1];
    g_LogFile.SetLevelMask(14);
    g_LogFile.Open(folder + "/omra_message.log");
    if (CreateDatabase(folder) != 0) {
        std::fprintf(stderr, "cannot create the database in %s\n", folder.c_str());
        return 1;
    }
    g_AdoConn.Close();
    InitDatabaseConnection(folder);
    ServerSettings settings;
    settings.download_root_dir = argv[2];
    settings.multicast_bind_ip = "0.0.0.0";
    settings.rule_group.send_speed = std::atoi(argv[3]);
    settings.rule_group.write_speed = std::atoi(argv[4]);
    SaveServerSettings(settings, g_AdoConn);
    ServerConfig config;
    InitServerConfig(config);
    servertest::HistorySink sink;
    int rc = 0;
    {
        auto manager = std::make_unique<CServerMgr>(&sink, config, g_AdoConn);
        rc = manager->Init();
        if (rc == 0) rc = manager->Start();
        if (rc != 0) {
            std::fprintf(stderr, "server did not start (%d)\n", rc);
        } else {
            std::printf("ready\n");
            std::fflush(stdout);
            char c;
            while (std::fread(&c, 1, 1, stdin) == 1) {
            }
            manager->Stop();
        }
    }
    std::printf("stopped, %d sessions released\n", sink.releases.load());
    std::fflush(stdout);
    g_AdoConn.Close();
    return rc == 0 ? 0 : 1;
}
