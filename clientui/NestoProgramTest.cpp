// Nesto itself under the test's display, with the window library's trace: the usage box,
// a registry that refuses the connection, deployments of a disk image and of a folder image
// from the end-to-end server driver in another host, and Ctrl+C in either window. Windows
// of the other process are found on the X screen and their lines checked there.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "client/ClientTestSupport.h"
#include "clientui/ClientResources.h"
#include "clientui/ClientUiTestSupport.h"
#include "clientui/ClientWindowCommon.h"
#include "platform/testing/Hosts.h"
#include "netruntime/Net.h"
#include "server/messages/Messages.h"

namespace clientuitest {
namespace {

using Clock = std::chrono::steady_clock;
using platform::HostProcess;
using platform::Hosts;
using platform::ShellQuote;
using platform::testing::ScreenShot;

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

struct TraceLine {
    int id;
    std::string text;
};

// A line of a window of the other process: where it is on screen and how it is drawn.
struct RemoteLine {
    RECT screen;
    int height, width;  // the bold font's size; 0: the default GUI font
    COLORREF colour;
};

class NestoProgram : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        RegisterClientResources();
        trace = state.dir() / "ui.trace";
        // At once, while the display is new: its socket file may be taken over later.
        const platform::testing::TestDisplay& display = platform::testing::TestDisplay::Get();
        static platform::TempDir folder;
        static const int linked = platform::Run("mkdir -p " + ShellQuote(folder / "x11") + " && ln -f " +
                                                ShellQuote(display.socketPath()) + " " +
                                                ShellQuote(folder / ("x11/X" + display.name().substr(1))));
        x11 = linked == 0 ? folder / "x11" : std::string();
    }

