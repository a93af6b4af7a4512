// The service controller with the services running, driven from the run-control page: a
// real DHCP client and TFTP client against the PXE services, deployments by client
// drivers in other hosts with their rows on the page and their history rows, Stop asked
// and confirmed, a start that fails on a busy port, and a history write that fails.
#include "console/DlgCurrentState.h"

#include <gtest/gtest.h>

#include <regex>

#include "console/ConsoleTesting.h"
#include "console/ResourceIds.h"
#include "server/ServerTestSupport.h"

namespace consoletest {
namespace {

// Template 900 has no controls. It only gives the page under test a parent window, which SetUp
// creates as host.
const platform::DialogTemplate kDialogs[] = {
    {900, WS_POPUP | WS_CAPTION | DS_SETFONT, 0, 0, 0, 540, 320, "host", "MS Shell Dlg", 8, {}},
};
const platform::ResourceTable kTable{kDialogs, {}, nullptr};
// A file-scope object, so its constructor has run before any test creates dialog 900.
platform::ResourceRegistration registration(&kTable);

// The two end banners are counted in the captured log, where a count of 1 shows that a service
// ended once and was not stopped a second time by a repeated switch.
constexpr const char* kPxeEnd = "pxe server end(0)";
constexpr const char* kKespEnd = "kesp server end";

// The fixture puts a run-control page over real services and acts as its user. The order of the
// fields matters: page is constructed from common, so common has to be declared before it and is
// destroyed after it.
class ServicesTest : public ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        CONSOLE_NEEDS_HOSTS();
        hosts = TestHosts();
        std::string error = files.Make(dir_.path(), kImageBytes);
        ASSERT_TRUE(error.empty()) << error;
        // The settings are saved before any test presses Start, because a start loads them from
        // the database.
        files.Save(kSendSpeed);
        ASSERT_TRUE(host.Create(900));
        ASSERT_TRUE(page.Create(IDD_CURRENT_STATE, &host));
        host.ShowWindow(SW_SHOW);
        page.ShowWindow(SW_SHOW);
        Pump(100);
    }
    void TearDown() override {
        // The services are switched off first, while the page and the database are still there.
        // Tests that have already stopped them lose nothing, since switching off a stopped service
        // gives 0 and writes no second banner. The page goes before its parent window.
        common.SwitchPxeService(false);
        common.SwitchDeployService(false);
        clients.clear();
        page.DestroyWindow();
        host.DestroyWindow();
        ConsoleTest::TearDown();
    }

    // Start pressed; the box that follows is answered with OK and its text returned.
    std::string PressStart(const std::string& caption) {
        std::string seen;
        // The answer must be arranged before OnStartStop: the box is modal, so the call cannot
        // return until someone has answered it. The text lands in seen during that call.
        AnswerBox(caption, IDOK, &seen);
        page.OnStartStop();
        return seen;
    }
    // Answers the confirmation with the given button and returns the status line as it stands
    // straight after the call, so a cancelled stop and a confirmed one can be told apart by the
    // result.
    std::string PressStop(int answer) {
        std::string seen;
        AnswerBox("确认", answer, &seen);
        page.OnStartStop();
        EXPECT_EQ(seen, "停止服务确定?");
        return Status();
    }
    std::string Status() { return Text(page.m_status.m_hWnd); }
    std::string Button() { return Text(page.GetDlgItem(IDC_START_STOP)->m_hWnd); }
    // The vector holds pointers, so a returned reference stays valid when a later client makes the
    // vector grow. The first test still uses client a after b has been added.
    DeployClient& StartClient(int inHost) {
        clients.push_back(std::make_unique<DeployClient>());
        EXPECT_TRUE(clients.back()->Start(*hosts, inHost, dir_.path()));
        return *clients.back();
    }
    // Reads the eight cells of one row: number, MAC, address, image, progress, state, start time
    // and seconds, in the order the first test checks them.
    std::vector<std::string> Row(int row) {
        std::vector<std::string> cells;
        for (int c = 0; c < 8; ++c) cells.push_back(page.m_sessionList.GetItemText(row, c).GetString());
        return cells;
    }

    // A few seconds of sending, so that the page shows the sessions while they run.
    static constexpr size_t kImageBytes = 6u << 20;
    static constexpr int kSendSpeed = 2;

    platform::Hosts* hosts = nullptr;
    platform::LogCapture log;
    ServedFiles files;
    COmraCommon common;
    CDialog host{900};
    CDlgCurrentState page{common};
    std::vector<std::unique_ptr<DeployClient>> clients;
};

