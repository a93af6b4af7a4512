// The history page: the rows whose end time lies between the picked days, newest start
// first, their deletion by range, the empty result, and the pickers' days whatever their
// texts show.
#include "console/DlgHistoryRec.h"

#include <gtest/gtest.h>

#include "console/ConsoleTesting.h"
#include "console/ResourceIds.h"

namespace consoletest {
namespace {

using Q5580::Data::CAdoParam;

// A bare popup to stand in for the main window as the page's parent; its id 900 is the one the
// fixture's host is made with.
const platform::DialogTemplate kDialogs[] = {
    {900, WS_POPUP | WS_CAPTION | DS_SETFONT, 0, 0, 0, 540, 320, "host", "MS Shell Dlg", 8, {}},
};
const platform::ResourceTable kTable{kDialogs, {}, nullptr};
// Constructed at namespace scope, so the template is registered before a test creates the host.
platform::ResourceRegistration registration(&kTable);

SYSTEMTIME Day(int year, int month, int day) {
    SYSTEMTIME t{};
    t.wYear = static_cast<WORD>(year), t.wMonth = static_cast<WORD>(month), t.wDay = static_cast<WORD>(day);
    return t;
}

// Puts the page into a visible host window over the database ConsoleTest makes for each test. The
// tests call OnQuery and OnDelete directly rather than clicking the buttons.
class HistoryPageTest : public ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        ASSERT_TRUE(host.Create(900));
        // The host must exist first, being the page's parent; TearDown goes the other way round
        // and closes the connection last.
        ASSERT_TRUE(page.Create(IDD_HISTORY_REC, &host));
        host.ShowWindow(SW_SHOW);
        page.ShowWindow(SW_SHOW);
        Pump(150);
    }
    void TearDown() override {
        page.DestroyWindow();
        host.DestroyWindow();
        ConsoleTest::TearDown();
    }
    // Writes a record straight into the table, with one fixed address. No inter_time is given, yet
    // the first test expects end minus start in the last column, so that value comes from the
    // database side.
    static void Row(const char* mac, int state, int progress, const char* file, const char* start, const char* end) {
        g_AdoConn.ExecuteNonQueryWithParams(
            "insert into kesp_history_stat(mac_addr, ip_addr, finish_progress, result_state, file_list, start_time, "
            "end_time) values(?, ?, ?, ?, ?, ?, ?)",
            {CAdoParam::Str(mac), CAdoParam::Str("10.213.0.2"), CAdoParam::Int(progress), CAdoParam::Int(state),
             CAdoParam::Str(file), CAdoParam::DateTime(start), CAdoParam::DateTime(end)});
    }
    void Pick(const SYSTEMTIME& from, const SYSTEMTIME& to) {
        page.m_startDate.SetTime(&from);
        page.m_endDate.SetTime(&to);
    }
    // Reads the cells back from the control, top row first, so a check covers the row order as
    // well as the texts.
    std::vector<std::string> Column(int column) {
        std::vector<std::string> out;
        for (int i = 0; i < page.m_historyList.GetItemCount(); ++i)
            out.push_back(page.m_historyList.GetItemText(i, column).GetString());
        return out;
    }
    // Counts the records in the table whatever their dates, independent of the list; Execute's
    // result serves as the row count.
    int Stored() {
        Q5580::Data::CAdoRecordSet rs;
        return g_AdoConn.Execute("select mac_addr from kesp_history_stat", rs);
    }
    // A query that finds nothing says so in a box owned by the page.
    void QueryEmpty() {
        std::string seen;
        // Armed before the query, because OnQuery does not return until its box is closed.
        AnswerBox(AppName(), IDOK, &seen);
        page.OnQuery();
        EXPECT_EQ(seen, "结果为空!");
    }

    // Declared before the page, so the page object is destroyed first.
    CDialog host{900};
    CDlgHistoryRec page;
};

