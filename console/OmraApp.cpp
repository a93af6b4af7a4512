#include "console/OmraApp.h"

#include "configdb/Database.h"
#include "console/OmraDlg.h"
#include "runtime/LogFile.h"

BEGIN_MESSAGE_MAP(COmraApp, CWinApp)
    ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

int FindRunningInstance(LPCTSTR title) {
    HWND running = ::FindWindowA(WC_DIALOG, title);
    if (!running) return 1;
    ::SetForegroundWindow(running);
    if (::IsIconic(running)) ::ShowWindow(running, SW_RESTORE);
    HWND popup = ::GetLastActivePopup(running);
    if (popup && popup != running) ::SetForegroundWindow(popup);
    return 0;
}

COmraApp::COmraApp(COmraCommon& common) : CWinApp(nullptr), m_common(common) {}

BOOL COmraApp::InitInstance() {
    m_title.Format("云梭部署服务器(v%s)", OMRA_VERSION);
    // Before anything of this copy touches the database or the log of the running one.
    if (FindRunningInstance(m_title) == 0) return FALSE;

    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = 0xFF;
    InitCommonControlsEx(&controls);
    CWinApp::InitInstance();
    AfxEnableControlContainer();

    try {
        CreateDatabase();
    } catch (const Q5580::StdLib::comm_exception& e) {
        // The program goes on: the pages say what they cannot load.
        ShowDatabaseError(e);
    }
    OpenLogFile();
    g_LogFile.WriteLog(LOG_NOR, "================[v%s] [%s]================\n", OMRA_BUILD_VERSION, OMRA_BUILD_TIME);

    {
        COmraDlg dialog(m_title, m_common);
        m_pMainWnd = &dialog;
        dialog.DoModal();
        // The PXE service first, then the deployment service, as Stop does.
        m_common.SwitchPxeService(false);
        m_common.SwitchDeployService(false);
        m_pMainWnd = nullptr;
    }
    return FALSE;
}
