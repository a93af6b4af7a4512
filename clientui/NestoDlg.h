// The progress window: the current image file, its target, a drawing of the target's
// partitions, a 100-cell receive map and, every second, the progress, speed, times,
// checksums and server addresses; the status line shows each report. Reports reach it as
// posted messages. It ends when the run's final report comes (at once after success, 10
// seconds after a failure), also when that report came before the window could take it,
// and when its user ends it (the exit code then says so, unless the final report had come).
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "client/ClientConfig.h"
#include "clientui/DiskLayoutView.h"
#include "clientui/LayoutScaler.h"
#include "clientui/StaticSpe.h"
#include "clientui/TextProgressCtrl.h"
#include "platform/Windows.h"
#include "runtime/ThreadManager.h"

class CNestoDlg : public CDialog, public CNotifyInterface {
public:
    // exitCode is the application's: the user's end of the window sets it.
    CNestoDlg(ClientConfig& config, int* exitCode, CWnd* parent = nullptr);
    ~CNestoDlg() override;

    void Finished(CTask* task, int result) override;
    void Status(int status, int value) override;
    void Status(int status) override;

    // True, with the run's result, once the manager's thread has ended: its final report
    // may have gone to the find window, and the window then ends as that report would.
    std::function<bool(int* result)> m_managerEnded;
    DWORD m_failWaitMs = 10000;

    // What the first second of the window shows, and each refresh.
    void InitTexts();
    void FillDiskLayout();
    void RefreshProgress();

    HICON m_hIcon = nullptr;
    CStaticSpe m_file;
    CStatic m_layout;
    std::unique_ptr<DiskLayoutView> m_painter;
    CStaticSpe m_target;
    CStaticSpe m_ip;
    CTextProgressCtrl m_progress;
    CStaticSpe m_progressText;
    CStaticSpe m_registry;
    CStaticSpe m_download;
    CStaticSpe m_recover;
    CStaticSpe m_blocks;
    CStaticSpe m_time;
    CStaticSpe m_checksum;
    CStaticSpe m_title;
    CStaticSpe m_status;
    UINT_PTR m_timer = 0;
    LayoutScaler m_scaler;
    int m_minWidth = 600, m_minHeight = 480;
    int m_maxWidth = 800, m_maxHeight = 600;
    uint32_t m_imageType;

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    BOOL PreTranslateMessage(MSG* msg) override;
    void OnCancel() override;
    void OnOK() override {}
    afx_msg LRESULT OnNotifyFinish(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnNotifyStatus(WPARAM wParam, LPARAM lParam);
    afx_msg void OnSysCommand(UINT id, LPARAM lParam);
    afx_msg void OnPaint();
    afx_msg BOOL OnEraseBkgnd(CDC* dc);
    afx_msg HCURSOR OnQueryDragIcon();
    afx_msg void OnSizing(UINT edge, LPRECT rect);
    afx_msg void OnSize(UINT type, int cx, int cy);
    afx_msg void OnTimer(UINT_PTR id);
    afx_msg void OnClose();
    afx_msg void OnDestroy();
    DECLARE_MESSAGE_MAP()

    void ShowStatus(int status, int value);

private:
    // The job the receiver works on; null when the index is not one of the jobs.
    const DownloadJob* CurrentJob() const;
    // Ends the window as the run's final report does, once one has come or the manager
    // has ended: at once after success, after the failure wait otherwise.
    void EndAfterFinalReport();
    void EndByUser();
    void ShowLatestStatus();
    // Shows the latest status now when a post of it is pending.
    void ShowPendingStatus();

    ClientConfig& m_config;
    int* m_exitCode;
    CBitmap m_background;
    std::atomic<bool> m_live{false};
    std::atomic<bool> m_finalCame{false};
    std::atomic<int> m_finalResult{0};
    std::atomic<DWORD> m_finalTick{0};
    // The latest status (high half) and its value, and whether a post of it is pending.
    std::atomic<uint64_t> m_latestStatus{0};
    std::atomic<bool> m_statusPosted{false};
    DWORD m_statusShownTick = 0;
    // Set once the window has ended; the failure's final reporter waits for it.
    HANDLE m_ended = nullptr;
};

// At most 20 characters of a name shown whole; a longer one as its first 17 and "...".
// Characters are code points of the UTF-8 text.
CString ShortFileName(const std::string& name);
// Folders separated by '/' shown separated by ','.
CString JoinedTarget(const std::string& target);