    // The trace's lines of control id (all controls for -1), in order.
    std::vector<TraceLine> Trace(int id = -1) const {
        std::vector<TraceLine> lines;
        std::istringstream in(platform::ReadWholeFile(trace));
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> f;
            size_t at = 0;
            for (int i = 0; i < 3; ++i) {
                size_t tab = line.find('\t', at);
                if (tab == std::string::npos) break;
                f.push_back(line.substr(at, tab - at));
                at = tab + 1;
            }
            if (f.size() < 3) continue;
            TraceLine t{std::atoi(f[2].c_str()), line.substr(at)};
            if (id < 0 || t.id == id) lines.push_back(t);
        }
        return lines;
    }
    std::vector<std::string> Texts(int id) const {
        std::vector<std::string> texts;
        for (const TraceLine& t : Trace(id)) texts.push_back(t.text);
        return texts;
    }
    // Waits until control id has shown text (any text when empty).
    bool WaitTrace(int id, const std::string& text, int ms) {
        return PumpUntil([&] {
            for (const TraceLine& t : Trace(id))
                if (text.empty() || t.text == text) return true;
            return false;
        }, ms);
    }

    // Waits until control id has had count texts.
    bool WaitTraceCount(int id, size_t count, int ms) {
        return PumpUntil([&] { return Trace(id).size() >= count; }, ms);
    }

    // The client window of the other process on the X screen (no window manager: its
    // client area is its X window).
    RECT RemoteWindow() {
        platform::CommandResult r = platform::RunCommand(
            "xdotool search --onlyvisible --name '^SV KESP CLIENT$' getwindowgeometry --shell 2>/dev/null");
        int x = 0, y = 0, w = 0, h = 0;
        std::istringstream in(r.out);
        std::string kv;
        while (in >> kv) {
            size_t eq = kv.find('=');
            if (eq == std::string::npos) continue;
            int v = std::atoi(kv.c_str() + eq + 1);
            std::string k = kv.substr(0, eq);
            if (k == "X") x = v;
            if (k == "Y") y = v;
            if (k == "WIDTH") w = v;
            if (k == "HEIGHT") h = v;
        }
        return RECT{x, y, x + w, y + h};
    }
    // Where the template puts control id, scaled from the template's client size to the
    // window's as the progress window's scaler does.
    static RECT ControlOnScreen(UINT templateId, int id, const RECT& window) {
        HWND d = CreateDialogParamA(nullptr, MAKEINTRESOURCE(templateId), nullptr, nullptr, 0);
        RECT c{}, r{};
        GetClientRect(d, &c);
        GetWindowRect(GetDlgItem(d, id), &r);
        POINT tl{r.left, r.top};
        ScreenToClient(d, &tl);
        DestroyWindow(d);
        const int w = window.right - window.left, h = window.bottom - window.top;
        const int rw = r.right - r.left, rh = r.bottom - r.top;
        return RECT{window.left + tl.x * w / c.right, window.top + tl.y * h / c.bottom,
                    window.left + tl.x * w / c.right + rw * w / c.right, window.top + tl.y * h / c.bottom + rh * h / c.bottom};
    }
    // The line shows text centred in its colour: the ink spans the text's extent (the big
    // bold fonts keep some of it as bearing) around the line's middle.
    ::testing::AssertionResult Shows(const RemoteLine& line, const std::string& text, const std::string& tag,
                                     bool centred = true) {
        LOGFONT font{};
        GetObjectA(GetStockObject(DEFAULT_GUI_FONT), sizeof font, &font);
        if (line.height) font.lfHeight = line.height, font.lfWidth = line.width, font.lfWeight = FW_BOLD;
        HFONT f = CreateFontIndirectA(&font);
        HDC dc = CreateCompatibleDC(nullptr);
        HGDIOBJ old = SelectObject(dc, f);
        SIZE extent{};
        GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &extent);
        SelectObject(dc, old);
        DeleteDC(dc);
        DeleteObject(f);
        ScreenShot shot = Shot(tag);
        Ink ink = InkIn(shot, line.screen, line.colour, 150);
        if (!ink.found()) return ::testing::AssertionFailure() << "no ink of " << platform::testing::Hex(line.colour);
        if (std::abs(ink.width() - extent.cx) > 4)
            return ::testing::AssertionFailure() << "ink " << ink.width() << " px wide, \"" << text << "\" " << extent.cx;
        if (!centred) {
            if (ink.left - line.screen.left > 3) return ::testing::AssertionFailure() << "ink starts at " << ink.left - line.screen.left;
            return ::testing::AssertionSuccess();
        }
        int middle = (ink.left + ink.right + 1) / 2 - (line.screen.left + line.screen.right) / 2;
        if (std::abs(middle) > 3) return ::testing::AssertionFailure() << "ink off the middle by " << middle;
        return ::testing::AssertionSuccess();
    }

    // Shows, tried again for a while: the other process paints in its own time.
    ::testing::AssertionResult ShowsSoon(const RemoteLine& line, const std::string& text, const std::string& tag,
                                         bool centred = true) {
        ::testing::AssertionResult last = ::testing::AssertionFailure();
        PumpUntil([&] { return static_cast<bool>(last = Shows(line, text, tag, centred)); }, 5000);
        return last;
    }

    std::string NestoCommand(const std::string& dir, const std::string& args) const {
        return "cd " + ShellQuote(dir) + " && export DEPLOY_STATE_DIR=" + ShellQuote(dir + "/state") +
               " DEPLOY_UI_TRACE=" + ShellQuote(trace) + " && exec " NESTO_PATH " " + args;
    }

    std::string trace;
    std::string x11;  // a folder holding a link to the display's socket
};