TEST_F(HistoryPageTest, AQueryListsTheRowsEndedFromTheFirstDaysMidnightToTheLastsNewestFirst) {
    // Ends one second before the range opens at 2010-03-05 00:00:00.
    Row("00:00:00:00:00:01", 5, 100, "before.gim", "2010-03-04 22:00:00", "2010-03-04 23:59:59");
    Row("00:00:00:00:00:02", 5, 100, "a.gim", "2010-03-05 08:00:00", "2010-03-05 09:00:30");
    // Ends exactly on the upper bound, the last day's midnight, and is still listed.
    Row("00:00:00:00:00:03", 6, 37, "b.gim", "2010-03-06 23:00:00", "2010-03-07 00:00:00");
    Row("00:00:00:00:00:04", 9, 12, "c.gim", "2010-03-06 10:00:00", "2010-03-06 10:01:05");
    // Ends on the last picked day but after its midnight, so it is left out.
    Row("00:00:00:00:00:05", 5, 100, "after.gim", "2010-03-07 09:00:00", "2010-03-07 10:00:00");
    Pick(Day(2010, 3, 5), Day(2010, 3, 7));
    page.OnQuery();
    Pump(100);
    Shot("rows");
    EXPECT_EQ(Column(0), (std::vector<std::string>{"1", "2", "3"}));
    // Sorted by start time, latest first: the 6th at 23:00, the 6th at 10:00, the 5th at 08:00.
    // The records went in as 02, 03, 04, so insertion order would fail here.
    EXPECT_EQ(Column(1), (std::vector<std::string>{"00:00:00:00:00:03", "00:00:00:00:00:04", "00:00:00:00:00:02"}));
    EXPECT_EQ(Column(2), (std::vector<std::string>{"10.213.0.2", "10.213.0.2", "10.213.0.2"}));
    EXPECT_EQ(Column(3), (std::vector<std::string>{"b.gim", "c.gim", "a.gim"}));
    // States 6, 9 and 5 in turn; 9 stands for a state without a name of its own.
    EXPECT_EQ(Column(4), (std::vector<std::string>{"失败", "未知", "成功"}));
    EXPECT_EQ(Column(5), (std::vector<std::string>{"37%", "12%", "100%"}));
    EXPECT_EQ(Column(6), (std::vector<std::string>{"2010-03-06 23:00:00", "2010-03-06 10:00:00", "2010-03-05 08:00:00"}));
    EXPECT_EQ(Column(7), (std::vector<std::string>{"2010-03-07 00:00:00", "2010-03-06 10:01:05", "2010-03-05 09:00:30"}));
    // 23:00:00 to the next midnight is 3600 s, 10:00:00 to 10:01:05 is 65 s, and 08:00:00 to
    // 09:00:30 is 3630 s.
    EXPECT_EQ(Column(8), (std::vector<std::string>{"3600 s", "65 s", "3630 s"}));
    // A second query starts the list afresh.
    page.OnQuery();
    EXPECT_EQ(page.m_historyList.GetItemCount(), 3);
}

TEST_F(HistoryPageTest, ADeleteRemovesTheRangesRowsWhileTheListKeepsShowingThem) {
    Row("00:00:00:00:00:01", 5, 100, "kept.gim", "2010-03-04 22:00:00", "2010-03-04 23:59:59");
    Row("00:00:00:00:00:02", 5, 100, "gone.gim", "2010-03-05 08:00:00", "2010-03-05 09:00:30");
    Row("00:00:00:00:00:03", 5, 100, "gone.gim", "2010-03-06 08:00:00", "2010-03-06 09:00:30");
    Row("00:00:00:00:00:04", 5, 100, "kept.gim", "2010-03-07 08:00:00", "2010-03-07 09:00:30");
    Pick(Day(2010, 3, 5), Day(2010, 3, 7));
    page.OnQuery();
    ASSERT_EQ(page.m_historyList.GetItemCount(), 2);
    page.OnDelete();
    // Left are the record ended on the 4th at 23:59:59 and the one ended on the 7th at 09:00:30,
    // one beyond each bound.
    EXPECT_EQ(Stored(), 2);
    EXPECT_EQ(page.m_historyList.GetItemCount(), 2) << "no refresh after a delete";
    // The same range now finds nothing, and this query is what takes the two stale rows off the
    // list.
    QueryEmpty();
    EXPECT_EQ(page.m_historyList.GetItemCount(), 0);
    // A wider range shows which records survived, not just how many.
    Pick(Day(2010, 3, 1), Day(2010, 3, 8));
    page.OnQuery();
    EXPECT_EQ(Column(3), (std::vector<std::string>{"kept.gim", "kept.gim"}));
}

