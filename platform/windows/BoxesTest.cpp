// Message boxes and the shell dialogs are the library's own dialogs: found by caption,
// read by text, pressed by the pointer; the trace of texts shown.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/Windows.h"
#include "platform/testing/TestSupport.h"
#include "platform/windows/testing/WindowTesting.h"

namespace platform::testing {
namespace {

// Opens real message boxes, the folder browser and the open dialog, and answers them from a timer.
// A test arms During with a body, then makes the blocking modal call; the body runs inside that
// call's message loop, finds the dialog with Box, checks it and presses a button or key. The
// call's result is compared afterwards, since nothing behind it runs until the dialog closes.
const DialogTemplate kDialogs[] = {
    {600, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_SETFONT, 0, 0, 0, 200, 80, "Owner", "MS Shell Dlg", 8, {}},
};
const ResourceTable kTable{kDialogs, {}, nullptr};
ResourceRegistration registration(&kTable);

class BoxesTest : public WindowTest {
protected:
    // Runs body on a timer while the GUI thread sits in a box's modal loop.
    static void During(const std::function<void()>& body) {
        // The callback is a lambda without captures, passed as a plain function pointer, so the
        // body reaches it through statics. There is one slot: a second During before the first has
        // fired replaces its body. Whatever the body captures by reference must still be alive
        // when the modal call pumps.
        static std::function<void()> current;
        static bool done;
        current = body;
        done = false;
        SetTimer(nullptr, 0, 50, [](HWND, UINT, UINT_PTR id, DWORD) {
            KillTimer(nullptr, id);
            if (done) return;
            // Set before the body runs, because the body pumps messages itself through Box and
            // Pump, and a further tick arriving there must not start it again.
            done = true;
            current();
        });
    }
    static HWND Box(const char* caption) {
        HWND found = nullptr;
        // 0x8002 is 32770, the atom of the standard dialog class, so another kind of window with
        // the same caption does not match.
        PumpUntil([&] { return (found = FindWindowA(MAKEINTATOM(0x8002), caption)) != nullptr && IsWindowVisible(found); });
        return found;
    }
};

TEST_F(BoxesTest, ABoxWithoutCaptionSaysErrorAndItsButtonsAnswer) {
    During([] {
        HWND box = Box("Error");
        ASSERT_NE(box, nullptr);
        // The text control's id is -1, which is 0xFFFF in 16 bits; the trace test sees it as
        // 65535.
        HWND text = GetDlgItem(box, 0xFFFF);
        EXPECT_EQ(Text(text), "启动PXE服务错误! Result(10048)!");
        EXPECT_TRUE(ShowsText(text, "启动PXE服务错误! Result(10048)!", GetSysColor(COLOR_WINDOWTEXT), Align::Left));
        Click(GetDlgItem(box, IDCANCEL));
    });
    EXPECT_EQ(MessageBoxA(nullptr, "启动PXE服务错误! Result(10048)!", nullptr, MB_OKCANCEL), IDCANCEL);
    During([] {
        HWND box = Box("Usage");
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(GetDlgItem(box, IDCANCEL), nullptr) << "an OK box has no Cancel";
        Click(GetDlgItem(box, IDOK));
    });
    EXPECT_EQ(MessageBoxA(nullptr, "nesto -R <file>", "Usage", MB_OK), IDOK);
    // No During is armed here: the call must return 0 without entering a modal loop, as nothing
    // would press a button.
    EXPECT_EQ(MessageBoxA(nullptr, "x", "x", 4 /* MB_YESNO */), 0) << "only OK and OK-Cancel boxes exist";
}

TEST_F(BoxesTest, AWindowsBoxWithoutCaptionCarriesTheProgramName) {
    CDialog owner(600);
    ASSERT_TRUE(owner.Create(600));
    owner.ShowWindow(SW_SHOW);
    Pump(100);
    std::string name = AfxGetAppName();
    EXPECT_EQ(name, "windows_BoxesTest");
    During([&] {
        HWND box = Box(name.c_str());
        ASSERT_NE(box, nullptr);
        // The box belongs to its owner: it is the owner's last active pop-up.
        EXPECT_EQ(GetParent(box), owner.m_hWnd);
        // Esc ends an OK box with OK, as Windows does.
        Key("Escape", box);
    });
    EXPECT_EQ(owner.MessageBox("启动成功!"), IDOK);
    owner.DestroyWindow();
}

TEST_F(BoxesTest, TheFolderBrowserAndTheOpenDialogAnswerTheChosenPath) {
    TempDir dir;
    std::string folder = dir / "images";
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    std::string file = folder + "/pxelinux.0";
    ASSERT_TRUE(WriteWholeFile(file, "boot"));
    During([&] {
        HWND browser = Box("Browse For Folder");
        ASSERT_NE(browser, nullptr);
        EXPECT_EQ(Text(GetDlgItem(browser, 102)), "选择镜像文件所在的目录");
        SetWindowTextA(GetDlgItem(browser, 100), folder.c_str());
        Click(GetDlgItem(browser, IDOK));
    });
    BROWSEINFOA info{};
    info.lpszTitle = "选择镜像文件所在的目录";
    LPITEMIDLIST chosen = SHBrowseForFolderA(&info);
    ASSERT_NE(chosen, nullptr);
    char path[MAX_PATH];
    ASSERT_TRUE(SHGetPathFromIDListA(chosen, path));
    EXPECT_EQ(std::string(path), folder);
    CoTaskMemFree(chosen);

    During([&] {
        HWND open = Box("Open");
        ASSERT_NE(open, nullptr);
        SetWindowTextA(GetDlgItem(open, 100), folder.c_str());
        Click(GetDlgItem(open, IDOK));  // a folder: the dialog opens it
        // Lets the dialog handle the click and refill its list before the list is searched.
        Pump(50);
        EXPECT_EQ(SendDlgItemMessageA(open, 101, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                      reinterpret_cast<LPARAM>("pxelinux.0")),
                  1);  // after ".."
        SetWindowTextA(GetDlgItem(open, 100), file.c_str());
        Click(GetDlgItem(open, IDOK));
    });
    CFileDialog dialog(TRUE, nullptr, nullptr, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, nullptr);
    char buffer[1024] = "";
    // The dialog writes its answer into this buffer, so it is set before DoModal and has to stay
    // alive while the path is read back.
    dialog.m_ofn.lpstrFile = buffer;
    dialog.m_ofn.nMaxFile = sizeof buffer;
    ASSERT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(std::string(dialog.GetPathName()), file);
    EXPECT_EQ(std::string(dialog.GetFileName()), "pxelinux.0");

    During([] {
        HWND open = Box("Open");
        ASSERT_NE(open, nullptr);
        Click(GetDlgItem(open, IDCANCEL));
    });
    CFileDialog cancelled(TRUE);
    EXPECT_EQ(cancelled.DoModal(), IDCANCEL);
}

TEST_F(BoxesTest, TheTraceNamesWindowsShownAndTextsSet) {
    TempDir dir;
    std::string trace = dir / "ui.trace";
    setenv("DEPLOY_UI_TRACE", trace.c_str(), 1);
    During([] {
        HWND box = Box("Usage");
        ASSERT_NE(box, nullptr);
        Click(GetDlgItem(box, IDOK));
    });
    MessageBoxA(nullptr, "nesto -R\tfile", "Usage", MB_OK);
    std::string all = ReadWholeFile(trace);
    std::string pid = std::to_string(getpid());
    // A trace line is pid, window caption, control id and text, parted by tabs; id 0 stands for
    // the window itself. A tab inside a text is written as a backslash and a t, so "-R", tab,
    // "file" still fills one field, as the next check shows.
    EXPECT_NE(all.find(pid + "\tUsage\t0\tUsage\n"), std::string::npos) << all;
    EXPECT_NE(all.find(pid + "\tUsage\t65535\tnesto -R\\tfile\n"), std::string::npos) << all;
    unsetenv("DEPLOY_UI_TRACE");
}

}  // namespace
}  // namespace platform::testing