TEST_F(NestoProgram, NoArgumentOrAnUnknownOptionShowsTheUsageAndExitsZero) {
    const std::string usage =
        std::string(NESTO_PATH) +
        " [ -R <retry count> -P <percent> ] [ -F <log file path> ] < [ -I <config file path> ] | [ -G <image name|write "
        "path|parameter> ] >\\n";
    for (const char* args : {"", "-X 1"}) {
        platform::Run("rm -f " + ShellQuote(trace));
        HostProcess nesto;
        ASSERT_TRUE(nesto.Start(NestoCommand(state.dir().path(), args)));
        ASSERT_TRUE(WaitTrace(0, "Usage", 10000)) << "no usage box for [" << args << "]";
        std::vector<std::string> text = Texts(65535);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), usage);
        Shot("usage");
        Xdotool({"search", "--onlyvisible", "--name", "^Usage$", "windowfocus", "--sync"});
        Key("Return");
        EXPECT_EQ(nesto.Wait(10000), 0) << args;
    }
}

// Namespaces: the server's side in host 1, Nesto in host 2.
class NestoDeployment : public NestoProgram {
protected:
    void SetUp() override {
        NestoProgram::SetUp();
        std::string why = Hosts::SkipReason();
        if (!why.empty()) GTEST_SKIP() << why;
        hosts = std::make_unique<Hosts>(2);
        ASSERT_TRUE(hosts->ok()) << hosts->error();
        client = state.dir() / "client";
        ASSERT_EQ(platform::Run("mkdir -p " + ShellQuote(client + "/state")), 0);
        if (!DisplayReachable())
            GTEST_SKIP() << "the display's socket file was taken over by another X server before this test linked it";
    }
    void TearDown() override {
        if (nesto) {
            nesto->Kill(SIGKILL);
            nesto->Wait(5000);
        }
        if (server) {
            server->CloseStdin();
            server->Wait(30000);
        }
        NestoProgram::TearDown();
    }
    void StartNesto(const std::string& args) {
        nesto = std::make_unique<HostProcess>();
        ASSERT_TRUE(hosts->Start(2, WithDisplay(NestoCommand(client, args)), nesto.get()));
    }
    // Programs in another network namespace reach the display by its socket file, which an
    // X server of another namespace may take over on a shared machine: they see a folder
    // of the test's own in its place, holding a link to the display's socket made at the
    // start (the mount stays inside the command's own mount namespace).
    std::string WithDisplay(const std::string& command) const {
        return "mount --bind " + ShellQuote(x11) + " /tmp/.X11-unix && " + command;
    }
    // A window of this process, seen from host 2 through the link, says that the link is to
    // this display; on a machine shared with X servers of other namespaces it may not be.
    bool DisplayReachable() {
        if (x11.empty()) return false;
        HWND marker = CreateDialogParamA(nullptr, MAKEINTRESOURCE(IDD_MAIN_DIALOG), nullptr, nullptr, 0);
        std::string caption = "display-of-" + std::to_string(getpid());
        SetWindowTextA(marker, caption.c_str());
        ShowWindow(marker, SW_SHOW);
        // Tried for a while: the marker reaches the screen in its own time.
        const bool seen = PumpUntil([&] {
            return hosts->Exec(2, WithDisplay("xdotool search --name '^" + caption + "$' >/dev/null 2>&1")) == 0;
        }, 5000);
        DestroyWindow(marker);
        return seen;
    }
    // A folder image of two trees, one of them holding a few megabytes, so that its
    // download lasts a few seconds at 1 MB/s; made once.
    struct Trees {
        platform::TempDir dir;
        std::string image, a, b;
        bool ok = false;
        Trees() {
            a = dir / "treeA";
            b = dir / "treeB";
            image = dir / "trees.gim";
            ok = platform::Run("cd " + ShellQuote(dir.path()) + " && mkdir -p treeA/sub treeB && head -c 3000000 /dev/urandom > "
                               "treeA/sub/big.bin && seq 1 20000 > treeA/numbers.txt && echo b > treeB/b.txt && " GRELM_PATH
                               " create -r treeA -r treeB -f trees.gim >/dev/null 2>&1") == 0;
        }
    };
    static const Trees& FolderImage() {
        static Trees trees;
        return trees;
    }

