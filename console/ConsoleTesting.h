// What the console's tests share: the hosts their main made (the test program lives in
// host 1, the server's namespace), a database of each test's own behind the program's
// connection, the logger caught, and the boxes and dialogs answered while the GUI thread
// waits in their modal loops.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "configdb/Database.h"
#include "configdb/Settings.h"
#include "platform/Windows.h"
#include "platform/testing/Hosts.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/TestSupport.h"
#include "platform/windows/testing/WindowTesting.h"

namespace consoletest {

// Host 1 is the server (this program), hosts 2 onwards the clients.
constexpr int kHostCount = 3;

// Null when the hosts could not be made (not root, or a command failed): NoHostsReason.
platform::Hosts* TestHosts();
const std::string& NoHostsReason();

#define CONSOLE_NEEDS_HOSTS()                                                \
    do {                                                                     \
        if (!::consoletest::TestHosts()) GTEST_SKIP() << ::consoletest::NoHostsReason(); \
    } while (0)

// A path the layer hands out ('\\' separators) as other programs take it.
inline std::string LinuxPath(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

// A command that holds the database file with BEGIN EXCLUSIVE, says "held" and keeps it
// for seconds (longer than the connection's busy wait), for a HostProcess.
inline std::string ExclusiveHolder(const std::string& database, int seconds = 10) {
    return "exec python3 -c \"import sqlite3, sys, time; c = sqlite3.connect(sys.argv[1], isolation_level=None); "
           "c.execute('BEGIN EXCLUSIVE'); print('held', flush=True); time.sleep(" + std::to_string(seconds) + ")\" " +
           platform::ShellQuote(LinuxPath(database));
}

class ConsoleTest : public platform::testing::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_EQ(CreateDatabase(dir_.path()), 0);
        g_AdoConn.Close();
        InitDatabaseConnection(dir_.path());
    }
    void TearDown() override {
        g_AdoConn.Close();
        WindowTest::TearDown();
    }

    // Runs body once, on a timer of the GUI thread, while the test's next call waits in
    // a modal loop (a box or a dialog).
    static void During(const std::function<void()>& body) {
        static std::function<void()> current;
        current = body;
        SetTimer(nullptr, 0, 50, [](HWND, UINT, UINT_PTR id, DWORD) {
            KillTimer(nullptr, id);
            std::function<void()> run = std::move(current);
            current = nullptr;
            if (run) run();
        });
    }
    // A shown top-level dialog of that caption, the newest first; null after the time-out.
    static HWND WaitForDialog(const std::string& caption, int timeoutMs = 5000) {
        HWND found = nullptr;
        PumpUntil([&] { return (found = FindWindowA(WC_DIALOG, caption.c_str())) != nullptr && IsWindowVisible(found); },
                  timeoutMs);
        return found && IsWindowVisible(found) ? found : nullptr;
    }
    // The text of a message box.
    static std::string BoxText(HWND box) { return Text(GetDlgItem(box, 0xFFFF)); }
    // The next box of that caption is checked for its text and ended with button; its
    // text lands in *seen.
    static void AnswerBox(const std::string& caption, int button, std::string* seen = nullptr) {
        During([caption, button, seen] {
            HWND box = WaitForDialog(caption);
            if (!box) {
                ADD_FAILURE() << "no box \"" << caption << "\"";
                return;
            }
            if (seen) *seen = BoxText(box);
            Pump(50);
            EndDialog(box, button);
        });
    }
    // The text check inside a part of a control (client coordinates): the pixels near the
    // text colour span the text's extent in font (the glyphs' side bearings allowed for)
    // and start near the part's left edge. No golden images. Shots are taken again until
    // the check holds or timeoutMs has passed, so a paint that a busy display is late with
    // is waited for.
    static ::testing::AssertionResult TextInk(HWND control, const RECT& part, const std::string& text, HFONT font,
                                              COLORREF colour = GetSysColor(COLOR_BTNTEXT), int timeoutMs = 5000) {
        ::testing::AssertionResult result = ::testing::AssertionFailure();
        PumpUntil([&] { return static_cast<bool>(result = TextInkOnce(control, part, text, font, colour)); }, timeoutMs);
        return result;
    }
    static ::testing::AssertionResult TextInkOnce(HWND control, const RECT& part, const std::string& text, HFONT font,
                                                  COLORREF colour) {
        RECT screen = platform::testing::ScreenClientRect(control);
        RECT r{screen.left + part.left, screen.top + part.top, screen.left + part.right, screen.top + part.bottom};
        HDC dc = GetDC(control);
        SelectObject(dc, font);
        SIZE extent{};
        GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &extent);
        ReleaseDC(control, dc);
        Ink ink = InkIn(Shot("text"), r, colour, 100);
        if (!ink.found()) return ::testing::AssertionFailure() << "no ink of the text colour";
        if (std::abs(ink.width() - extent.cx) > 4)
            return ::testing::AssertionFailure() << "ink " << ink.width() << " px wide, text extent " << extent.cx;
        if (ink.left - r.left > 8) return ::testing::AssertionFailure() << "ink starts at " << ink.left - r.left;
        return ::testing::AssertionSuccess();
    }
    // Every box of that caption that the test's next call shows, each ended with OK; their
    // texts land in *texts. The last one waited for up to timeoutMs.
    static void AnswerEveryBox(const std::string& caption, std::vector<std::string>* texts, int timeoutMs = 4000) {
        static std::function<void()> answer;
        answer = [caption, texts, timeoutMs] {
            if (HWND box = WaitForDialog(caption, timeoutMs)) {
                texts->push_back(BoxText(box));
                EndDialog(box, IDOK);
                During(answer);
            }
        };
        During(answer);
    }
    // The caption of boxes owned by the program's windows: the program's name.
    static std::string AppName() { return AfxGetAppName(); }

    platform::TempDir dir_;
};

