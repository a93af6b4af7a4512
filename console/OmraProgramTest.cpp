// The real program, copied into a folder of the test's own (its database and log beside
// it), under the test's display with openbox, in the server's namespace: one copy at a
// time, the console's buttons pressed by the pointer, a deployment by two clients, and its
// end by Alt+F4.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "console/ConsoleTesting.h"
#include "console/OmraApp.h"
#include "console/OmraDlg.h"
#include "console/ResourceIds.h"
#include "server/ServerTestSupport.h"

namespace consoletest {
namespace {

const char kTitle[] = "云梭部署服务器(v1.0)";

class OmraProgramTest : public ConsoleTest {
protected:
    bool UseWindowManager() const override { return true; }

    void SetUp() override {
        ConsoleTest::SetUp();
        CONSOLE_NEEDS_HOSTS();
        hosts = TestHosts();
        std::string error = files.Make(dir_ / "served", 4u << 20);
        ASSERT_TRUE(error.empty()) << error;
        files.Save(2);
        g_AdoConn.Close();
        program = dir_ / "omra";
        ASSERT_EQ(platform::Run("cp " OMRA_PATH " " + platform::ShellQuote(program)), 0);
        trace = dir_ / "ui.trace";
        MeasurePlaces();
    }
    void TearDown() override {
        for (auto* p : {&second, &first}) p->Kill(SIGKILL);
        ConsoleTest::TearDown();
    }

    // Where the run-control button and Start are in the main window's client area: the
    // same window made here, from the same templates.
    void MeasurePlaces() {
        COmraCommon common;
        COmraDlg dialog(kTitle, common);
        ASSERT_TRUE(dialog.Create(IDD_OMRA_DIALOG));
        CRect bar, button;
        dialog.m_toolBar.GetToolBarCtrl().GetItemRect(1, &bar);
        dialog.m_toolBar.ClientToScreen(&bar);
        dialog.ScreenToClient(&bar);
        controlButton = bar.CenterPoint();
        dialog.m_statePage.GetDlgItem(IDC_START_STOP)->GetWindowRect(&button);
        dialog.ScreenToClient(&button);
        startButton = button.CenterPoint();
        dialog.DestroyWindow();
        g_AdoConn.Close();
    }

    bool Launch(platform::HostProcess& process) {
        return process.Start("cd " + platform::ShellQuote(dir_.path()) + " && DEPLOY_UI_TRACE=" + platform::ShellQuote(trace) +
                             " exec " + platform::ShellQuote(program));
    }
    // The X window of the program's main window; empty when the program ended first or
    // none showed within the time.
    std::string MainXWindow(platform::HostProcess& process, int timeoutMs = 20000) {
        std::string found;
        PumpUntil(
            [&] {
                found = Trimmed(platform::RunCapture("xdotool search --onlyvisible --pid " + std::to_string(process.pid()) +
                                                     " --name " + platform::ShellQuote(kTitle) + " 2>/dev/null | head -1"));
                return !found.empty() || process.Wait(0) != platform::HostProcess::kRunning;
            },
            timeoutMs);
        return found;
    }
    // The pointer moved to that place of the window's client area as a hand does (the
    // toolbar lights the button under it first), then button 1.
    bool ClickAt(const std::string& xwindow, POINT client) {
        bool ok = Xdotool({"mousemove", "--window", xwindow, std::to_string(client.x - 3), std::to_string(client.y)}) &&
                  Xdotool({"mousemove", "--window", xwindow, std::to_string(client.x), std::to_string(client.y)});
        Pump(100);
        return ok && Xdotool({"click", "1"});
    }
    static std::string Trimmed(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        return s;
    }
    // Whether the trace holds a line of the process with that text.
    bool Traced(int pid, const std::string& text) {
        std::string all = platform::ReadWholeFile(trace), prefix = std::to_string(pid) + "\t";
        std::istringstream in(all);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0 && line.size() >= text.size() &&
                line.compare(line.size() - text.size(), text.size(), text) == 0)
                return true;
        return false;
    }
    // A second copy of the program: its exit status.
    int SecondStart() {
        if (!Launch(second)) return -1;
        int status = platform::HostProcess::kRunning;
        PumpUntil([&] { return (status = second.Wait(0)) != platform::HostProcess::kRunning; }, 10000);
        return status;
    }

