// The find and progress windows with the test playing the client manager: reports from
// threads of its own, jobs set up by SetUpJob from the image tool's images of the shared
// fixture disks onto disks and letters of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client/ClientStatus.h"
#include "client/LocalHost.h"
#include "clientui/ClientResources.h"
#include "clientui/ClientUiTestSupport.h"
#include "clientui/ClientWindowCommon.h"
#include "clientui/MainDlg.h"
#include "clientui/NestoDlg.h"

namespace clientuitest {
namespace {

using Clock = std::chrono::steady_clock;
using platform::testing::Hex;
using platform::testing::ScreenShot;

// Whole milliseconds since t, fractions dropped. The steady clock never goes back, so the waits
// measured with it don't shift when the system time is set.
long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class WindowsTest : public UiTest {
protected:
    // The base fixture comes up first, then the client's resources are registered, before a test
    // body opens a window.
    void SetUp() override {
        UiTest::SetUp();
        RegisterClientResources();
    }
    // Reports from a thread of the test's own, as the manager's thread makes them; for the
    // progress window, whose reports are posted.
    static void FromThread(const std::function<void()>& fn) {
        // The join makes the call complete: when it returns, the report has been made. It also
        // blocks the test's thread, which is the window's thread, so a sent report to a live
        // window would never be answered here. Tests of the find window therefore start a thread
        // of their own and keep pumping.
        std::thread t(fn);
        t.join();
    }
    // Compares the window text first and the pixels second, so a failure tells a wrong text apart
    // from a right text drawn in the wrong colour or place. The tolerance is handed on to
    // ShowsText as it is.
    static ::testing::AssertionResult LineShows(CStaticSpe& line, const std::string& text, COLORREF colour,
                                                int tolerance = -1) {
        if (Text(line.m_hWnd) != text)
            return ::testing::AssertionFailure() << "the line reads \"" << Text(line.m_hWnd) << "\", not \"" << text << "\"";
        return ShowsText(line.m_hWnd, text, colour, Align::Centre, line.GetFontHandle(), tolerance);
    }
    // The big bold lines' glyphs keep more of their advance as bearing than the 2 pixels
    // the harness allows: their ink spans the text's extent within 4 pixels, centred.
    static ::testing::AssertionResult BigLineShows(CStaticSpe& line, const std::string& text, COLORREF colour) {
        // As in LineShows, a wrong text ends the check before any pixel is looked at.
        if (Text(line.m_hWnd) != text)
            return ::testing::AssertionFailure() << "the line reads \"" << Text(line.m_hWnd) << "\", not \"" << text << "\"";
        // Screen coordinates, because the ink is searched for in a shot of the screen.
        RECT r = platform::testing::ScreenClientRect(line.m_hWnd);
        ScreenShot shot = Shot("line");
        CDC* dc = line.GetDC();
        // The extent depends on the font selected in the DC, so the line's own font goes in before
        // the text is measured; with another font the 4-pixel comparison below would mean nothing.
        dc->SelectObject(CFont::FromHandle(line.GetFontHandle()));
        CSize extent = dc->GetTextExtent(text.c_str(), static_cast<int>(text.size()));
        line.ReleaseDC(dc);
        Ink ink = InkIn(shot, r, colour, 150);
        if (!ink.found()) return ::testing::AssertionFailure() << "no ink of " << Hex(colour);
        if (std::abs(ink.width() - extent.cx) > 4)
            return ::testing::AssertionFailure() << "ink " << ink.width() << " px wide, text extent " << extent.cx;
        // ink.right is the last inked column, hence the + 1. Ink in columns 10 to 19 of a line
        // spanning 0 to 30 gives (10 + 19 + 1) / 2 - 15 = 0, exactly centred; negative values lie
        // to the left. Both halves are integer divisions, which the 2 pixels allowed below leave
        // room for.
        int middle = (ink.left + ink.right + 1) / 2 - (r.left + r.right) / 2;
        if (std::abs(middle) > 2) return ::testing::AssertionFailure() << "ink off the middle by " << middle;
        return ::testing::AssertionSuccess();
    }
    // An EXPECT records the failure but does not stop the caller, so the tests that go on to use
    // the images' bytes assert on the error once more.
    static const clienttest::GrelmImages& Grelm() {
        const clienttest::GrelmImages& images = clienttest::Images();
        EXPECT_TRUE(images.error.empty()) << images.error;
        return images;
    }
};

// ---- statuses ----

TEST_F(WindowsTest, EveryStatusShowsItsTextInItsColourAndOthersChangeNothing) {
    ClientConfig config;
    int exitCode = 0;
    CNestoDlg dialog(config, &exitCode);
    RunModal(dialog, [&] {
        Pump(100);
        // The table is the source of the expected texts and colours, and the loop ends on its last
        // entry, status 17, whose text the checks after the loop rely on.
        for (int status = 0; status < CLIENT_STATUS_COUNT; ++status) {
            const ClientStatusEntry& entry = CLIENT_STATUS_TABLE[status];
            std::string text = entry.text;
            // The one status that shows its value: sent with 2, its text is expected to end in
            // "(2)". The others are reported without a value.
            if (status == CLIENT_STATUS_WAIT_DATA) {
                FromThread([&] { dialog.Status(status, 2); });
                text += "(2)";
            } else {
                FromThread([&] { dialog.Status(status); });
            }
            // Reports are posted, so the text changes only once the pump has delivered the
            // message, some time after FromThread has returned.
            ASSERT_TRUE(PumpUntil([&] { return Text(dialog.m_status.m_hWnd) == text; })) << status;
            // The window text can be right before the line has been painted, so the paint gets a
            // moment before its pixels are read.
            Pump(30);
            EXPECT_TRUE(LineShows(dialog.m_status, text, entry.colour)) << "status " << status;
        }
        EXPECT_EQ(Hex(CLIENT_STATUS_TABLE[CLIENT_STATUS_WAIT_DATA].colour), Hex(RGB(255, 0, 0)));
        // The table's indexes run from 0 to 17: 18 is the first one past it and -1 the last one
        // before it. Each is tried with and without a value, since a value takes part in building
        // the text.
        for (int status : {18, 19, -1, 1000}) {
            FromThread([&] { dialog.Status(status, 5); });
            FromThread([&] { dialog.Status(status); });
        }
        // Nothing is expected to happen, so there is no condition to wait for; a fixed time lets
        // the posted reports arrive before the text is compared with that of status 17.
        Pump(100);
        EXPECT_EQ(Text(dialog.m_status.m_hWnd), "drop data packet...") << "a status outside the table changed the line";
        // A task that ends with an error shows status 13; one that ends well shows nothing.
        CTask* task = reinterpret_cast<CTask*>(&dialog);
        // The dialog's address only serves as a task pointer that is not null. With a null task
        // the same call would report the end of the run and close the window.
        FromThread([&] { dialog.Finished(task, 0); });
        Pump(100);
        EXPECT_EQ(Text(dialog.m_status.m_hWnd), "drop data packet...");
        // A result other than 0 counts as a failure; 87 is just one such value.
        FromThread([&] { dialog.Finished(task, 87); });
        ASSERT_TRUE(PumpUntil([&] { return Text(dialog.m_status.m_hWnd) == "task failed!"; }));
        EXPECT_TRUE(LineShows(dialog.m_status, "task failed!", RGB(255, 0, 0)));
        Shot("statuses");
        dialog.EndDialog(IDOK);
    });
}

// ---- the find window ----

TEST_F(WindowsTest, TheFindWindowEndsWithOkOnStatus2) {
    CMainDlg find;
    std::atomic<bool> started{false};
    find.m_onStarted = [&] { started = true; };
    std::thread manager;
    INT_PTR result = RunModal(find, [&] {
        // The callback must have run by the time the script begins; the flag is atomic because it
        // belongs to the set-up a manager's thread would wait on.
        ASSERT_TRUE(started) << "the window took reports before it ran";
        EXPECT_TRUE(LineShows(find.m_status, "SV KESP CLIENT", RGB(0, 0, 255)));
        Shot("title");
        // The thread is started but not joined inside the script. Reports to this window are sent,
        // so each call returns only after the window's thread has handled it, and a join here
        // would leave both threads waiting for each other.
        manager = std::thread([&] {
            find.Status(CLIENT_STATUS_FIND_REGISTRY);
            find.Status(CLIENT_STATUS_REGISTRY_OK);
        });
        // The window's run takes the reports once the script is done.
    });
    // By now the window's run has answered or dropped both reports, so the thread can finish.
    manager.join();
    EXPECT_EQ(result, IDOK);
    EXPECT_FALSE(find.EndedByUser());
    // A report to a window that has ended is dropped, at once.
    Clock::time_point t = Clock::now();
    // FromThread is allowed for this window only because it has ended: the report has no window to
    // wait for. The 500 ms limit catches a sender that waits all the same.
    FromThread([&] { find.Status(CLIENT_STATUS_REGISTRY_FAILED); });
    EXPECT_LT(MsSince(t), 500);
}

TEST_F(WindowsTest, Status1HoldsTheSenderAndEndsTheFindWindowTenSecondsLater) {
    CMainDlg find;
    // Stays -1 until the failed report has returned, so a sender that never got that far fails the
    // check for 9000 as well.
    std::atomic<long long> held{-1};
    Clock::time_point sent;
    std::thread manager;
    INT_PTR result = RunModal(find, [&] {
        // A sent report: the sender waits while the window's thread pumps.
        std::thread first([&] { find.Status(CLIENT_STATUS_FIND_REGISTRY); });
        // Pumping is what lets the sent report through. Once the text has changed, the first
        // sender can be joined without a deadlock.
        EXPECT_TRUE(PumpUntil([&] { return Text(find.m_status.m_hWnd) == "get registry server address..."; }));
        first.join();
        EXPECT_TRUE(LineShows(find.m_status, "get registry server address...", RGB(0, 0, 255)));
        // Taken before the thread is created, so the thread can read it without a lock and both
        // durations count from the same moment.
        sent = Clock::now();
        manager = std::thread([&] {
            find.Status(CLIENT_STATUS_REGISTRY_FAILED);
            held = MsSince(sent);
        });
    });
    // Read before the join, so the time is that of the window's end and not of the sender's
    // return.
    long long ended = MsSince(sent);
    manager.join();
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_FALSE(find.EndedByUser());
    EXPECT_NEAR(ended, 10000, 1000);
    // The sender's call comes back only when the window's ten seconds are over; the second of
    // slack matches the one allowed for the window itself.
    EXPECT_GE(held.load(), 9000) << "the sender was let go before the wait";
}

TEST_F(WindowsTest, EnterAndEscNeverEndTheFindWindowCtrlCDoes) {
    CMainDlg find;
    INT_PTR result = RunModal(find, [&] {
        Pump(200);
        Key("Return", find.m_hWnd);
        Key("Escape");
        Pump(100);
        // A window ended by one of the two keys would have lost its handle during the pump.
        EXPECT_TRUE(find.GetSafeHwnd()) << "Enter or Esc ended the window";
        EXPECT_FALSE(find.EndedByUser());
        // Again while the key is not taken (one typed before the window had the pointer).
        for (int i = 0; i < 5 && !find.EndedByUser(); ++i) {
            // At most five presses, each given a second to take effect. The loop stops at the
            // first that works, so no key is typed after the window has gone.
            Key("ctrl+c");
            PumpUntil([&] { return find.EndedByUser(); }, 1000);
        }
    });
    // A failed registry search gives IDCANCEL too; only EndedByUser tells the two ends apart,
    // which is why both are checked.
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(find.EndedByUser());
}

// ---- the progress window ----

TEST_F(WindowsTest, TheProgressWindowStartsWithItsFirstTextsAndLooks) {
    // No job is set up, so the lines show their starting texts. The image type changes just one of
    // them: the target reads as disk 0 for a disk image and as "..." for a folder image.
    for (uint32_t type : {IMAGE_TYPE_DISK, IMAGE_TYPE_FOLDER}) {
        ClientConfig config;
        config.imageType = type;
        int exitCode = 0;
        CNestoDlg dialog(config, &exitCode);
        RunModal(dialog, [&] {
            Pump(200);
            CRect client;
            dialog.GetClientRect(&client);
            EXPECT_EQ(client.Width(), 800);
            EXPECT_EQ(client.Height(), 600);
            // Asked from the function itself instead of written down, so the test holds on a
            // machine with any address.
            const std::string ip = "IP: " + GetLocalIpText();
            // One row per text line of the window. An opaque line fills its own ground with the
            // light green; the others are transparent and let the bitmap show through.
            const struct {
                CStaticSpe& line;
                std::string text;
                COLORREF colour;
                bool opaque;
            } lines[] = {
                {dialog.m_title, "SV KESP CLIENT", RGB(0, 0, 255), false},
                {dialog.m_file, "-------  0.00 GB", RGB(255, 0, 0), false},
                {dialog.m_target, type == IMAGE_TYPE_DISK ? "To: Disk 0 0.00 GB" : "To: ...", RGB(0, 0, 255), false},
                {dialog.m_ip, ip, RGB(0, 0, 255), false},
                {dialog.m_progressText, "progress 0% speed 0.0 MB/S leave time 0 s", RGB(0, 0, 255), true},
                {dialog.m_blocks, "Recv/Total Blocks..: 0 / 0", GetSysColor(COLOR_WINDOWTEXT), true},
                {dialog.m_time, "Running/Total Time.: 0 / 0 (S)", GetSysColor(COLOR_WINDOWTEXT), true},
                {dialog.m_checksum, "Recv/Total CheckSum: 00000000 / 00000000", GetSysColor(COLOR_WINDOWTEXT), true},
                {dialog.m_registry, "Registry Server:  0.0.0.0:0", GetSysColor(COLOR_WINDOWTEXT), true},
                {dialog.m_download, "Download Server:  0.0.0.0:0", GetSysColor(COLOR_WINDOWTEXT), true},
                {dialog.m_recover, "Recover Server.:  0.0.0.0:0", GetSysColor(COLOR_WINDOWTEXT), true},
                {dialog.m_status, "......", RGB(0, 0, 255), true},
            };
            ScreenShot shot = Shot(type == IMAGE_TYPE_DISK ? "disk" : "folder");
            for (const auto& l : lines) {
                EXPECT_EQ(Text(l.line.m_hWnd), l.text);
                EXPECT_EQ(l.line.IsTransparent(), !l.opaque) << l.text;
                if (l.opaque) {
                    // The right end: ground, no text.
                    RECT r = platform::testing::ScreenClientRect(l.line.m_hWnd);
                    // right and bottom lie just outside the rectangle, so this point is one pixel
                    // in from the last row and column, clear of the text.
                    EXPECT_EQ(Hex(shot.At(r.right - 2, r.bottom - 2)), Hex(kClientLightGreen)) << l.text;
                }
            }
            // The centred lines: the text where it stands, over its own ground or the bitmap.
            EXPECT_TRUE(BigLineShows(dialog.m_title, "SV KESP CLIENT", RGB(0, 0, 255)));
            EXPECT_TRUE(BigLineShows(dialog.m_file, "-------  0.00 GB", RGB(255, 0, 0)));
            EXPECT_TRUE(LineShows(dialog.m_progressText, "progress 0% speed 0.0 MB/S leave time 0 s", RGB(0, 0, 255)));
            EXPECT_TRUE(LineShows(dialog.m_status, "......", RGB(0, 0, 255)));
            LOGFONT title{};
            GetObjectA(dialog.m_title.GetFontHandle(), sizeof title, &title);
            EXPECT_EQ(title.lfHeight, 26);
            EXPECT_EQ(title.lfWidth, 14);
            EXPECT_EQ(title.lfWeight, FW_BOLD);
            // The system menu holds the About entry.
            CMenu* menu = dialog.GetSystemMenu(FALSE);
            ASSERT_NE(menu, nullptr);
            EXPECT_GE(menu->GetMenuItemCount(), 2u);
            dialog.EndDialog(IDOK);
        });
        // The script closed the window itself with IDOK, which is not an end by the user and
        // leaves the exit code alone.
        EXPECT_EQ(exitCode, 0);
    }
}

// A job to set up and the two lines it must produce. The name and imageSize are given to the job
// in place of the fixture image's own, so lengths and sizes can sit right at the limits of the
// formatting.
struct LayoutCase {
    const char* what;
    const char* name;
    uint64_t imageSize;
    bool disk;
    uint64_t diskBytes;  // disk jobs: the target disk
    const char* fileLine;
    const char* targetLine;
};

TEST_F(WindowsTest, TheFileTargetAndLayoutFollowTheJob) {
    const clienttest::GrelmImages& images = Grelm();
    ASSERT_TRUE(images.error.empty());
    // A name of 20 characters stays whole; one of 25 is cut to its first 17 plus three dots, 20
    // again. The Chinese name is cut after 17 characters as well, so characters are counted, not
    // bytes. Sizes change unit at 1 GiB: one byte less still reads 1024.00 MB. The large disk is
    // 2000000000000 / 2^30 = 1862.65 GB.
    const LayoutCase cases[] = {
        {"a name of 20 characters, 512 MiB", "abcdefghijklmnopqrst", 512ull << 20, true, 512ull << 20,
         "abcdefghijklmnopqrst  512.00 MB", "To: Disk 0 512 MB"},
        {"a Chinese name of 25 characters, 1 GiB", "部署镜像文件一二三四五六七八九十甲乙丙丁戊己庚辛壬", 1ull << 30, true,
         2000000000000ull, "部署镜像文件一二三四五六七八九十甲...  1.00 GB", "To: Disk 0 1862.65 GB"},
        {"a name of 25 characters, a disk of 1 GiB", "abcdefghijklmnopqrstuvwxy", (1ull << 30) - 1, true, 1ull << 30,
         "abcdefghijklmnopq...  1024.00 MB", "To: Disk 0 1.00 GB"},
        {"three folders on a letter", "folders.gim", 3ull << 30, false, 0, "folders.gim  3.00 GB",
         "To: Q:\\a,Q:\\b,Q:\\c"},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture's disks and letters outlive a loop pass, so each case starts by emptying
        // them; a disk left from the case before would otherwise take part in the next one.
        disks.clear();
        letters.clear();
        ClientConfig config;
        if (c.disk) {
            // The disk has to exist before the job is set up, since the job's target "0" names it.
            AddDisk(0, c.diskBytes);
            ASSERT_EQ(AddSetUpJob(config, c.name, "0", images.disk.bytes, c.imageSize), 0);
        } else {
            AddLetter('Q');
            // The target list separates its folders with slashes, while the window's line shows
            // them with commas.
            ASSERT_EQ(AddSetUpJob(config, c.name, "Q:\\a/Q:\\b/Q:\\c", images.folders.bytes, c.imageSize), 0);
        }
        int exitCode = 0;
        CNestoDlg dialog(config, &exitCode);
        RunModal(dialog, [&] {
            Pump(300);
            EXPECT_TRUE(BigLineShows(dialog.m_file, c.fileLine, RGB(255, 0, 0)));
            EXPECT_EQ(Text(dialog.m_target.m_hWnd), c.targetLine);
            ASSERT_NE(dialog.m_painter, nullptr);
            const DiskLayoutView& view = *dialog.m_painter;
            if (c.disk) {
                // The boxes of the header's table: partitions 1 to 4 and the logicals inside.
                CDiskDataFile header(static_cast<uint32_t>(images.disk.bytes.size()), images.disk.bytes.data());
                ASSERT_EQ(header.ParseHeader(), 0);
                // The drawing is scaled to the disk described in the image's header, not to the
                // target disk: the expected total is the same for the 512 MiB and the 2 TB target.
                EXPECT_EQ(view.TotalSectors(), SectorsOf(header.GetDiskSize()));
                ASSERT_NE(view.Extended(), nullptr) << "the fixture disk has logical partitions";
                // Numbers 1 to 4 are the slots of the primary table and 5 upwards the logical
                // partitions. Numbers without an entry are skipped.
                for (int number = 1; number <= 16; ++number) {
                    const PartitionTableSlot* slot = header.GetPartitionEntry(number);
                    if (!slot) continue;
                    const auto& row = number <= 4 ? view.Primary() : view.Logical();
                    // A logical box counts its start from the beginning of the extended partition,
                    // a primary one from the beginning of the disk. With an extended partition at
                    // sector 2048, a logical one at 4096 is expected at 2048.
                    uint32_t start = number <= 4 ? slot->firstSector : slot->firstSector - view.Extended()->start;
                    bool found = false;
                    // Start and length must match in the same box; its position in the row does
                    // not matter.
                    for (const LayoutBox& b : row) found |= b.start == start && b.length == slot->sectors;
                    EXPECT_TRUE(found) << "partition " << number;
                }
                // The drawing is on screen: the extended frame where the layout put it.
                ScreenShot shot = Shot("layout");
                RECT s = platform::testing::ScreenClientRect(dialog.m_layout.m_hWnd);
                const LayoutBox& ext = *view.Extended();
                // The frame lies just outside the box: one pixel left of it is cyan and three
                // pixels left is not, so the frame is at most two pixels thick there. Sampling at
                // half height keeps clear of the corners.
                EXPECT_EQ(Hex(shot.At(s.left + ext.left - 1, s.top + (ext.top + ext.bottom) / 2)), Hex(RGB(0, 255, 255)));
                EXPECT_EQ(Hex(shot.At(s.left + ext.left - 3, s.top + (ext.top + ext.bottom) / 2)) ==
                              Hex(RGB(0, 255, 255)),
                          false);
            } else {
                // The three folders share the letter Q, so a folder job draws one box for the
                // volume and not one for each folder.
                ASSERT_EQ(view.Primary().size(), 1u);
                EXPECT_EQ(view.Primary().front().letter, 'Q');
                EXPECT_STRNE(view.Primary().front().fileSystem, "");
                Shot("volume");
            }
            dialog.EndDialog(IDOK);
        });
    }
}

TEST_F(WindowsTest, RefreshShowsTheCurrentJobsFiguresAndItsReceiveMap) {
    const clienttest::GrelmImages& images = Grelm();
    ASSERT_TRUE(images.error.empty());
    AddDisk(0, 512ull << 20);
    ClientConfig config;
    ASSERT_EQ(AddSetUpJob(config, "disk.gim", "0", images.disk.bytes, images.disk.fileSize), 0);
    ClientState& state = *config.state;
    DownloadJob& job = *state.jobs[0];
    ReceiveStats& stats = *job.stats;
    // With more than three packets, 0, 2 and the last one are three different packets, so the
    // count of 3 expected below holds.
    ASSERT_GT(stats.total, 3u);
    // Three times 700,000 bytes make the 2,100,000 the speed is worked out from. The gap at packet
    // 1 keeps the received packets from being one unbroken run.
    for (uint32_t packet : {0u, 2u, stats.total - 1}) stats.AddPacket(700000, packet);
    stats.firstTick = 1000;
    stats.lastTick = 5000;  // 2,100,000 bytes in 4 s
    job.checksum = 0xDEADBEEF;
    // Address and port are kept in network byte order; 0x0A010203 is 10.1.2.3.
    state.registry = {htonl(0x0A010203), htons(32654)};
    state.multicast = {htonl(0xE00A0A0A), htons(32658)};
    state.recover = {htonl(0x0A010204), htons(32656)};
    CKESPDataFile header(job.headerLength, job.header.get());
    // Bytes per second from ticks in milliseconds: 2,100,000 * 1000 / 4000 = 525,000, shown as 0.5
    // MB/S.
    const double speed = 2100000.0 * 1000 / 4000;
    // The total time is the whole file at the present speed, cut to full seconds. The time left is
    // that total less the 4 seconds already run.
    const uint32_t estimate = static_cast<uint32_t>(static_cast<double>(header.GetHeaderFileSize()) / speed);
    CString progress, blocks, time, checksum;
    // Three packets times 100 over the total, in integer division: of 7 packets, for example, 3
    // would read 42%.
    progress.Format("progress %d%% speed %0.1f MB/S leave time %d s", static_cast<int>(300 / stats.total),
                    speed / 1024 / 1024, static_cast<int>(estimate - 4));
    blocks.Format("Recv/Total Blocks..: %u / %u", 3u, stats.total);
    time.Format("Running/Total Time.: %u / %u (S)", 4u, estimate);
    checksum.Format("Recv/Total CheckSum: %08X / %08X", 0xDEADBEEFu, header.GetHeaderField(HEADER_CHECK_SUM));

    int exitCode = 0;
    CNestoDlg dialog(config, &exitCode);
    RunModal(dialog, [&] {
        // The first tick refreshes.
        ASSERT_TRUE(PumpUntil([&] { return Text(dialog.m_blocks.m_hWnd) == blocks.str(); }, 3000));
        EXPECT_EQ(Text(dialog.m_progressText.m_hWnd), progress.str());
        EXPECT_EQ(Text(dialog.m_time.m_hWnd), time.str());
        EXPECT_EQ(Text(dialog.m_checksum.m_hWnd), checksum.str());
        EXPECT_EQ(Text(dialog.m_registry.m_hWnd), "Registry Server:  10.1.2.3:32654");
        EXPECT_EQ(Text(dialog.m_download.m_hWnd), "Download Server:  224.10.10.10:32658");
        EXPECT_EQ(Text(dialog.m_recover.m_hWnd), "Recover Server.:  10.1.2.4:32656");
        // The map: every column of the middle row as its cell says.
        Pump(50);
        ScreenShot shot = Shot("map");
        RECT s = platform::testing::ScreenClientRect(dialog.m_progress.m_hWnd);
        const int width = s.right - s.left;
        const COLORREF bar = dialog.m_progress.GetBarColor(), back = dialog.m_progress.GetBkColor();
        // With equal colours every column would match and the comparison below would prove
        // nothing.
        ASSERT_NE(bar, back);
        int wrong = 0, set = 0;
        for (int x = 0; x < width; ++x) {
            // A first guess, corrected by the two loops below. The control cuts its cell edges to
            // whole pixels, so the division can miss by one: at a width of 362, column 3 gives 3 *
            // 100 / 362 = 0, yet cell 1 already begins at int(3.62) = 3.
            int cell = static_cast<int>(x * 100.0 / width);
            while (cell > 0 && static_cast<int>(width / 100.0 * cell) > x) --cell;
            while (cell < 99 && static_cast<int>(width / 100.0 * (cell + 1)) <= x) ++cell;
            COLORREF expected = stats.map[cell] ? bar : back;
            set += stats.map[cell];
            if (shot.At(s.left + x, (s.top + s.bottom) / 2) != expected) ++wrong;
        }
        // At least one column must be expected in the bar colour, or an empty map would pass as
        // well.
        EXPECT_GT(set, 0);
        EXPECT_EQ(wrong, 0) << "columns not as their cells say";
        // An index from the network past the jobs reads no job: every figure 0.
        state.currentFileIndex = 7;
        // Called directly, so the figures are there at once without waiting for a tick. The state
        // holds a single job, which puts index 7 past the end.
        dialog.RefreshProgress();
        EXPECT_EQ(Text(dialog.m_blocks.m_hWnd), "Recv/Total Blocks..: 0 / 0");
        EXPECT_EQ(Text(dialog.m_progressText.m_hWnd), "progress 0% speed 0.0 MB/S leave time 0 s");
        EXPECT_EQ(Text(dialog.m_checksum.m_hWnd), "Recv/Total CheckSum: 00000000 / 00000000");
        dialog.EndDialog(IDOK);
    });
}

TEST_F(WindowsTest, TheFinalReportEndsTheWindowAtOnceAfterSuccessLaterAfterAFailure) {
    struct Case {
        const char* what;
        int result;
        bool before;      // the report comes before the window exists
        bool viaManager;  // it went elsewhere; the manager's thread has ended
        long long atLeast, atMost;
    };
    // Stands in for the real wait so that the failure cases stay short. Their lower bound of 1400
    // ms shows that the window waited, and their upper bounds that it did not hang.
    const DWORD wait = 1500;
    const Case cases[] = {
        // "At once" has room for a loaded machine, still well below the failure's wait.
        {"0 while it runs", 0, false, false, 0, 1000},
        {"-1 while it runs", -1, false, false, wait - 100, wait + 900},
        {"0 before it exists", 0, true, false, 0, 1000},
        {"-1 before it exists", -1, true, false, wait - 100, wait + 1500},
        {"0 to the find window", 0, false, true, 0, 2500},  // at a refresh tick
        {"-1 to the find window", -1, false, true, wait - 100, wait + 2500},
    };
    for (const Case& c : cases) {
        ClientConfig config;
        int exitCode = 0;
        CNestoDlg dialog(config, &exitCode);
        dialog.m_failWaitMs = wait;
        std::atomic<bool> managerEnded{false};
        // The window's question whether the manager's thread is over. It answers false until the
        // flag is set, then hands out the case's result, which is the only way the last two cases
        // learn how the run ended.
        dialog.m_managerEnded = [&](int* result) {
            if (!managerEnded) return false;
            *result = c.result;
            return true;
        };
        // The reporter is joined before the window is made, so even a failure's report must return
        // without a window and be kept for it.
        if (c.before) FromThread([&] { dialog.Finished(nullptr, c.result); });
        std::thread manager;
        Clock::time_point start = Clock::now();
        INT_PTR result = RunModal(dialog, [&] {
            // Set again as the script begins, so that opening the window does not count towards
            // the time.
            start = Clock::now();
            if (c.viaManager) managerEnded = true;
            else if (!c.before) manager = std::thread([&] { dialog.Finished(nullptr, c.result); });
        });
        // Taken before the join, so only the window's own end is timed.
        long long took = MsSince(start);
        if (manager.joinable()) manager.join();
        // Success and failure both close the window with IDCANCEL, so the difference between the
        // cases lies in the time alone.
        EXPECT_EQ(result, IDCANCEL) << c.what;
        EXPECT_GE(took, c.atLeast) << c.what;
        EXPECT_LE(took, c.atMost) << c.what;
        EXPECT_EQ(exitCode, 0) << c.what << ": not an end by the user";
    }
}

// The progress window with what its status line reads as the window goes.
class LastTextDlg : public CNestoDlg {
public:
    using CNestoDlg::CNestoDlg;
    // Outlives the window, whose controls can no longer be asked once RunModal has returned.
    std::string lastStatus;

protected:
    // The base handler goes first, so a text it still puts on the line is in what is read. Windows
    // sends WM_DESTROY to a parent before its children are destroyed, so the status line still has
    // its text here.
    afx_msg void OnDestroy() {
        CNestoDlg::OnDestroy();
        char text[256] = {};
        m_status.GetWindowText(text, sizeof text);
        lastStatus = text;
    }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(LastTextDlg, CNestoDlg)
    ON_WM_DESTROY()
END_MESSAGE_MAP()

TEST_F(WindowsTest, StatusesJustBeforeTheRunsEndStillReachTheLine) {
    ClientConfig config;
    int exitCode = 0;
    LastTextDlg dialog(config, &exitCode);
    std::thread manager;
    INT_PTR result = RunModal(dialog, [&] {
        // The first status is waited for, so the line has just been written to when the quick ones
        // follow.
        FromThread([&] { dialog.Status(CLIENT_STATUS_RECEIVING); });
        ASSERT_TRUE(PumpUntil([&] { return Text(dialog.m_status.m_hWnd) == "receive data..."; }));
        // Faster than the line repaints: the last two are held back, then the window ends.
        manager = std::thread([&] {
            dialog.Status(CLIENT_STATUS_WAIT_WRITE);
            dialog.Status(CLIENT_STATUS_SUCCESS);
            dialog.Finished(nullptr, 0);
        });
    });
    manager.join();
    EXPECT_EQ(result, IDCANCEL);
    // The last of the two statuses must win, although the end of the run was reported right behind
    // it.
    EXPECT_EQ(dialog.lastStatus, "finished successfully!");
}

TEST_F(WindowsTest, CtrlCEndsTheProgressWindowWith400020EnterAndEscDoNot) {
    ClientConfig config;
    int exitCode = 0;
    CNestoDlg dialog(config, &exitCode);
    INT_PTR result = RunModal(dialog, [&] {
        Pump(200);
        Key("Return", dialog.m_hWnd);
        Key("Escape");
        Pump(100);
        EXPECT_TRUE(dialog.GetSafeHwnd()) << "Enter or Esc ended the window";
        EXPECT_EQ(exitCode, 0);
        // The exit code doubles as the sign that the key was taken; it must turn from 0 to the
        // user's code.
        for (int i = 0; i < 5 && exitCode == 0; ++i) {
            Key("ctrl+c");
            PumpUntil([&] { return exitCode != 0; }, 1000);
        }
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(exitCode, kUserEndedExitCode);
}

TEST_F(WindowsTest, CtrlCAfterAFailedRunsEndKeepsItsResultAndLetsTheReporterGo) {
    ClientConfig config;
    int exitCode = 0;
    CNestoDlg dialog(config, &exitCode);
    dialog.m_failWaitMs = 60000;  // far longer than the test: only the key ends the wait
    std::thread manager;
    std::atomic<bool> reported{false};
    Clock::time_point typed;
    INT_PTR result = RunModal(dialog, [&] {
        manager = std::thread([&] {
            // A failure's report holds its caller until the window ends, so the flag behind it
            // shows whether the reporter has been let go.
            dialog.Finished(nullptr, -1);
            reported = true;
        });
        ASSERT_TRUE(PumpUntil([&] { return dialog.GetSafeHwnd() != nullptr; }));
        Pump(200);
        EXPECT_FALSE(reported) << "the failure's reporter went before the window's end";
        typed = Clock::now();
        Key("ctrl+c");
    });
    manager.join();
    EXPECT_EQ(result, IDCANCEL);
    // The 10 seconds are far below the 60 of the failure's wait, so passing means the key released
    // the reporter and not the timeout.
    EXPECT_LT(MsSince(typed), 10000) << "the reporter waited out the failure's time";
    // The same key during a run sets 400020. Here the run's result had already come in, and the
    // key merely cuts the wait short.
    EXPECT_EQ(exitCode, 0) << "an end after the run's final report is not the user's";
}

}  // namespace
}  // namespace clientuitest