    void StartServer(int sendSpeed) {
        const clienttest::GrelmImages& images = clienttest::Images();
        ASSERT_TRUE(images.error.empty()) << images.error;
        ASSERT_TRUE(FolderImage().ok) << "the image tool did not make the folder image";
        std::string dir = state.dir() / "server", folder = dir + "/images";
        ASSERT_EQ(platform::Run("mkdir -p " + ShellQuote(folder) + " && cp " + ShellQuote(images.disk.path) + " " +
                                ShellQuote(FolderImage().image) + " " + ShellQuote(folder)),
                  0);
        server = std::make_unique<HostProcess>();
        ASSERT_TRUE(hosts->Start(1, "cd " + ShellQuote(dir) + " && exec " SERVER_DRIVER " " + ShellQuote(dir) + " " +
                                        ShellQuote(folder) + " " + std::to_string(sendSpeed) + " 0",
                                 server.get()));
        ASSERT_TRUE(server->WaitForLine("ready", 30000)) << server->Output();
    }
    // Waits for the process while the test's own windows keep pumping.
    int WaitNesto(int ms) {
        int status = HostProcess::kRunning;
        PumpUntil([&] { return (status = nesto->Wait(0)) != HostProcess::kRunning; }, ms);
        return status;
    }
    // Types Ctrl+C into the client window, again while Nesto runs (a key typed before the
    // window has the pointer is lost); Nesto's exit status.
    int CtrlCUntilExit(int ms) {
        Clock::time_point start = Clock::now();
        int status = HostProcess::kRunning;
        while (status == HostProcess::kRunning && MsSince(start) < ms) {
            RECT w{};
            PumpUntil([&] {
                w = RemoteWindow();
                return w.right > w.left;
            }, 2000);
            Xdotool({"mousemove", std::to_string((w.left + w.right) / 2), std::to_string((w.top + w.bottom) / 2)});
            Key("ctrl+c");
            status = WaitNesto(2000);
        }
        return status;
    }
    RemoteLine FindStatusLine() { return {ControlOnScreen(IDD_MAIN_DIALOG, IDC_FIND_STATUS, RemoteWindow()), 16, 9, 0}; }

    std::unique_ptr<Hosts> hosts;
    std::unique_ptr<HostProcess> nesto, server;
    std::string client;
};

// Answers the address query with a registry where nothing listens.
class RefusingFinder {
public:
    explicit RefusingFinder(const Hosts& hosts) {
        hosts.In(1, [&] {
            socket_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(QUERY_PORT);
            ok_ = socket_ != INVALID_SOCKET && bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        });
        if (ok_) thread_ = std::thread([this, address = inet_addr(Hosts::Address(1).c_str())] { Serve(address); });
    }
    ~RefusingFinder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (socket_ != INVALID_SOCKET) closesocket(socket_);
    }
    bool ok() const { return ok_; }
    int answered() const { return answered_; }

private:
    void Serve(ULONG address) {
        while (!stop_) {
            if (WaitReadable(socket_, 100) != 0) continue;
            char buffer[512];
            sockaddr_in from{};
            int length = sizeof from;
            int n = recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0) continue;
            uint8_t reply[64];
            uint32_t size = BuildAddressRes(reply, VELTA_MSG_ADDR_QUERY_RES, address, htons(9));
            sendto(socket_, reinterpret_cast<const char*>(reply), static_cast<int>(size), 0,
                   reinterpret_cast<sockaddr*>(&from), sizeof from);
            ++answered_;
        }
    }
    SOCKET socket_ = INVALID_SOCKET;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

