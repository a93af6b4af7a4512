// The client application: the command line's split, the usage box, and whole runs of the
// application object with a manager that plays a run's reports: a failure of the first
// moments ends the find window, an end by the user exits with 400020, the progress window
// ends also when the run's end went to the find window, and a shut-down while threads keep
// reporting frees nothing they still use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "client/ClientStatus.h"
#include "clientui/ClientResources.h"
#include "clientui/ClientUiTestSupport.h"
#include "clientui/ClientWindowCommon.h"
#include "clientui/NestoApp.h"

namespace clientuitest {
namespace {

using Clock = std::chrono::steady_clock;

TEST(SplitCommandLine, ArgumentsEndAtBlanksAndQuotesGroupThem) {
    struct Case {
        const char* line;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"nesto", {"nesto"}},
        {"nesto -G a.gim:0", {"nesto", "-G", "a.gim:0"}},
        {"  nesto   -R  5  ", {"nesto", "-R", "5"}},
        {"nesto \"my image file.gim\"", {"nesto", "my image file.gim"}},
        {"\"C:\\Program Files\\nesto.exe\" -G x:0", {"C:\\Program Files\\nesto.exe", "-G", "x:0"}},
        {"nesto \"\" -R", {"nesto", "", "-R"}},
        {"nesto \"a b\"c d", {"nesto", "a b", "c", "d"}},
        {"nesto a\"b c", {"nesto", "a\"b", "c"}},
        {"nesto ab\"c", {"nesto", "ab\"c"}},
        {"nesto \"never closed here", {"nesto", "never closed here"}},
        {"nesto \"", {"nesto", ""}},
        {"nesto\ta b", {"nesto\ta", "b"}},
        {"nesto a\t", {"nesto", "a"}},
        {"", {}},
        {" \t ", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.arguments) << "[" << c.line << "]";
}

// A manager whose run is a script of reports; its thread runs the script.
class ScriptedManager : public CClientMgr {
public:
    ScriptedManager(ClientConfig& config, std::function<void(ScriptedManager&)> script)
        : CClientMgr(config, PACKET_POOL_MIN), script_(std::move(script)) {}
    ~ScriptedManager() override {
        EndThread();
        WaitThreadGone();
    }
    void Run() override { script_(*this); }
    void Report(int status, int value = 0) {
        if (CNotifyInterface* listener = m_listener.load()) {
            if (status == CLIENT_STATUS_WAIT_DATA) listener->Status(status, value);
            else listener->Status(status);
        }
    }
    void Final(int result) {
        m_result = result;
        if (CNotifyInterface* listener = m_listener.load()) listener->Finished(nullptr, result);
        m_stopFlag = true;
    }
    void WaitForStop() {
        while (!m_stopFlag) Sleep(5);
    }

private:
    std::function<void(ScriptedManager&)> script_;
};

class ScriptedApp : public CNestoApp {
public:
    ScriptedApp(ClientConfig& config, std::function<void(ScriptedManager&)> script)
        : CNestoApp(config), script_(std::move(script)) {
        m_failWaitMs = 300;
    }
    std::atomic<int> managers{0};

protected:
    std::unique_ptr<CClientMgr> CreateManager() override {
        ++managers;
        return std::make_unique<ScriptedManager>(m_config, script_);
    }

private:
    std::function<void(ScriptedManager&)> script_;
};

class AppTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        RegisterClientResources();
    }
    // Runs the application's whole run on a command line; step runs on the window thread
    // every 50 ms meanwhile, with the client window shown (null when none is).
    static int RunApp(CNestoApp& app, const char* commandLine, const std::function<bool(HWND)>& step = nullptr) {
        static const std::function<bool(HWND)>* current;
        static bool done;
        current = &step;
        done = !step;
        UINT_PTR timer = SetTimer(nullptr, 0, 50, [](HWND, UINT, UINT_PTR, DWORD) {
            if (done) return;
            HWND shown = FindWindowA(MAKEINTATOM(0x8002), kClientTitle);
            if (shown && !IsWindowVisible(shown)) shown = nullptr;
            done = (*current)(shown);
        });
        std::string line = commandLine;
        app.m_lpCmdLine = line.data();
        app.InitInstance();
        KillTimer(nullptr, timer);
        app.m_lpCmdLine = nullptr;
        return app.ExitInstance();
    }
    // Types Ctrl+C into the window once ready(window) holds, again each second while the
    // window stays (a key typed before the window has the pointer is lost).
    static std::function<bool(HWND)> TypeCtrlCWhenReady(std::function<bool(HWND)> ready, bool* typed) {
        auto last = std::make_shared<Clock::time_point>();
        return [ready = std::move(ready), typed, last](HWND shown) {
            if (!ready(shown) || Clock::now() - *last < std::chrono::seconds(1)) return false;
            *typed = Key("ctrl+c", shown) || *typed;
            *last = Clock::now();
            return false;
        };
    }
    static bool IsFindWindow(HWND w) { return w && GetDlgItem(w, IDC_FIND_STATUS) != nullptr; }
    static bool IsProgressWindow(HWND w) { return w && GetDlgItem(w, IDC_STATUS) != nullptr; }
};

