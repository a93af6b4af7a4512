// The configuration page: the deployment server's image folder, sending address and
// speeds, and the PXE services' adapter, address pool and boot file, saved to the
// database on request; and the refused-MAC list dialog it opens.
#pragma once

#include <string>
#include <vector>

#include "console/OmraCommon.h"
#include "platform/Windows.h"

// One or more decimal digits, the first 1 to 9, at most 2147483647.
bool IsPositiveNumber(const char* text);
// Exactly 17 characters: hexadecimal digits with colons at 2, 5, 8, 11 and 14.
bool IsMacText(const char* text);

// The pool proposed on an adapter's network (start a.b.x.1, x = (c + 1) mod 255 but
// never 0); false for a text that is no address, and for 0.0.0.0, which names no network.
bool ProposePoolStart(const char* adapter, std::string* start);

// A boot file path cut at its last separator ('\' or '/', as a file dialog gives Linux
// paths) into the TFTP folder and the file; without one, all of it is the file.
void SplitBootFile(const std::string& path, std::string* rootDir, std::string* bootFile);
// What the page shows of them: root_dir + '\' + boot_file, or boot_file alone.
std::string JoinBootFile(const std::string& rootDir, const std::string& bootFile);

class CDlgKespConfig : public CDialog {
public:
    explicit CDlgKespConfig(COmraCommon& common = g_OmraCommon, CWnd* parent = nullptr);

    CEdit m_imageFolder;
    CComboBox m_sendAddress;
    CEdit m_sendSpeed;
    CEdit m_writeSpeed;
    CComboBox m_adapter;
    CIPAddressCtrl m_poolStart;
    CIPAddressCtrl m_poolMask;
    CEdit m_poolSize;
    CEdit m_bootFile;

    // The handlers, callable by their owner as a press does.
    afx_msg void OnSave();
    afx_msg void OnAdapterChange();
    afx_msg void OnBrowseFolder();
    afx_msg void OnBrowseBootFile();
    afx_msg void OnRefusedMacs();

protected:
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* dx) override;
    void OnOK() override {}
    void OnCancel() override {}
    DECLARE_MESSAGE_MAP()

private:
    void FillServerPart();
    void FillPxePart();
    bool SavePxePart();
    bool SaveServerPart();
    // The message (owner: the page), then the field's whole text selected and focused.
    void Refuse(CEdit& field, const char* message);

    COmraCommon& m_common;
};

class CDlgRefuseList : public CDialog {
public:
    explicit CDlgRefuseList(COmraCommon& common = g_OmraCommon, CWnd* parent = nullptr);

    HICON m_icon;
    CEdit m_macEdit;
    CListBox m_macList;

    afx_msg void OnAdd();
    afx_msg void OnRemove();
    afx_msg void OnClose();
    // The list from the database; false (after the error box) when it cannot be read.
    bool FillList();

protected:
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* dx) override;
    afx_msg void OnPaint();
    afx_msg HCURSOR OnQueryDragIcon();
    DECLARE_MESSAGE_MAP()

private:
    COmraCommon& m_common;
};