TEST_F(NestoDeployment, ARefusedRegistryShowsStatus1InRedAndEndsTenSecondsLaterWith77) {
    RefusingFinder finder(*hosts);
    ASSERT_TRUE(finder.ok());
    StartNesto("-G disk.gim:0");
    ASSERT_TRUE(WaitTrace(IDC_FIND_STATUS, "failed to get registry information!!!", 20000)) << nesto->Output();
    Clock::time_point shown = Clock::now();
    EXPECT_GE(finder.answered(), 1);
    RemoteLine status = FindStatusLine();
    status.colour = RGB(255, 0, 0);
    EXPECT_TRUE(ShowsSoon(status, "failed to get registry information!!!", "refused"));
    int code = WaitNesto(15000);
    EXPECT_NEAR(MsSince(shown), 10000, 1000);
    EXPECT_EQ(code, 77) << "10061's low byte";
    EXPECT_EQ(Texts(IDC_FIND_STATUS),
              (std::vector<std::string>{"Find.............", kClientTitle, "get registry server address...",
                                        "failed to get registry information!!!"}));
    EXPECT_TRUE(Texts(IDC_STATUS).empty()) << "no progress window";
    EXPECT_NE(platform::ReadWholeFile(client + "/client.log").find("connect registry server failed(10061) ! \n"),
              std::string::npos);
}

TEST_F(NestoDeployment, CtrlCInTheFindWindowExits148) {
    StartNesto("-G disk.gim:0");  // no server answers: the window waits
    ASSERT_TRUE(WaitTrace(IDC_FIND_STATUS, "get registry server address...", 20000)) << nesto->Output();
    EXPECT_EQ(CtrlCUntilExit(20000), 148);
}

TEST_F(NestoDeployment, CtrlCInTheProgressWindowExits148) {
    StartServer(1);
    const clienttest::GrelmImages& images = clienttest::Images();
    CDiskDataFile header(static_cast<uint32_t>(images.disk.bytes.size()), images.disk.bytes.data());
    ASSERT_EQ(header.ParseHeader(), 0);
    ASSERT_TRUE(platform::WriteWholeFile(client + "/state/disks", "0 " + client + "/target.img\n"));
    ASSERT_EQ(platform::Run("truncate -s " + std::to_string(header.GetNeededSize()) + " " + ShellQuote(client + "/target.img")), 0);
    StartNesto("-G disk.gim:0");
    ASSERT_TRUE(WaitTrace(IDC_TITLE, kClientTitle, 30000)) << nesto->Output();
    EXPECT_EQ(CtrlCUntilExit(20000), 148);
}

// The progress window's lines where the template and the scaler put them.
struct ProgressLines {
    RemoteLine title, file, target, status;
    RECT layout;
};

