// The server's main window: the toolbar of three page buttons, the status bar naming the
// current page, the three pages, and the About entry of the system menu.
#pragma once

#include "console/DlgCurrentState.h"
#include "console/DlgHistoryRec.h"
#include "console/DlgKespConfig.h"
#include "console/OmraCommon.h"
#include "console/SVToolBar.h"
#include "platform/Windows.h"

// Page numbers of the page switch.
enum OmraPage { PAGE_CONFIG = 2, PAGE_CONTROL = 3, PAGE_HISTORY = 4 };

class CAboutDlg : public CDialog {
public:
    CAboutDlg();
};

// The template's spare page: constructed with the window and never created.
class CDlgMainWnd : public CDialog {
public:
    explicit CDlgMainWnd(CWnd* parent = nullptr);
};

class COmraDlg : public CDialog {
public:
    COmraDlg(const CString& title, COmraCommon& common = g_OmraCommon, CWnd* parent = nullptr);

    void ShowPage(int page);
    CRect GetPageRect() const;

    HICON m_hIcon;
    CStatusBar m_statusBar;
    CSVToolBar m_toolBar;
    CDlgKespConfig m_configPage;
    CDlgCurrentState m_statePage;
    CDlgHistoryRec m_historyPage;
    CDlgMainWnd m_mainWndPage;

    afx_msg void OnPageButton(UINT id);

protected:
    BOOL OnInitDialog() override;
    afx_msg void OnSysCommand(UINT id, LPARAM lParam);
    afx_msg void OnPaint();
    afx_msg HCURSOR OnQueryDragIcon();
    afx_msg BOOL OnToolTipNeedText(UINT id, NMHDR* header, LRESULT* result);
    DECLARE_MESSAGE_MAP()

private:
    bool CreateBars();
    void SetStatusText(LPCTSTR text) { m_statusBar.SetPaneText(0, text); }

    CString m_title;
};
