// The service controller's own parts: state names, the history row of a released
// session, the result box, the adapter addresses and the log file.
#include "console/OmraCommon.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "console/ConsoleTesting.h"
#include "netruntime/HostHelpers.h"
#include "server/RegistrySession.h"
#include "server/ServerTestSupport.h"

namespace consoletest {
namespace {

TEST(StateNames, EachStateHasItsNameAndAnyOtherIsUnknown) {
    // 7 and -1 lie just outside the seven names, one on each side, so both bounds of the range
    // check are exercised.
    struct Case {
        int state;
        const char* name;
    } cases[] = {{0, "注册"}, {1, "下载"},   {2, "接收"}, {3, "接收结束"}, {4, "恢复"},
                 {5, "成功"}, {6, "失败"},   {7, "未知"}, {-1, "未知"},    {9, "未知"}};
    for (const Case& c : cases) EXPECT_STREQ(GetStateName(c.state), c.name) << c.state;
}

// Every field goes through a plain %d, so one time has single digits to show the missing padding
// and the other has two digits throughout.
TEST(HistoryTime, NumbersCarryNoLeadingZeros) {
    SYSTEMTIME t{};
    t.wYear = 2010, t.wMonth = 2, t.wDay = 3, t.wHour = 9, t.wMinute = 5, t.wSecond = 7;
    EXPECT_EQ(HistoryTimeText(t), "2010-2-3 9:5:7");
    t.wMonth = 12, t.wDay = 31, t.wHour = 23, t.wMinute = 59, t.wSecond = 59;
    EXPECT_EQ(HistoryTimeText(t), "2010-12-31 23:59:59");
}

class HistoryRowTest : public ConsoleTest {
public:
protected:
    // A session as the registry would release it, filled only with what OnSessionRelease reads.
    // The single-digit start time matters: the stored form is checked against it below.
    ClientSession Session(DWORD state, DWORD progress, const std::string& file) {
        ClientSession s;
        s.state = state;
        s.progress = progress;
        std::snprintf(s.macText, sizeof s.macText, "02:00:0A:D5:00:02");
        std::snprintf(s.ipText, sizeof s.ipText, "10.213.0.2");
        s.firstFile = file;
        s.startTime.wYear = 2010, s.startTime.wMonth = 2, s.startTime.wDay = 3;
        s.startTime.wHour = 9, s.startTime.wMinute = 5, s.startTime.wSecond = 7;
        return s;
    }
    // No service is started on this controller; OnSessionRelease needs only the session and the
    // shared g_AdoConn.
    COmraCommon common;
};

TEST_F(HistoryRowTest, ARegisteredSessionLeavesNoRowAndOthersTheirStateAndProgress) {
    ClientSession registered = Session(SESSION_REGISTERED, 0, "a.gim");
    common.OnSessionRelease(&registered);
    EXPECT_TRUE(servertest::History().empty());
    // The long name would show a fixed-size buffer on the way to the row, and the apostrophe in
    // "it's.gim" would break an insert that pasted the name in unescaped.
    std::string longName(5000, 'x');
    struct Case {
        DWORD state, progress;
        std::string file;
    } cases[] = {{SESSION_FAILED, 37, "it's.gim"}, {SESSION_SUCCEEDED, 100, longName}, {SESSION_RECEIVING, 12, "b.gim"}};
    for (const Case& c : cases) {
        ClientSession s = Session(c.state, c.progress, c.file);
        common.OnSessionRelease(&s);
    }
    std::vector<servertest::HistoryRow> rows = servertest::History();
    ASSERT_EQ(rows.size(), 3u);
    for (const Case& c : cases) {
        // Rows are found by their file, which is different in each case, so the test does not
        // depend on the order History returns them in. It also proves that the name was stored
        // whole.
        auto row = std::find_if(rows.begin(), rows.end(), [&](const servertest::HistoryRow& r) { return r.file == c.file; });
        // A failure message quotes only 20 characters, as one of the names has 5000.
        ASSERT_NE(row, rows.end()) << c.file.substr(0, 20);
        EXPECT_EQ(row->state, static_cast<int>(c.state));
        EXPECT_EQ(row->progress, static_cast<int>(c.progress));
        EXPECT_EQ(row->mac, "02:00:0A:D5:00:02");
        EXPECT_EQ(row->ip, "10.213.0.2");
    }
    Q5580::Data::CAdoRecordSet rs;
    ASSERT_EQ(g_AdoConn.Execute("select start_time from kesp_history_stat", rs), 3);
    rs.MoveFirst();
    // The insert is given "2010-2-3 9:5:7" from HistoryTimeText, but the column reads back padded
    // with zeros.
    EXPECT_EQ(rs.readStr("start_time"), "2010-02-03 09:05:07");
}

TEST_F(HistoryRowTest, AFailedWriteIsLoggedAndTheReleaseGoesOn) {
    platform::LogCapture log;
    // Another process holds the database file exclusively for longer than the busy wait.
    std::string db = GetDatabasePath(dir_.path());
    platform::HostProcess holder;
    ASSERT_TRUE(holder.Start(ExclusiveHolder(db)));
    // The release must not begin before the lock is held, or the insert could succeed and the test
    // would prove nothing.
    ASSERT_TRUE(holder.WaitForLine("held", 5000));
    ClientSession s = Session(SESSION_SUCCEEDED, 100, "a.gim");
    // The insert's exception has to be caught inside OnSessionRelease, whose caller in the running
    // server is a completion-port thread.
    EXPECT_NO_THROW(common.OnSessionRelease(&s));
    EXPECT_NE(log.Text().find("write history of 02:00:0A:D5:00:02 failed: "), std::string::npos) << log.Text();
    // Ending the process drops its lock, and waiting for it makes sure of that before History
    // reads the same database.
    holder.Kill(SIGKILL);
    holder.Wait(5000);
    EXPECT_TRUE(servertest::History().empty());
    common.OnSessionRelease(&s);
    EXPECT_EQ(servertest::History().size(), 1u) << "the next release writes its row";
}

TEST_F(HistoryRowTest, AResultBoxShowsTextAndCodeUnderTheSystemsCaption) {
    std::string seen;
    // The answer is arranged first because ShowResultBox does not return until its box is closed.
    // It passes no caption, so the system supplies "Error".
    AnswerBox("Error", IDOK, &seen);
    ShowResultBox(10048, "启动PXE服务错误!");
    EXPECT_EQ(seen, "启动PXE服务错误! Result(10048)!");
}

TEST(LocalAddresses, EachAdapterGivesItsFirstAddressInTheirOrder) {
    CONSOLE_NEEDS_HOSTS();
    // Two more adapters in the server's namespace (bridges: this kernel has no dummy devices), the first with two addresses.
    ASSERT_EQ(platform::Run("ip link add cdum1 type bridge && ip addr add 192.168.10.2/24 dev cdum1 && "
                            "ip addr add 192.168.20.2/24 dev cdum1 && ip link set cdum1 up && "
                            "ip link add cdum2 type bridge && ip addr add 10.0.254.7/16 dev cdum2 && ip link set cdum2 up"),
              0);
    // The entry already present shows that addresses are appended and the vector is not cleared.
    std::vector<std::string> addresses{"kept"};
    EXPECT_EQ(GetLocalAddresses(addresses), 0);
    platform::Run("ip link del cdum1; ip link del cdum2");
    EXPECT_EQ(addresses, (std::vector<std::string>{"kept", platform::Hosts::Address(1), "192.168.10.2", "10.0.254.7"}));
}

TEST(LocalAddresses, WithoutAdaptersTheQueryFailsAndNothingIsAdded) {
    CONSOLE_NEEDS_HOSTS();
    // A namespace with only its loopback, entered by a thread of its own.
    std::string ns = "cnoadp" + std::to_string(getpid());
    ASSERT_EQ(platform::Run("ip netns add " + ns), 0);
    // Stays -2 if the namespace could not be entered, so the test cannot pass on a query that
    // never ran.
    int rc = -2;
    std::vector<std::string> addresses;
    // setns moves only the calling thread, so the other tests keep their own network when this
    // thread ends.
    std::thread t([&] {
        int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && setns(fd, CLONE_NEWNET) == 0) rc = GetLocalAddresses(addresses);
        if (fd >= 0) close(fd);
    });
    // rc and addresses are written by the thread and may be read only after the join.
    t.join();
    platform::Run("ip netns del " + ns);
    EXPECT_EQ(rc, ERROR_NO_DATA);
    EXPECT_TRUE(addresses.empty());
}

TEST(LogFileBesideTheProgram, TheLogIsTheFileOmraMessageLogInTheProgramsFolder) {
    std::string folder = GetModuleDir();
    std::string path = LinuxPath(folder) + "/omra_message.log";
    // Old content is planted so that a log merely appended to would be noticed.
    platform::WriteWholeFile(path, "an old run's log\n");
    OpenLogFile();
    ASSERT_TRUE(g_LogFile.IsOpen());
    // 14 is LOG_WRN, LOG_NOR and LOG_ERR together; LOG_DBG is outside it, so the first of the two
    // lines below is dropped.
    EXPECT_EQ(g_LogFile.GetLevelMask(), 14u);
    g_LogFile.WriteLog(LOG_DBG, "not written\n");
    g_LogFile.WriteLog(LOG_NOR, "written\n");
    std::string text = platform::ReadWholeFile(path);
    EXPECT_EQ(text.find("an old run"), std::string::npos);
    EXPECT_EQ(text.find("not written"), std::string::npos);
    EXPECT_NE(text.find("[NOR]written"), std::string::npos);
    // On Linux a backslash is an ordinary character in a file name, so a path used without
    // translation would leave a file with this literal name.
    EXPECT_FALSE(std::filesystem::exists(folder + "\\omra_message.log"));
}

}  // namespace
}  // namespace consoletest