class NestoDeploysWithWindows : public NestoDeployment {
protected:
    ProgressLines Lines() {
        RECT w = RemoteWindow();
        ProgressLines l;
        l.title = {ControlOnScreen(IDD_NESTO_DIALOG, IDC_TITLE, w), 26, 14, RGB(0, 0, 255)};
        l.file = {ControlOnScreen(IDD_NESTO_DIALOG, IDC_FILE, w), 29, 16, RGB(255, 0, 0)};
        l.target = {ControlOnScreen(IDD_NESTO_DIALOG, IDC_TARGET, w), 18, 10, RGB(0, 0, 255)};
        l.status = {ControlOnScreen(IDD_NESTO_DIALOG, IDC_STATUS, w), 12, 7, 0};
        l.layout = ControlOnScreen(IDD_NESTO_DIALOG, IDC_LAYOUT, w);
        return l;
    }
    // The status line shows the latest status the trace has for it (a few tries: the run
    // goes on meanwhile).
    ::testing::AssertionResult StatusLineShowsTheLatest(RemoteLine status) {
        ::testing::AssertionResult last = ::testing::AssertionFailure() << "no status";
        for (int attempt = 0; attempt < 5; ++attempt) {
            std::vector<std::string> texts = Texts(IDC_STATUS);
            if (texts.empty()) continue;
            status.colour = RGB(0, 0, 255);
            for (const ClientStatusEntry& e : CLIENT_STATUS_TABLE)
                if (texts.back() == e.text) status.colour = e.colour;
            last = Shows(status, texts.back(), "status");
            if (last) return last;
            Pump(100);
        }
        return last;
    }
    // What the find and the progress window showed on their status lines.
    void ExpectStatusesInOrder() {
        EXPECT_EQ(Texts(IDC_FIND_STATUS),
                  (std::vector<std::string>{"Find.............", kClientTitle, "get registry server address...",
                                            "success to get registry information!!!"}));
        std::vector<std::string> progress = Texts(IDC_STATUS);
        // The template's placeholder, then the first text.
        auto first = std::find(progress.begin(), progress.end(), "......");
        ASSERT_NE(first, progress.end());
        progress.erase(progress.begin(), first);
        ASSERT_GE(progress.size(), 2u);
        EXPECT_EQ(progress.back(), "finished successfully!");
        // The run's phases in order: the multicast phase, a recover phase when packets were
        // lost (a loaded machine drops some), the end; those made while the windows changed,
        // or joined while the window was busy, may be missing. Waits for data and for the
        // writer come in either phase.
        const struct {
            const char* text;
            int phase;
        } order[] = {
            {"receive data...", 0},
            {"drop data packet...", 0},
            {"get recover server address...", 1},
            {"get recover server address successfully!", 2},
            {"receive recover data...", 3},
            {"wait for connect to recover server...", 3},
            {"finished successfully!", 4},
        };
        int at = 0;
        for (size_t i = 1; i < progress.size(); ++i) {
            if (progress[i] == "wait for writing data to disk..." || progress[i].rfind("wait for data packet...", 0) == 0)
                continue;
            int phase = -1;
            for (const auto& o : order)
                if (progress[i] == o.text) phase = o.phase;
            EXPECT_GE(phase, 0) << "status " << progress[i];
            if (phase < 0) continue;
            EXPECT_GE(phase, at) << progress[i] << " out of order";
            at = std::max(at, phase);
        }
    }
    // The image tool's own write of the disk image onto a zeroed disk of the table's size.
    static const std::string& Reference(uint64_t bytes) {
        static platform::TempDir dir;
        static std::string made = [&] {
            const clienttest::GrelmImages& images = clienttest::Images();
            std::string state = dir / "state", image = dir / "reference.img";
            platform::Run("mkdir -p " + ShellQuote(state) + " && truncate -s " + std::to_string(bytes) + " " + ShellQuote(image));
            platform::WriteWholeFile(state + "/disks", "0 " + image + "\n");
            int r = platform::Run("cd " + ShellQuote(dir.path()) + " && DEPLOY_STATE_DIR=" + ShellQuote(state) + " " GRELM_PATH
                                  " recover -d 0 -f " + ShellQuote(images.disk.path) + " >/dev/null 2>&1");
            return r == 0 ? image : std::string();
        }();
        return made;
    }
};