// The pickers are left as created, both on today, so the range shrinks to the single instant
// 00:00:00.
TEST_F(HistoryPageTest, TheStartingDaysAreTodayAndFindOnlyRowsEndedAtTodaysMidnight) {
    SYSTEMTIME today;
    GetLocalTime(&today);
    char midnight[32], morning[32];
    std::snprintf(midnight, sizeof midnight, "%04d-%02d-%02d 00:00:00", today.wYear, today.wMonth, today.wDay);
    std::snprintf(morning, sizeof morning, "%04d-%02d-%02d 00:00:01", today.wYear, today.wMonth, today.wDay);
    Row("00:00:00:00:00:01", 5, 100, "late.gim", midnight, morning);
    QueryEmpty();
    // The delete uses the same bounds as the query: a record ended one second past midnight
    // survives it.
    page.OnDelete();
    EXPECT_EQ(Stored(), 1);
    Row("00:00:00:00:00:02", 5, 100, "midnight.gim", midnight, midnight);
    page.OnQuery();
    EXPECT_EQ(Column(3), std::vector<std::string>{"midnight.gim"});
}

TEST_F(HistoryPageTest, ThePickersDaysGoToTheDatabaseWhateverTheirTextsShow) {
    // A range across the year's end, whose second day also needs the zero padding: 2027-01-02.
    Pick(Day(2026, 12, 19), Day(2027, 1, 2));
    EXPECT_EQ(PickerDay(page.m_startDate), "2026-12-19");
    EXPECT_EQ(PickerDay(page.m_endDate), "2027-01-02");
    // 12/19/2026 under the C locale, 2026-12-19 elsewhere: the query is by the day either way.
    Row("00:00:00:00:00:01", 5, 100, "in.gim", "2026-12-19 08:00:00", "2026-12-31 09:00:00");
    // Ends the day before the range opens, so neither the query nor the delete may touch it.
    Row("00:00:00:00:00:02", 5, 100, "out.gim", "2026-12-18 08:00:00", "2026-12-18 09:00:00");
    page.OnQuery();
    EXPECT_EQ(Column(3), std::vector<std::string>{"in.gim"}) << "picker texts " << Text(page.m_startDate.m_hWnd) << " "
                                                               << Text(page.m_endDate.m_hWnd);
    page.OnDelete();
    EXPECT_EQ(Stored(), 1);
}

TEST_F(HistoryPageTest, ADatabaseFailureShowsItsMessageAndTheListStaysEmpty) {
    Row("00:00:00:00:00:02", 5, 100, "a.gim", "2010-03-05 08:00:00", "2010-03-05 09:00:30");
    Pick(Day(2010, 3, 5), Day(2010, 3, 7));
    platform::HostProcess holder;
    ASSERT_TRUE(holder.Start(ExclusiveHolder(GetDatabasePath(dir_.path()))));
    // The lock is certain to be held only once the holder has printed its line; an action run
    // earlier could succeed.
    ASSERT_TRUE(holder.WaitForLine("held", 5000));
    // Both handlers must report the locked database in the same way, so one body runs for each.
    for (void (CDlgHistoryRec::*action)() : {&CDlgHistoryRec::OnQuery, &CDlgHistoryRec::OnDelete}) {
        // Fresh for each pass, so the second check cannot pass on the first box's text.
        std::string seen;
        AnswerBox(AppName(), IDOK, &seen);
        (page.*action)();
        EXPECT_NE(seen.find("locked"), std::string::npos) << seen;
    }
    EXPECT_EQ(page.m_historyList.GetItemCount(), 0);
    holder.Kill(SIGKILL);
    // Waits until the killed process is gone, and its lock with it, before the table is read.
    holder.Wait(5000);
    // The failed delete removed nothing.
    EXPECT_EQ(Stored(), 1);
}

}  // namespace
}  // namespace consoletest