// ---- deployments ----

// What the services serve: a Grelm folder image in the download folder (its source tree
// beside it) and a boot file in a folder of its own, with the settings that name them,
// the DHCP server on the server host's address and multicast from "0.0.0.0".
struct ServedFiles {
    std::string images, source, boot, bootFile;
    static constexpr const char* kImage = "test.gim";
    static constexpr const char* kPoolStart = "10.213.0.100";

    // Empty, or what went wrong. bytes: the size of the image's one file (random, so that
    // the image is as large and its sending takes its time).
    std::string Make(const std::string& dir, size_t bytes) {
        images = dir + "/images";
        source = dir + "/source";
        boot = dir + "/boot";
        bootFile = boot + "/pxelinux.0";
        if (platform::Run("mkdir -p " + platform::ShellQuote(images) + " " + platform::ShellQuote(source + "/sub") + " " +
                          platform::ShellQuote(boot)) != 0)
            return "cannot make the folders";
        std::mt19937 gen(static_cast<unsigned>(bytes));
        std::string data(bytes, '\0'), small(70001, '\0');
        for (char& c : data) c = static_cast<char>(gen());
        for (char& c : small) c = static_cast<char>(gen());
        if (!platform::WriteWholeFile(source + "/sub/data.bin", data) || !platform::WriteWholeFile(bootFile, small) ||
            !platform::WriteWholeFile(source + "/readme.txt", "deployed by the console\n"))
            return "cannot write the files";
        if (platform::Run("cd " + platform::ShellQuote(dir) + " && " GRELM_PATH " create -r source -f images/" +
                          std::string(kImage) + " >/dev/null 2>&1") != 0)
            return "the image tool did not make the image";
        return std::string();
    }
    // The settings into the program's database, as the configuration page saves them.
    void Save(int sendSpeed) const {
        PxeConfig pxe;
        pxe.dhcp_enable = true;
        pxe.dhcp_interface = platform::Hosts::Address(1);
        pxe.ip_start = kPoolStart;
        pxe.pool_size = "20";
        pxe.sub_mask = "255.255.255.0";
        pxe.root_dir = boot;
        pxe.boot_file = "pxelinux.0";
        SavePxeConfig(pxe, g_AdoConn);
        ServerSettings server;
        server.download_root_dir = images;
        server.multicast_bind_ip = "0.0.0.0";
        server.rule_group.send_speed = sendSpeed;
        server.rule_group.write_speed = 0;
        SaveServerSettings(server, g_AdoConn);
    }
};

// A deployment client in a host: the client driver with the image into a folder of its
// own.
struct DeployClient {
    platform::HostProcess process;
    std::string dir;
    int host = 0;

    bool Start(const platform::Hosts& hosts, int inHost, const std::string& work) {
        host = inHost;
        dir = work + "/client" + std::to_string(host);
        std::string q = platform::ShellQuote(dir);
        if (platform::Run("mkdir -p " + q + "/state") != 0) return false;
        return hosts.Start(host,
                           "cd " + q + " && export DEPLOY_STATE_DIR=" + q + "/state E2E_CLIENT_BUFFERS=64 && exec " CLIENT_DRIVER
                           " -G " + std::string(ServedFiles::kImage) + ":out",
                           &process);
    }
    // The exit status after at most ms.
    int Finish(int ms = 60000) { return process.Wait(ms); }
    // The copy is the image's source tree.
    bool Deployed(const ServedFiles& files) const {
        return platform::Run("diff -r " + platform::ShellQuote(files.source) + " " + platform::ShellQuote(dir + "/out")) == 0;
    }
    // The MAC text the registry records of the host.
    std::string Mac() const {
        std::string m = platform::Hosts::Mac(host);
        for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return m;
    }
};

// A DHCP lease taken by busybox udhcpc in host: the variables its script was given
// (empty when no lease came); nothing is configured.
inline std::map<std::string, std::string> Udhcpc(const platform::Hosts& hosts, int host, const std::string& dir) {
    std::string script = dir + "/udhcpc" + std::to_string(host) + ".sh", out = dir + "/udhcpc" + std::to_string(host) + ".env";
    std::remove(out.c_str());
    platform::WriteWholeFile(script, "#!/bin/sh\ncase \"$1\" in bound|renew) env > " + out + ";; esac\nexit 0\n");
    chmod(script.c_str(), 0755);
    hosts.Exec(host, "busybox udhcpc -i " + platform::Hosts::Interface() + " -f -q -n -t 10 -T 1 -s " + script +
                         " >/dev/null 2>&1");
    std::map<std::string, std::string> vars;
    std::istringstream in(platform::ReadWholeFile(out));
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return vars;
}

// tftp-hpa in host fetches name from the server into out; its exit status.
inline int TftpGet(const platform::Hosts& hosts, int host, const std::string& name, const std::string& out) {
    return hosts.Exec(host, "tftp " + platform::Hosts::Address(1) + " -m binary -c get " + name + " " +
                                platform::ShellQuote(out) + " >/dev/null 2>&1");
}

// A socket of this host (the server's namespace) bound to the port on every address;
// INVALID_SOCKET when the port is taken. TCP ones listen.
inline SOCKET BindPort(int type, int port) {
    SOCKET s = socket(AF_INET, type, 0);
    if (s == INVALID_SOCKET) return s;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<USHORT>(port));
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && listen(s, 4) != 0)) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}
inline bool PortFree(int type, int port) {
    SOCKET s = BindPort(type, port);
    if (s == INVALID_SOCKET) return false;
    closesocket(s);
    return true;
}

// How many times text stands in all.
inline int Count(const std::string& all, const std::string& text) {
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
}

}  // namespace consoletest
