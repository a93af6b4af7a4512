// The history page: the sessions' rows whose end time lies between the days of two date
// pickers, and their deletion.
#pragma once

#include <string>

#include "configdb/AdoRecordSet.h"
#include "console/OmraCommon.h"
#include "platform/Windows.h"

// A picker's day as "YYYY-MM-DD" (midnight), whatever the locale shows.
std::string PickerDay(const CDateTimeCtrl& picker);

class CDlgHistoryRec : public CDialog {
public:
    explicit CDlgHistoryRec(CWnd* parent = nullptr);

    CListCtrl m_historyList;
    CDateTimeCtrl m_startDate;
    CDateTimeCtrl m_endDate;

    afx_msg void OnQuery();
    afx_msg void OnDelete();
    // The rows of the range, newest start first; "结果为空!" when there is none. False
    // after a database failure (shown in a box).
    bool LoadRows(const std::string& from, const std::string& to);

protected:
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* dx) override;
    void OnOK() override {}
    void OnCancel() override {}
    DECLARE_MESSAGE_MAP()

private:
    void AddRow(int interTime, int progress, int state, const std::string& endTime, const std::string& startTime,
                const std::string& fileList, const std::string& ip, const std::string& mac);
};
