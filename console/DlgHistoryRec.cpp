/*
 * Lists and deletes the stored session history of a range of days. Both buttons turn the pickers
 * into day strings with PickerDay and pass them to the configdb functions over the shared
 * g_AdoConn. A query goes on through LoadRows, which reads the record set and gives each record to
 * AddRow. A comm_exception from the database ends in a box in either path, and a delete leaves the
 * list alone until the next query.
 */
#include "console/DlgHistoryRec.h"

#include "configdb/Database.h"
#include "configdb/Settings.h"
#include "console/ConsoleResources.h"
#include "console/ResourceIds.h"

namespace {

struct Column {
    const char* heading;
    int width;
};
// AddRow fills these by index 0 to 8, so the order here and the indexes there change together.
constexpr Column kColumns[] = {{"编号", 40},      {"MAC", 105},       {"IP", 100},
                               {"镜像文件", 200}, {"结果", 50},       {"进度", 50},
                               {"开始时间", 115}, {"结束时间", 115}, {"运行时间", 60}};

}  // namespace

// Month and day are padded with zeros, so 5 March 2010 gives "2010-03-05" and the strings sort as
// the dates do.
std::string PickerDay(const CDateTimeCtrl& picker) {
    SYSTEMTIME day{};
    // A picker that holds no valid date counts as today, by local time.
    if (picker.GetTime(&day) != GDT_VALID) GetLocalTime(&day);
    char text[32];
    platform::Format(text, sizeof text, "%04d-%02d-%02d", day.wYear, day.wMonth, day.wDay);
    return text;
}

BEGIN_MESSAGE_MAP(CDlgHistoryRec, CDialog)
    ON_BN_CLICKED(IDC_HISTORY_QUERY, &CDlgHistoryRec::OnQuery)
    ON_BN_CLICKED(IDC_HISTORY_DELETE, &CDlgHistoryRec::OnDelete)
END_MESSAGE_MAP()

CDlgHistoryRec::CDlgHistoryRec(CWnd* parent) : CDialog(IDD_HISTORY_REC, parent) { UseConsoleResources(); }

void CDlgHistoryRec::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_HISTORY_LIST, m_historyList);
    DDX_Control(dx, IDC_START_DATE, m_startDate);
    DDX_Control(dx, IDC_END_DATE, m_endDate);
}

BOOL CDlgHistoryRec::OnInitDialog() {
    CDialog::OnInitDialog();
    for (int i = 0; i < static_cast<int>(sizeof kColumns / sizeof kColumns[0]); ++i)
        m_historyList.InsertColumn(i, kColumns[i].heading, LVCFMT_CENTER, kColumns[i].width);
    m_historyList.SetExtendedStyle(m_historyList.GetExtendedStyle() | LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
    // No focus of its own: a page is made hidden, and the main window gives the focus to
    // the page it shows.
    return FALSE;
}

// The pickers' days, not their texts: the texts follow the locale (month first under
// the C locale), and a delete must remove the days the pickers show.
void CDlgHistoryRec::OnQuery() {
    // Cleared before the query runs, so an empty result or a failure does not leave the rows of an
    // earlier range on show.
    m_historyList.DeleteAllItems();
    LoadRows(PickerDay(m_startDate), PickerDay(m_endDate));
}

void CDlgHistoryRec::OnDelete() {
    try {
        // The pickers are read anew here: the range deleted is the one they show now, which may
        // differ from the range of the listed rows.
        DeleteHistory(g_AdoConn, PickerDay(m_startDate), PickerDay(m_endDate));
    } catch (const Q5580::StdLib::comm_exception& e) {
        ShowDatabaseError(e, this);
    }
}

// An empty result counts as success and returns true. Rows are appended, and those added before a
// failure part way through stay in the list.
bool CDlgHistoryRec::LoadRows(const std::string& from, const std::string& to) {
    try {
        Q5580::Data::CAdoRecordSet rs;
        int count = QueryHistory(g_AdoConn, from, to, rs);
        if (count == 0) {
            MessageBox("结果为空!", nullptr, MB_OK);
            return true;
        }
        rs.MoveFirst();
        for (int i = 0; i < count; ++i) {
            // Every field is read before AddRow touches the list, so a read that throws leaves no
            // half-filled row.
            int interTime = rs.readInt("inter_time");
            int progress = rs.readInt("finish_progress");
            int state = rs.readInt("result_state");
            std::string endTime = rs.readStr("end_time");
            std::string startTime = rs.readStr("start_time");
            std::string fileList = rs.readStr("file_list");
            std::string ip = rs.readStr("ip_addr");
            std::string mac = rs.readStr("mac_addr");
            AddRow(interTime, progress, state, endTime, startTime, fileList, ip, mac);
            rs.MoveNext();
        }
    } catch (const Q5580::StdLib::comm_exception& e) {
        ShowDatabaseError(e, this);
        return false;
    }
    return true;
}

// The end time comes before the start time, and both are strings: swapped arguments would compile
// and show the times in each other's columns.
void CDlgHistoryRec::AddRow(int interTime, int progress, int state, const std::string& endTime,
                            const std::string& startTime, const std::string& fileList, const std::string& ip,
                            const std::string& mac) {
    int row = m_historyList.GetItemCount();
    CString text;
    text.Format("%d", row + 1);
    m_historyList.InsertItem(row, text.GetString());
    m_historyList.SetItemText(row, 1, mac.c_str());
    m_historyList.SetItemText(row, 2, ip.c_str());
    m_historyList.SetItemText(row, 3, fileList.c_str());
    m_historyList.SetItemText(row, 4, GetStateName(state));
    text.Format("%d%%", progress);
    m_historyList.SetItemText(row, 5, text.GetString());
    m_historyList.SetItemText(row, 6, startTime.c_str());
    m_historyList.SetItemText(row, 7, endTime.c_str());
    // The seconds are the record's own inter_time; nothing is computed from the two time texts.
    text.Format("%d s", interTime);
    m_historyList.SetItemText(row, 8, text.GetString());
}
