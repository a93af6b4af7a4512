// The client program's application object: its initialisation is the client's whole run.
// It reads the command line (the usage box when it is unusable), starts the client manager
// once the find window can take its reports, shows the find window and then the progress
// window, stops every task and sets the exit code: the manager's result, or 400020 when
// the user ended a window before the run's end.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/ClientConfig.h"
#include "client/ClientMgr.h"
#include "platform/Windows.h"

// Splits a command line as the client reads it: arguments end at a blank; a double quote
// at an argument's start runs to the next double quote (quotes removed), and text right
// after a closing quote starts the next argument; a quote that never closes makes the
// rest one argument without its quotes; a quote inside an argument stays.
std::vector<std::string> SplitCommandLine(const std::string& text);

class CNestoApp : public CWinApp {
public:
    explicit CNestoApp(ClientConfig& config);

    BOOL InitInstance() override;
    int ExitInstance() override { return m_exitCode; }

    int m_exitCode = 0;
    // The manager's packet buffers at most (tests and small machines keep them few).
    uint32_t m_maxBuffers = PACKET_POOL_MAX;
    // How long a window stays after a failure.
    DWORD m_failWaitMs = 10000;

protected:
    // The run's manager, its thread not yet started.
    virtual std::unique_ptr<CClientMgr> CreateManager();

    ClientConfig& m_config;

private:
    // False when the command line is unusable: the usage box has then been shown.
    bool ReadCommandLine();
    void RunClient();
};