TEST_F(AppTest, AnUnusableCommandLineShowsTheUsageAndStartsNoManager) {
    for (const char* line : {"nesto", "nesto -X 1", "nesto -G a.gim:0 -R", "nesto -G img:C"}) {
        ClientConfig config;
        ScriptedApp app(config, [](ScriptedManager&) {});
        std::string usage;
        int code = RunApp(app, line, [&](HWND) {
            HWND box = FindWindowA(MAKEINTATOM(0x8002), "Usage");
            if (!box || !IsWindowVisible(box)) return false;
            usage = Text(GetDlgItem(box, 0xFFFF));
            Click(GetDlgItem(box, IDOK));
            return true;
        });
        EXPECT_EQ(code, 0) << line;
        EXPECT_EQ(app.managers.load(), 0) << line;
        EXPECT_EQ(usage, "nesto [ -R <retry count> -P <percent> ] [ -F <log file path> ] < [ -I <config file path> ] | "
                         "[ -G <image name|write path|parameter> ] >\n")
            << line;
    }
}

TEST_F(AppTest, AFailureOfTheFirstMomentsEndsTheFindWindow) {
    ClientConfig config;
    ScriptedApp app(config, [](ScriptedManager& m) {
        // At once, as a log or MAC start-up failure does.
        m.m_result = 2;
        m.Report(CLIENT_STATUS_REGISTRY_FAILED);
        m.m_stopFlag = true;
    });
    Clock::time_point start = Clock::now();
    int code = RunApp(app, "nesto -G a.gim:0");
    long long took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(code, 2);
    EXPECT_LT(took, 5000) << "the find window waited for a report it had dropped";
}

TEST_F(AppTest, AWindowEndedByTheUserExitsWith400020) {
    for (bool inProgress : {false, true}) {
        ClientConfig config;
        ScriptedApp app(config, [&](ScriptedManager& m) {
            m.Report(CLIENT_STATUS_FIND_REGISTRY);
            if (inProgress) {
                m.Report(CLIENT_STATUS_REGISTRY_OK);
                m.Report(CLIENT_STATUS_RECEIVING);
            }
            m.WaitForStop();  // the run's result stays 0
        });
        bool typed = false;
        int code = RunApp(app, "nesto -G a.gim:0", TypeCtrlCWhenReady([&](HWND shown) {
            return inProgress ? IsProgressWindow(shown) : IsFindWindow(shown);
        }, &typed));
        EXPECT_TRUE(typed);
        EXPECT_EQ(code, kUserEndedExitCode) << (inProgress ? "progress window" : "find window");
    }
}