    platform::Hosts* hosts = nullptr;
    ServedFiles files;
    std::string program, trace;
    POINT controlButton{}, startButton{};
    platform::HostProcess first, second;
};

TEST_F(OmraProgramTest, OneCopyRunsADeploymentFromItsConsoleAndEndsByAltF4) {
    ASSERT_TRUE(Launch(first));
    std::string main = MainXWindow(first);
    ASSERT_FALSE(main.empty()) << first.Output();
    HWND running = nullptr;
    ASSERT_TRUE(PumpUntil([&] { return (running = FindWindowA(WC_DIALOG, kTitle)) != nullptr; }));
    Pump(500);
    Shot("started");
    EXPECT_TRUE(Traced(first.pid(), "\t59393\t云梭部署..."));

    // A second start while the first is minimised restores it and ends without a window.
    ASSERT_TRUE(Xdotool({"windowminimize", main}));
    ASSERT_TRUE(PumpUntil([&] { return IsIconic(running) != FALSE; }));
    EXPECT_EQ(SecondStart(), 0) << second.Output();
    EXPECT_TRUE(PumpUntil([&] { return !IsIconic(running); })) << "the first copy stayed minimised";
    EXPECT_TRUE(PumpUntil([&] { return Trimmed(platform::RunCapture("xdotool getactivewindow")) == main; }));
    EXPECT_EQ(platform::ReadWholeFile(trace).find(std::to_string(second.pid()) + "\t"), std::string::npos)
        << "the second copy showed a window";
    Pump(400);
    Shot("restored");
    // Keys typed into the window go to the page shown, not to the hidden ones.
    ASSERT_TRUE(Xdotool({"key", "Tab", "a", "Tab"}));
    Pump(200);
    ASSERT_EQ(first.Wait(0), platform::HostProcess::kRunning) << first.Output();

    // The run-control page, then Start, by the pointer at the templates' places.
    ASSERT_TRUE(ClickAt(main, controlButton));
    ASSERT_TRUE(PumpUntil([&] { return Traced(first.pid(), "运行控制..."); })) << platform::ReadWholeFile(trace);
    Pump(300);
    ASSERT_TRUE(ClickAt(main, startButton));
    HWND box = nullptr;
    ASSERT_TRUE(PumpUntil([&] { return (box = FindWindowA(WC_DIALOG, "omra")) != nullptr; }, 10000));
    EXPECT_TRUE(Traced(first.pid(), "\t65535\t启动成功!"));
    Pump(300);
    // A second start while the box is open brings the box to the front.
    std::string boxWindow = Trimmed(platform::RunCapture("xdotool search --onlyvisible --pid " + std::to_string(first.pid()) +
                                                         " --name . | grep -vx " + main + " | tail -1"));
    ASSERT_FALSE(boxWindow.empty());
    ASSERT_TRUE(Xdotool({"windowactivate", main}));
    EXPECT_EQ(SecondStart(), 0) << second.Output();
    EXPECT_TRUE(PumpUntil([&] { return Trimmed(platform::RunCapture("xdotool getactivewindow")) == boxWindow; }))
        << "the box is not in front: " << boxWindow << " active " << platform::RunCapture("xdotool getactivewindow")
        << " main " << main << " all " << platform::RunCapture("xdotool search --pid " + std::to_string(first.pid()));
    Pump(300);
    Shot("box");
    // Esc ends an OK box with OK, as on Windows; the keys go where the X focus is.
    ASSERT_TRUE(Xdotool({"mousemove", "--window", boxWindow, "20", "20"}));
    ASSERT_TRUE(Xdotool({"key", "Escape"}));
    ASSERT_TRUE(PumpUntil([&] { return Traced(first.pid(), "服务启动成功!"); })) << platform::ReadWholeFile(trace);

    // Two clients deploy; their history rows land in the program's database.
    DeployClient a, b;
    ASSERT_TRUE(a.Start(*hosts, 2, dir_.path()));
    ASSERT_TRUE(b.Start(*hosts, 3, dir_.path()));
    EXPECT_TRUE(PumpUntil([&] { return Traced(first.pid(), "\t" + a.Mac()) && Traced(first.pid(), "\t" + b.Mac()); },
                          15000))
        << "the sessions were not listed";
    Shot("sessions");
    for (DeployClient* c : {&a, &b}) {
        int status = platform::HostProcess::kRunning;
        PumpUntil([&] { return (status = c->process.Wait(0)) != platform::HostProcess::kRunning; }, 60000);
        EXPECT_EQ(status, 0) << c->process.Output();
        EXPECT_TRUE(c->Deployed(files));
    }
    std::vector<servertest::HistoryRow> rows;
    EXPECT_TRUE(PumpUntil([&] { return (rows = servertest::History()).size() == 2; }, 10000));
    g_AdoConn.Close();
    for (const servertest::HistoryRow& r : rows) EXPECT_EQ(r.state, 5) << r.mac;

    // Alt+F4 closes the window: both services stop, the program ends with 0.
    ASSERT_TRUE(Xdotool({"windowactivate", "--sync", main, "key", "alt+F4"}));
    int status = platform::HostProcess::kRunning;
    PumpUntil([&] { return (status = first.Wait(0)) != platform::HostProcess::kRunning; }, 15000);
    EXPECT_EQ(status, 0) << first.Output();
    std::string log = platform::ReadWholeFile(dir_ / "omra_message.log");
    EXPECT_EQ(Count(log, "================[v1.0.20091123] [2009-11-23 15:55]================"), 1) << log;
    EXPECT_EQ(Count(log, "pxe server end(0)"), 1) << log;
    EXPECT_EQ(Count(log, "kesp server end"), 1) << log;
    EXPECT_LT(log.find("pxe server end"), log.find("kesp server end")) << "the PXE service stops first";
}

TEST_F(OmraProgramTest, ADatabaseThatCannotBeMadeIsShownInABoxAndTheProgramGoesOn) {
    // No database, and its temporary file's name taken by a folder that holds a file.
    ASSERT_EQ(platform::Run("rm -f " + platform::ShellQuote(dir_ / "omradb.db") + " && mkdir -p " +
                            platform::ShellQuote(dir_ / "omradb.db.tmp/kept")),
              0);
    ASSERT_TRUE(Launch(first));
    HWND box = nullptr;
    ASSERT_TRUE(PumpUntil([&] { return (box = FindWindowA(WC_DIALOG, "Error")) != nullptr; }, 10000)) << first.Output();
    Pump(300);
    Shot("box");
    std::string boxWindow = Trimmed(platform::RunCapture("xdotool search --onlyvisible --pid " + std::to_string(first.pid()) +
                                                         " --name '^Error$' | head -1"));
    ASSERT_FALSE(boxWindow.empty());
    ASSERT_TRUE(Xdotool({"mousemove", "--window", boxWindow, "20", "20"}));
    ASSERT_TRUE(Xdotool({"key", "Escape"}));
    // The pages say what they cannot load, each in a box of its own; then the window.
    std::string main;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         main.empty() && std::chrono::steady_clock::now() < end;) {
        if (FindWindowA(WC_DIALOG, "omra")) {
            std::string pageBox = Trimmed(platform::RunCapture("xdotool search --onlyvisible --pid " +
                                                               std::to_string(first.pid()) + " --name '^omra$' | head -1"));
            if (!pageBox.empty()) {
                Xdotool({"mousemove", "--window", pageBox, "20", "20"});
                Xdotool({"key", "Escape"});
            }
        }
        Pump(300);
        if (FindWindowA(WC_DIALOG, kTitle)) main = MainXWindow(first, 0);
    }
    ASSERT_FALSE(main.empty()) << "the program did not go on to its window";
    Pump(500);
    EXPECT_EQ(first.Wait(0), platform::HostProcess::kRunning);
    Shot("window");
    std::string log = platform::ReadWholeFile(dir_ / "omra_message.log");
    EXPECT_NE(log.find("[v1.0.20091123]"), std::string::npos) << "the log was opened after the box";
    ASSERT_TRUE(Xdotool({"windowactivate", "--sync", main, "key", "alt+F4"}));
    int status = platform::HostProcess::kRunning;
    PumpUntil([&] { return (status = first.Wait(0)) != platform::HostProcess::kRunning; }, 15000);
    EXPECT_EQ(status, 0) << first.Output();
}

}  // namespace
}  // namespace consoletest
