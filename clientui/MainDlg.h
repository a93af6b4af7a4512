// The find window: shown while the client manager looks for the registry server and asks
// for the download. Reports reach it as sent messages, so the reporting thread waits until
// the status is shown, and after a failure until the window has ended. It ends with OK
// when the download may begin, as cancelled 10 seconds after a failure (showing it all the
// while), and as cancelled when its user ends it with Ctrl+C.
#pragma once

#include <atomic>
#include <functional>

#include "clientui/StaticSpe.h"
#include "platform/Windows.h"
#include "runtime/ThreadManager.h"

class CMainDlg : public CDialog, public CNotifyInterface {
public:
    explicit CMainDlg(CWnd* parent = nullptr);
    ~CMainDlg() override;

    void Finished(CTask* task, int result) override;
    void Status(int status, int value) override;
    void Status(int status) override;

    // Runs once on the window's thread when the window has its handle and takes reports;
    // the application starts the manager there, so that no early report is lost.
    std::function<void()> m_onStarted;
    // How long the window stays after a failure.
    DWORD m_failWaitMs = 10000;
    // True when the user ended the window, not a report.
    bool EndedByUser() const { return m_endedByUser.load(); }

    CStaticSpe m_status;

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    BOOL PreTranslateMessage(MSG* msg) override;
    void OnCancel() override;
    void OnOK() override {}
    afx_msg LRESULT OnNotifyFinish(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnNotifyStatus(WPARAM wParam, LPARAM lParam);
    afx_msg BOOL OnEraseBkgnd(CDC* dc);
    afx_msg void OnDestroy();
    afx_msg void OnTimer(UINT_PTR id);
    DECLARE_MESSAGE_MAP()

    void ShowStatus(int status, int value);

private:
    CBitmap m_background;
    // Set while the window has its handle; read by the reporting threads.
    std::atomic<bool> m_live{false};
    std::atomic<bool> m_endedByUser{false};
    // Set once the window has ended; a failure's reporter waits for it.
    HANDLE m_ended = nullptr;
};