TEST_F(NestoDeploysWithWindows, ADiskImageIsWrittenAsTheImageToolWritesIt) {
    StartServer(4);
    const clienttest::GrelmImages& images = clienttest::Images();
    CDiskDataFile header(static_cast<uint32_t>(images.disk.bytes.size()), images.disk.bytes.data());
    ASSERT_EQ(header.ParseHeader(), 0);
    const uint64_t bytes = header.GetNeededSize();
    const std::string& reference = Reference(bytes);
    ASSERT_FALSE(reference.empty()) << "the image tool's recover failed";
    std::string target = client + "/target.img";
    ASSERT_TRUE(platform::WriteWholeFile(client + "/state/disks", "0 " + target + "\n"));
    ASSERT_EQ(platform::Run("truncate -s " + std::to_string(bytes) + " " + ShellQuote(target)), 0);
    StartNesto("-G disk.gim:0");
    ASSERT_TRUE(WaitTrace(IDC_TITLE, kClientTitle, 30000)) << nesto->Output();
    // The placeholder, the first text, then the first refresh.
    ASSERT_TRUE(WaitTraceCount(IDC_REGISTRY, 3, 5000));
    EXPECT_EQ(Texts(IDC_REGISTRY).back(), "Registry Server:  " + Hosts::Address(1) + ":32654");
    Pump(200);
    ProgressLines lines = Lines();
    CString file;
    file.Format("disk.gim  %0.2f MB", static_cast<double>(images.disk.fileSize) / (1 << 20));
    EXPECT_TRUE(ShowsSoon(lines.title, kClientTitle, "title"));
    EXPECT_TRUE(ShowsSoon(lines.file, file.str(), "file"));
    CString to;
    to.Format("To: Disk 0 %u MB", static_cast<unsigned>(bytes >> 20));
    EXPECT_TRUE(ShowsSoon(lines.target, to.str(), "target", false));
    EXPECT_TRUE(StatusLineShowsTheLatest(lines.status));
    EXPECT_EQ(WaitNesto(120000), 0) << platform::ReadWholeFile(client + "/client.log");
    ExpectStatusesInOrder();
    EXPECT_EQ(platform::Run("cmp -s " + ShellQuote(target) + " " + ShellQuote(reference)), 0)
        << "the target is not what the image tool writes";
}

// With 2 % of the data datagrams lost, so that the windows go through a recover phase too.
TEST_F(NestoDeploysWithWindows, AFolderImageIsWrittenToTheFoldersOfADriveLetter) {
    ASSERT_EQ(hosts->Exec(2, "nft add table ip filter && nft add chain ip filter input '{ type filter hook input "
                             "priority 0; }' && nft add rule ip filter input udp dport 32658 numgen random mod 100 "
                             "'<' 2 drop"),
              0);
    StartServer(1);
    ASSERT_TRUE(platform::WriteWholeFile(client + "/state/letters", "X dir " + client + "\n"));
    ASSERT_TRUE(platform::WriteWholeFile(client + "/jobs.ini", "[job1]\nfile=trees.gim\npath=X:\\outA/X:\\outB\n"));
    StartNesto("-I jobs.ini");
    ASSERT_TRUE(WaitTrace(IDC_TITLE, kClientTitle, 30000)) << nesto->Output();
    ASSERT_TRUE(WaitTraceCount(IDC_REGISTRY, 3, 5000));
    Pump(200);
    ProgressLines lines = Lines();
    CString file;
    struct stat st {};
    ASSERT_EQ(stat(FolderImage().image.c_str(), &st), 0);
    file.Format("trees.gim  %0.2f MB", static_cast<double>(st.st_size) / (1 << 20));
    EXPECT_TRUE(ShowsSoon(lines.file, file.str(), "file"));
    EXPECT_TRUE(ShowsSoon(lines.target, "To: X:\\outA,X:\\outB", "target", false));
    EXPECT_TRUE(StatusLineShowsTheLatest(lines.status));
    // One box for the letter's volume: its blue frame in the layout area.
    EXPECT_TRUE(PumpUntil([&] { return InkIn(Shot("volume"), lines.layout, RGB(0, 0, 255), 20).found(); }))
        << "no volume box";
    EXPECT_EQ(WaitNesto(120000), 0) << platform::ReadWholeFile(client + "/client.log");
    ExpectStatusesInOrder();
    EXPECT_NE(platform::ReadWholeFile(client + "/client.log").find("recover data ...........................start."),
              std::string::npos)
        << "no recover phase";
    EXPECT_EQ(platform::Run("diff -r " + ShellQuote(FolderImage().a) + " " + ShellQuote(client + "/outA")), 0);
    EXPECT_EQ(platform::Run("diff -r " + ShellQuote(FolderImage().b) + " " + ShellQuote(client + "/outB")), 0);
}

}  // namespace
}  // namespace clientuitest