TEST_F(AppTest, ARunEndsThroughBothWindowsWithTheManagersResult) {
    struct Case {
        const char* what;
        std::function<void(ScriptedManager&)> script;
        int code;
        bool progressShown;
    };
    // Set by the window thread once it sees the progress window; the scripts that report to
    // it wait for it, however slowly the window comes.
    std::atomic<bool> progressSeen{false};
    auto waitForProgress = [&] {
        for (int i = 0; i < 2000 && !progressSeen; ++i) Sleep(5);
    };
    const Case cases[] = {
        {"a verified download",
         [&](ScriptedManager& m) {
             m.Report(CLIENT_STATUS_FIND_REGISTRY);
             m.Report(CLIENT_STATUS_REGISTRY_OK);
             waitForProgress();
             m.Report(CLIENT_STATUS_RECEIVING);
             m.Report(CLIENT_STATUS_SUCCESS);
             m.Final(0);
         },
         0, true},
        {"a failed download",
         [&](ScriptedManager& m) {
             m.Report(CLIENT_STATUS_REGISTRY_OK);
             waitForProgress();
             m.Report(CLIENT_STATUS_FAILED);
             m.Final(-1);
         },
         -1, true},
        {"the run's end reaches the find window",
         [](ScriptedManager& m) {
             m.Report(CLIENT_STATUS_REGISTRY_OK);
             m.Final(0);
         },
         0, false},
        {"OK with a result already set",
         [](ScriptedManager& m) {
             m.m_result = 1460;
             m.Report(CLIENT_STATUS_REGISTRY_OK);
             m.m_stopFlag = true;
         },
         1460, false},
    };
    for (const Case& c : cases) {
        ClientConfig config;
        ScriptedApp app(config, c.script);
        progressSeen = false;
        Clock::time_point start = Clock::now();
        int code = RunApp(app, "nesto -G a.gim:0", [&](HWND shown) {
            if (IsProgressWindow(shown)) progressSeen = true;
            return false;
        });
        long long took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_EQ(code, c.code) << c.what;
        if (c.progressShown) {
            EXPECT_TRUE(progressSeen) << c.what;
        }
        EXPECT_LT(took, 8000) << c.what << ": a wait of the default 10 seconds";
    }
}

// A task that keeps reporting until it is stopped, as the receiver does, without a pause:
// the window joins what it cannot show in time.
class ReportingTask : public CTask {
public:
    explicit ReportingTask(CThreadManager& owner) : owner_(owner) {}
    int Run() override {
        while (!m_stop) {
            if (CNotifyInterface* listener = owner_.m_listener.load()) listener->Status(CLIENT_STATUS_DROP_DATA);
            Sleep(0);
        }
        return 0;
    }

private:
    CThreadManager& owner_;
};

TEST_F(AppTest, AShutDownWhileThreadsKeepReportingFreesNoWindowTheyUse) {
    ClientConfig config;
    std::unique_ptr<ReportingTask> task;
    std::atomic<long> reports{0};
    ScriptedApp app(config, [&](ScriptedManager& m) {
        m.Report(CLIENT_STATUS_REGISTRY_OK);
        task = std::make_unique<ReportingTask>(m);
        m.AssignTask(task.get());
        // The manager's thread never stops reporting by itself: it is ended.
        for (int i = 0;; ++i) {
            m.Report(i % 2 ? CLIENT_STATUS_RECEIVING : CLIENT_STATUS_WAIT_DATA, i);
            ++reports;
            Sleep(0);
        }
    });
    bool typed = false;
    int code = RunApp(app, "nesto -G a.gim:0",
                      TypeCtrlCWhenReady([&](HWND shown) { return IsProgressWindow(shown) && reports >= 1000; }, &typed));
    EXPECT_TRUE(typed);
    EXPECT_EQ(code, kUserEndedExitCode);
    EXPECT_GE(reports.load(), 1000);
}

}  // namespace
}  // namespace clientuitest
