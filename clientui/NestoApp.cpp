#include "clientui/NestoApp.h"

#include "clientui/ClientWindowCommon.h"
#include "clientui/MainDlg.h"
#include "clientui/NestoDlg.h"

namespace {

constexpr const char* kWhiteSpace = " \t\r\n\v\f";

std::string Trim(const std::string& text) {
    size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(kWhiteSpace);
    return text.substr(first, last - first + 1);
}

std::string WithoutQuotes(std::string text) {
    std::erase(text, '"');
    return text;
}

}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& text) {
    std::vector<std::string> arguments;
    std::string rest = text;
    for (;;) {
        rest = Trim(rest);
        if (rest.empty()) break;
        if (rest[0] == '"') {
            size_t close = rest.find('"', 1);
            if (close == std::string::npos) {
                // A quote that never closes: the rest is one argument.
                arguments.push_back(WithoutQuotes(rest));
                break;
            }
            arguments.push_back(rest.substr(1, close - 1));
            rest = rest.substr(close + 1);
            continue;
        }
        size_t blank = rest.find(' ');
        if (blank != std::string::npos) {
            arguments.push_back(rest.substr(0, blank));
            rest = rest.substr(blank + 1);
            continue;
        }
        // The last argument, a quote inside it or not.
        arguments.push_back(rest);
        break;
    }
    return arguments;
}

CNestoApp::CNestoApp(ClientConfig& config) : m_config(config) {}

bool CNestoApp::ReadCommandLine() {
    const std::vector<std::string> arguments = SplitCommandLine(Trim(m_lpCmdLine ? m_lpCmdLine : GetCommandLineA()));
    std::vector<std::string> storage = arguments;
    std::vector<char*> argv;
    for (std::string& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(storage.size());
    CParameter parameter(argc, argv.data(), m_config);
    parameter.AddOptions();
    // The program path alone, or an option the table does not know, is unusable.
    bool usable = argc > 1;
    for (int index = 1; usable && index < argc;) {
        int used = parameter.ParseArgument(index);
        if (used == 0) usable = false;
        index += used;
    }
    if (usable) return true;
    std::string usage;
    parameter.GetUsage(usage);
    ::MessageBoxA(nullptr, usage.c_str(), "Usage", MB_OK);
    return false;
}

BOOL CNestoApp::InitInstance() {
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = 8;
    controls.dwICC = 0xFF;
    InitCommonControlsEx(&controls);
    CWinApp::InitInstance();
    AfxEnableControlContainer();
    if (ReadCommandLine()) RunClient();
    return FALSE;
}

std::unique_ptr<CClientMgr> CNestoApp::CreateManager() { return std::make_unique<CClientMgr>(m_config, m_maxBuffers); }

void CNestoApp::RunClient() {
    std::unique_ptr<CClientMgr> manager = CreateManager();
    CMainDlg find;
    find.m_failWaitMs = m_failWaitMs;
    // The manager starts only once the find window takes reports, so that a failure of
    // its first moments ends the window as any other does.
    manager->m_listener = &find;
    find.m_onStarted = [&manager] { manager->Resume(); };
    const INT_PTR found = find.DoModal();
    bool endedByUser = find.EndedByUser();
    std::unique_ptr<CNestoDlg> progress;
    if (found == IDOK && !endedByUser && manager->Result() == 0) {
        progress = std::make_unique<CNestoDlg>(m_config, &m_exitCode);
        progress->m_failWaitMs = m_failWaitMs;
        // The run's end may reach the find window, or come before this window exists.
        progress->m_managerEnded = [&manager](int* result) {
            HANDLE thread = manager->m_thread;
            if (!thread || WaitForSingleObject(thread, 0) != WAIT_OBJECT_0) return false;
            *result = manager->Result();
            return true;
        };
        m_pMainWnd = progress.get();
        manager->m_listener = progress.get();
        progress->DoModal();
    }
    if (endedByUser) m_exitCode = kUserEndedExitCode;
    if (found == -1 && m_exitCode == 0) m_exitCode = -1;  // no window could be made

    // No report reaches a window from here on; the manager goes before the windows, and
    // its end waits for its own and its workers' threads.
    manager->m_listener = nullptr;
    manager->Stop();
    manager->TerminateAll();
    if (m_exitCode == 0) m_exitCode = manager->Result();
    if (manager->m_thread && WaitForSingleObject(manager->m_thread, 500) == WAIT_TIMEOUT) manager->EndThread();
    manager.reset();
    m_pMainWnd = nullptr;
    progress.reset();
}