TEST_F(ServicesTest, StartServesBootAndDeploymentsShowsTheSessionsAndStopFreesEveryPort) {
    EXPECT_EQ(Button(), "启 动");
    EXPECT_EQ(PressStart(AppName()), "启动成功!");
    EXPECT_EQ(Status(), "服务启动成功!");
    EXPECT_EQ(Button(), " 停 止 ");
    ASSERT_TRUE(common.IsDeployRunning());

    // A booting PC's two steps: a lease from the pool naming the boot file, and the file.
    std::map<std::string, std::string> lease = Udhcpc(*hosts, 2, dir_.path());
    EXPECT_EQ(lease["ip"], ServedFiles::kPoolStart);
    EXPECT_EQ(lease["boot_file"], "pxelinux.0");
    EXPECT_EQ(lease["siaddr"], platform::Hosts::Address(1));
    std::string fetched = dir_ / "fetched.0";
    EXPECT_EQ(TftpGet(*hosts, 2, "pxelinux.0", fetched), 0);
    EXPECT_EQ(platform::ReadWholeFile(fetched), platform::ReadWholeFile(files.bootFile));

    // Two clients deploy; the page shows their sessions while they run.
    DeployClient& a = StartClient(2);
    DeployClient& b = StartClient(3);
    // Both rows must be on the page at the same moment. Rows leave the list when their sessions
    // end, so the image and the send speed have to keep the first client busy until the second has
    // registered.
    ASSERT_TRUE(PumpUntil([&] { return page.m_sessionList.GetItemCount() == 2; }, 20000))
        << a.process.Output() << b.process.Output();
    Pump(100);
    Shot("sessions");
    // Rows are looked up by MAC, since two client processes may register in either order. For the
    // same reason a number may be 1 or 2, and only their being different is checked below.
    std::map<std::string, std::vector<std::string>> rows;
    for (int r = 0; r < 2; ++r) rows[Row(r)[1]] = Row(r);
    for (DeployClient* c : {&a, &b}) {
        ASSERT_TRUE(rows.count(c->Mac())) << c->Mac();
        const std::vector<std::string>& cells = rows[c->Mac()];
        EXPECT_TRUE(cells[0] == "1" || cells[0] == "2");
        EXPECT_EQ(cells[2], platform::Hosts::Address(c->host));
        EXPECT_EQ(cells[3], ServedFiles::kImage);
        EXPECT_TRUE(std::regex_match(cells[4], std::regex("[0-9]{1,3}%"))) << cells[4];
        EXPECT_TRUE(cells[5] == "下载" || cells[5] == "接收" || cells[5] == "注册") << cells[5];
        EXPECT_TRUE(std::regex_match(cells[6], std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]")))
            << cells[6];
        EXPECT_TRUE(std::regex_match(cells[7], std::regex("[0-9]+ s"))) << cells[7];
    }
    EXPECT_NE(Row(0)[0], Row(1)[0]);
    for (DeployClient* c : {&a, &b}) {
        EXPECT_EQ(c->Finish(), 0) << c->process.Output();
        EXPECT_TRUE(c->Deployed(files)) << c->host;
    }
    // The history is polled because its rows may arrive after the client processes have ended.
    ASSERT_TRUE(PumpUntil([] { return servertest::History().size() == 2; }, 10000));
    for (const servertest::HistoryRow& r : servertest::History()) {
        EXPECT_EQ(r.state, 5) << r.mac;
        EXPECT_EQ(r.file, ServedFiles::kImage);
        EXPECT_TRUE(r.mac == a.Mac() || r.mac == b.Mac()) << r.mac;
    }

    // Stop asked and cancelled: both run on.
    EXPECT_EQ(PressStop(IDCANCEL), "");
    EXPECT_TRUE(common.IsDeployRunning());
    EXPECT_NE(common.PxeManager(), nullptr);
    EXPECT_EQ(Button(), " 停 止 ");
    // Confirmed: every port is free again, each end banner written once.
    PumpUntil([&] { return page.m_sessionList.GetItemCount() == 0; }, 3000);
    // A marker row, put in once the sessions have left the list. If the page went on refreshing
    // after the stop, the marker would be gone after the 2.5 seconds pumped below.
    page.m_sessionList.InsertItem(0, "kept");
    EXPECT_EQ(PressStop(IDOK), "服务停止成功!");
    // A stop writes this caption with outer spaces, while the caption before the first start has
    // none.
    EXPECT_EQ(Button(), " 启 动 ");
    EXPECT_EQ(common.PxeManager(), nullptr);
    EXPECT_EQ(common.DeployManager(), nullptr);
    // Only the first pair names its type; the braces after it convert to the same one.
    for (auto [type, port] : {std::pair{SOCK_STREAM, 32654}, {SOCK_DGRAM, 69}, {SOCK_DGRAM, 67}, {SOCK_DGRAM, 32653},
                              {SOCK_STREAM, 32656}})
        EXPECT_TRUE(PortFree(type, port)) << port;
    Pump(2500);
    EXPECT_EQ(page.m_sessionList.GetItemText(0, 0), CString("kept")) << "a stopped service leaves the list as it is";
    // Switching off again must succeed and do nothing. The log is read after these calls, so a
    // second banner would show in the counts.
    EXPECT_EQ(common.SwitchPxeService(false), 0);
    EXPECT_EQ(common.SwitchDeployService(false), 0);
    std::string text = log.Text();
    EXPECT_EQ(Count(text, kPxeEnd), 1) << text;
    EXPECT_EQ(Count(text, kKespEnd), 1) << text;
}

TEST_F(ServicesTest, ADeploymentStartOnABusyPortLeavesThePxeServiceRunningForTheNextStart) {
    // The test itself holds the deployment port, so the PXE service starts and the deployment
    // service then fails with 10048, the Winsock code for an address in use.
    SOCKET listener = BindPort(SOCK_STREAM, 32654);
    ASSERT_NE(listener, INVALID_SOCKET);
    EXPECT_EQ(PressStart("Error"), "启动KESP服务错误! Result(10048)!");
    EXPECT_EQ(Status(), "KESP服务启动失败(10048)!");
    EXPECT_EQ(Button(), "启 动");
    EXPECT_EQ(common.DeployManager(), nullptr);
    // Kept to compare after the second start: the same pointer means the running manager was not
    // replaced.
    CVeltaMgr* pxe = common.PxeManager();
    ASSERT_NE(pxe, nullptr);
    EXPECT_EQ(Udhcpc(*hosts, 2, dir_.path())["ip"], ServedFiles::kPoolStart) << "the PXE service still leases";
    closesocket(listener);
    // Start again: the PXE manager is kept as it runs, the deployment service starts.
    EXPECT_EQ(PressStart(AppName()), "启动成功!");
    EXPECT_EQ(common.PxeManager(), pxe);
    EXPECT_TRUE(common.IsDeployRunning());
    EXPECT_EQ(Status(), "服务启动成功!");
    EXPECT_EQ(Udhcpc(*hosts, 3, dir_.path())["ip"], "10.213.0.101");
    EXPECT_EQ(PressStop(IDOK), "服务停止成功!");
    // The count covers both starts, so the failed one did not end the PXE service either.
    EXPECT_EQ(Count(log.Text(), kPxeEnd), 1);
}

TEST_F(ServicesTest, APxeStartFailureShowsItsCodeAndStartsNothing) {
    struct Case {
        const char* interfaceAddress;
        std::string box, status;
    } cases[] = {
        {"10.213.9.9", "启动PXE服务错误! Result(10049)!", "PXE服务启动失败(10049)!"},
    };
    for (const Case& c : cases) {
        // The saved settings are loaded and only the interface address changed, so nothing else
        // can cause the failure.
        PxeConfig pxe;
        LoadPxeConfig(g_AdoConn, pxe);
        pxe.dhcp_interface = c.interfaceAddress;
        SavePxeConfig(pxe, g_AdoConn);
        EXPECT_EQ(PressStart("Error"), c.box);
        EXPECT_EQ(Status(), c.status);
        EXPECT_EQ(common.PxeManager(), nullptr);
        EXPECT_EQ(common.DeployManager(), nullptr);
        EXPECT_TRUE(PortFree(SOCK_DGRAM, 69));
    }
    // A database that cannot be read fails the start the same way, with the load's -1.
    files.Save(kSendSpeed);
    platform::HostProcess holder;
    ASSERT_TRUE(holder.Start(ExclusiveHolder(GetDatabasePath(dir_.path()))));
    // Start may be pressed only once the other process reports its hold, otherwise the load could
    // still get through.
    ASSERT_TRUE(holder.WaitForLine("held", 5000));
    EXPECT_EQ(PressStart("Error"), "启动PXE服务错误! Result(-1)!");
    EXPECT_EQ(Status(), "PXE服务启动失败(-1)!");
    EXPECT_EQ(common.PxeManager(), nullptr);
    holder.Kill(SIGKILL);
    holder.Wait(5000);
}

TEST_F(ServicesTest, AHistoryWriteThatFailsIsLoggedAndTheNextClientStillDeploys) {
    // The services start before the database is held, because a start has to read it.
    EXPECT_EQ(PressStart(AppName()), "启动成功!");
    platform::HostProcess holder;
    ASSERT_TRUE(holder.Start(ExclusiveHolder(GetDatabasePath(dir_.path()), 60)));
    ASSERT_TRUE(holder.WaitForLine("held", 5000));
    DeployClient& first = StartClient(2);
    // The client must finish with 0 although its history row cannot be written.
    EXPECT_EQ(first.Finish(), 0) << first.process.Output();
    ASSERT_TRUE(PumpUntil([&] { return log.Text().find("write history of " + first.Mac() + " failed: ") != std::string::npos; },
                          10000))
        << log.Text();
    holder.Kill(SIGKILL);
    holder.Wait(5000);
    DeployClient& next = StartClient(3);
    EXPECT_EQ(next.Finish(), 0) << next.process.Output();
    EXPECT_TRUE(next.Deployed(files));
    ASSERT_TRUE(PumpUntil([] { return !servertest::History().empty(); }, 10000));
    std::vector<servertest::HistoryRow> rows = servertest::History();
    // One row only: the first client's failed write is not made up for once the database is free
    // again.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].mac, next.Mac());
    EXPECT_EQ(rows[0].state, 5);
}

}  // namespace
}  // namespace consoletest
