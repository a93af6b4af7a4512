// The run-control page: the button that starts and stops the services, a status line of
// the last start or stop, and the running deployment service's sessions, refreshed every
// two seconds.
#pragma once

#include <vector>

#include "console/OmraCommon.h"
#include "platform/Windows.h"
#include "server/RegistrySession.h"

class CDlgCurrentState : public CDialog {
public:
    explicit CDlgCurrentState(COmraCommon& common = g_OmraCommon, CWnd* parent = nullptr);

    // The sessions' rows, while the deployment service runs; otherwise the list keeps
    // what it shows.
    void Refresh();
    // One row per session, in list order, the running seconds counted at now.
    void ShowSessions(const std::vector<ClientSessionView>& sessions, DWORD now);

    CListCtrl m_sessionList;
    UINT_PTR m_timerId = 0;
    CStatic m_status;

    // Button 1030: Start while the deployment service is stopped, else Stop.
    afx_msg void OnStartStop();

protected:
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* dx) override;
    // A page inside the main window: Enter and Esc do not end it.
    void OnOK() override {}
    void OnCancel() override {}
    afx_msg void OnTimer(UINT_PTR id);
    DECLARE_MESSAGE_MAP()

private:
    void StartServices();
    void StopServices();
    void SetStatus(const CString& text) { m_status.SetWindowText(text.GetString()); }

    COmraCommon& m_common;
};
