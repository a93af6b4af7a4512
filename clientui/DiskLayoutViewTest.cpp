// The disk layout painter: boxes in proportion with a tenth of the row at least, blank
// width for free stretches of 65,536 sectors or more and for partitions without used
// sectors, red bars of the used share, the extended frame around its logical boxes, the
// volume box of a folder image; the expected boxes are worked out here from the area's
// client rectangle and probed on screen at their edges. Hostile headers leave a view that
// draws inside its area or an empty one.
#include <gtest/gtest.h>

#include "clientui/ClientUiTestSupport.h"
#include "clientui/DiskLayoutView.h"

namespace clientuitest {
namespace {

using platform::testing::Hex;
using platform::testing::ScreenShot;

constexpr COLORREF kWhite = RGB(255, 255, 255), kBlue = RGB(0, 0, 255), kCyan = RGB(0, 255, 255),
                   kRed = RGB(255, 0, 0);

// The static edge takes part of the control's size, so the tests measure the client rectangle
// instead of relying on these figures.
const platform::DialogControl kAreaControls[] = {
    {"Static", "", 1000, SS_LEFT | WS_VISIBLE, WS_EX_STATICEDGE, 10, 10, 373, 40},
};
const platform::DialogTemplate kDialogs[] = {
    {910, WS_POPUP | DS_SETFONT, 0, 0, 0, 393, 60, "Layout", "MS Shell Dlg", 8, kAreaControls},
};
const platform::ResourceTable kTable{kDialogs, {}, nullptr};
// Set up at namespace scope, so the table is registered before a fixture asks for dialog 910.
platform::ResourceRegistration registration(&kTable);

// One box as the test expects it: its columns, what fills it, its frame colour.
struct Expected {
    // Columns of the LayoutBox itself, relative to the area's client rectangle; the frame reaches
    // 2 pixels further to the left.
    int left, right;
    int fill;  // red columns from left + 2 up to left + fill - 2; 0: no bar
    COLORREF frame;  // kWhite: not drawn at all
    // White for a box beside a gap; cyan for the first logical box, where left - 3 is the
    // innermost column of the extended frame.
    COLORREF before = RGB(255, 255, 255);  // at left - 3, next to the frame
};

// Shows a real dialog with the area control and compares screen pixels with columns the tests
// compute themselves, so an error in sharing or in painting shows up alike.
class PainterTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        ASSERT_TRUE(dialog.Create(910));
        dialog.ShowWindow(SW_SHOW);
        Pump(150);
        // Taken after the dialog is shown, because the probes read the screen and need the client
        // rectangle as it stands there.
        area = dialog.GetDlgItem(1000);
        ASSERT_NE(area, nullptr);
        area->GetClientRect(&client);
    }
    void TearDown() override {
        dialog.DestroyWindow();
        UiTest::TearDown();
    }

    // The same width Layout hands to the sharing of the primary row: one gap kept free at each
    // end.
    int Available() const { return client.Width() - 2 * DiskLayoutView::kGap; }
    int Top() const { return client.top + DiskLayoutView::kVerticalMargin; }
    int Bottom() const { return client.bottom - DiskLayoutView::kVerticalMargin; }

    // A job holding the header, as the progress window hands it to the painter.
    static DownloadJob JobOf(const std::vector<uint8_t>& header) {
        DownloadJob job;
        // Allocates at least one byte, so an empty header reaches the painter as a non-null
        // pointer with length 0 and tests the length check.
        job.header.reset(new uint8_t[header.size() ? header.size() : 1]);
        std::copy(header.begin(), header.end(), job.header.get());
        job.headerLength = static_cast<uint32_t>(header.size());
        return job;
    }

    // Probes each box at its edges on a row below the labels.
    void ExpectBoxes(const std::string& what, const std::vector<Expected>& boxes, int y) {
        ScreenShot shot = Shot(what);
        RECT s = platform::testing::ScreenClientRect(area->m_hWnd);
        // Boxes are in client coordinates and the shot in screen coordinates, hence the offset on
        // both axes.
        auto at = [&](int x) { return shot.At(s.left + x, s.top + y); };
        for (size_t i = 0; i < boxes.size(); ++i) {
            const Expected& b = boxes[i];
            std::string where = what + ", box " + std::to_string(i);
            if (b.frame == kWhite) {
                // One column beyond each side is still blank: the box before ends at left - 4, and
                // the frame of the one after starts at right + 2.
                for (int x = b.left - 1; x <= b.right + 1; ++x)
                    EXPECT_EQ(Hex(at(x)), Hex(kWhite)) << where << " blank at " << x;
                continue;
            }
            // A 4-pixel pen covers left - 2 to left + 1 and right - 3 to right.
            EXPECT_EQ(Hex(at(b.left - 3)), Hex(b.before)) << where << " before the frame";
            EXPECT_EQ(Hex(at(b.left - 2)), Hex(b.frame)) << where << " frame's left";
            EXPECT_EQ(Hex(at(b.right)), Hex(b.frame)) << where << " frame's right";
            // Adjoining frames leave exactly one white column between them: this frame ends at
            // right, the next starts at right + 4 - 2.
            EXPECT_EQ(Hex(at(b.right + 1)), Hex(kWhite)) << where << " after the frame";
            if (b.fill > 0) {
                EXPECT_EQ(Hex(at(b.left + 2)), Hex(kRed)) << where << " bar's start";
                EXPECT_EQ(Hex(at(b.left + b.fill - 2)), Hex(kRed)) << where << " bar's end";
                // A bar that fills the box runs into the frame, which starts at right - 3, so
                // there is no white column to check.
                if (b.left + b.fill - 1 < b.right - 3) {
                    EXPECT_EQ(Hex(at(b.left + b.fill - 1)), Hex(kWhite)) << where << " after the bar";
                }
            } else if (b.frame != kCyan) {
                // Left out for the extended box, since its column left + 2 already belongs to the
                // frame of the first logical box.
                EXPECT_EQ(Hex(at(b.left + 2)), Hex(kWhite)) << where << " inside";
            }
        }
    }

    CDialog dialog;
    CWnd* area = nullptr;
    CRect client;
};

constexpr uint32_t kDisk = 20000000;  // sectors

// The used bar of a box of width w: w x used / length, a tenth of the box at least.
int Fill(int w, uint64_t used, uint64_t length) {
    // Multiplies before dividing and truncates, as the painter does; 10 used of 20,000,000 give 0
    // and are raised to a tenth of the width.
    int fill = static_cast<int>(w * used / length);
    return fill < w / 10 ? w / 10 : fill;
}

// Each case builds a disk header, lets the view parse it and probes the resulting row. The
// expected widths repeat the sharing by hand: smallest box first, each taking its part of the
// pixels and sectors still left.
TEST_F(PainterTest, PrimaryRowsFollowTheSharingRules) {
    // With at most three boxes in a row the plain tenth applies; the smaller minimum for crowded
    // rows is left to the last of the hostile headers.
    const int A = Available(), min = A / 10, g = DiskLayoutView::kGap;
    struct Case {
        const char* what;
        std::vector<Entry> mbr;
        std::vector<PartitionRecord> records;
        std::function<std::vector<Expected>()> expected;
    };
    // 200,000 and 19,800,000 sectors: the small box's 1 % lies far below the tenth, so the minimum
    // decides its width.
    const uint32_t small = kDisk / 100, large = kDisk - small;
    const uint32_t part = 4000000;
    const Case cases[] = {
        {"one partition over the whole disk",
         {{0x07, 0, kDisk}},
         {Record(1, kDisk / 4)},
         [&] { return std::vector<Expected>{{g, g + A, Fill(A, kDisk / 4, kDisk), kBlue}}; }},
        {"1 % beside 99 %",
         {{0x0C, 0, small}, {0x07, small, large}},
         {Record(1, small / 2), Record(2, large / 2)},
         [&] {
             // After the small box the sectors left equal `large`, so the second box takes all the
             // remaining pixels.
             int rest = A - min - g;
             int w2 = static_cast<int>(uint64_t(large) * rest / large);
             return std::vector<Expected>{{g, g + min, Fill(min, small / 2, small), kBlue},
                                          {g + min + g, g + min + g + w2, Fill(w2, large / 2, large), kBlue}};
         }},
        {"a gap of 65,535 sectors gives no free box",
         {{0x0C, 0, part}, {0x07, part + 65535, part}},
         {Record(1, part), Record(2, part)},
         [&] {
             // Equal lengths are served in row order. For a row of 500 pixels the first gets 4 of
             // 20 million, 100 pixels, and the second 4 of the remaining 16 million, 396 / 4 = 99.
             // Both are fully used, so the bar is as wide as the box.
             int w = static_cast<int>(uint64_t(part) * A / kDisk);
             int w2 = static_cast<int>(uint64_t(part) * (A - w - g) / (kDisk - part));
             return std::vector<Expected>{{g, g + w, w, kBlue}, {g + w + g, g + w + g + w2, w2, kBlue}};
         }},
        {"a gap of 65,536 sectors gives blank width",
         {{0x0C, 0, part}, {0x07, part + 65536, part}},
         {Record(1, part), Record(2, part)},
         [&] {
             // The free box (65,536 sectors) takes the minimum first.
             int afterFree = A - min - g;
             // In a row of 500 pixels the free box takes 50 and leaves 446, so the first partition
             // gets 89 and the second 88.
             int w = static_cast<int>(uint64_t(part) * afterFree / (kDisk - 65536));
             int w2 = static_cast<int>(uint64_t(part) * (afterFree - w - g) / (kDisk - 65536 - part));
             // The free box is served first but stands between the two partitions, so its width
             // and two gaps precede the second one.
             int second = g + w + g + min + g;
             return std::vector<Expected>{{g, g + w, w, kBlue}, {g + w + g, g + w + g + min, 0, kWhite},
                                          {second, second + w2, w2, kBlue}};
         }},
        {"a first partition at sector 63 has no free box before it",
         {{0x07, 63, part}},
         {Record(1, part / 2)},
         [&] {
             // A fifth of the row; the rest stays bare, because no box is added behind the last
             // partition.
             int w = static_cast<int>(uint64_t(part) * A / kDisk);
             return std::vector<Expected>{{g, g + w, Fill(w, part / 2, part), kBlue}};
         }},
        {"a first partition at sector 2,048,000 has one",
         {{0x07, 2048000, part}},
         {Record(1, part / 2)},
         [&] {
             // 2,048,000 sectors are 10.24 % of the disk, just above the minimum, so this free box
             // has its proportional width: 51 of 500 pixels rather than 50.
             int wf = static_cast<int>(uint64_t(2048000) * A / kDisk);
             int w = static_cast<int>(uint64_t(part) * (A - wf - g) / (kDisk - 2048000));
             int x = g + wf + g;
             return std::vector<Expected>{{g, g + wf, 0, kWhite}, {x, x + w, Fill(w, part / 2, part), kBlue}};
         }},
        {"no used sectors: blank width, no frame, no label",
         {{0x0C, 0, part}, {0x07, part, part}},
         {Record(1, 0), Record(2, part)},
         [&] {
             // The unused partition keeps its share of the row, so the second box stands where it
             // would beside a drawn one.
             int w = static_cast<int>(uint64_t(part) * A / kDisk);
             int w2 = static_cast<int>(uint64_t(part) * (A - w - g) / (kDisk - part));
             return std::vector<Expected>{{g, g + w, 0, kWhite}, {g + w + g, g + w + g + w2, w2, kBlue}};
         }},
        {"10 used of 20,000,000: a tenth of the box",
         {{0x07, 0, kDisk}},
         {Record(1, 10)},
         [&] { return std::vector<Expected>{{g, g + A, A / 10, kBlue}}; }},
        {"more used sectors than the partition holds: a full bar",
         {{0x07, 0, kDisk / 2}},
         {Record(1, kDisk)},
         [&] {
             // Half the disk gives half the row; the record claims twice the length, which AddBox
             // cuts to a full box.
             int w = A * 1 / 2;
             return std::vector<Expected>{{g, g + w, w, kBlue}};
         }},
    };
    // Uses a new view per case, as boxes would pile up in a shared one. The target size of 0 shows
    // that the total comes from the header.
    for (const Case& c : cases) {
        DiskLayoutView view(area);
        DownloadJob job = JobOf(DiskHeader(uint64_t(kDisk) * 512, Sector(c.mbr), c.records));
        FillFromDiskJob(view, job, 0);
        ASSERT_FALSE(view.IsEmpty()) << c.what;
        view.Draw();
        // 8 pixels above the boxes' lower edge, which keeps the probe row clear of the bottom
        // frame.
        ExpectBoxes(c.what, c.expected(), Bottom() - 8);
    }
}

TEST_F(PainterTest, TheExtendedFrameHoldsItsLogicalBoxesInsetByFourPixels) {
    const int A = Available(), g = DiskLayoutView::kGap, inset = DiskLayoutView::kInsetUnit;
    // EBR links count from the start of the extended partition, and a logical partition's start
    // from its own EBR. The second logical one thus begins at l1 + 63, only 63 sectors after the
    // first ends, too few for a free box.
    const uint32_t p1 = 4000000, ext = 8000000, l1 = 2000000, l2 = 3000000;
    // The extended partition in slot 2; two EBRs, the first linking to the second.
    std::vector<uint8_t> table = Join({Sector({{0x07, 2048, p1}, {0x05, 2048 + p1, ext}}),
                                       Sector({{0x06, 63, l1 - 63}, {0x05, l1, l2 + 63}}),
                                       Sector({{0x0B, 63, l2}})});
    DownloadJob job = JobOf(DiskHeader(uint64_t(kDisk) * 512, table,
                                       {Record(1, p1 / 2), Record(5, l1 / 2), Record(6, l2 / 4)}));
    DiskLayoutView view(area);
    FillFromDiskJob(view, job, 0);
    ASSERT_NE(view.Extended(), nullptr);
    // Two boxes, so neither the 63 sectors in front nor those between the partitions became a free
    // box.
    ASSERT_EQ(view.Logical().size(), 2u);
    EXPECT_EQ(view.Logical().front().start, 63u);
    EXPECT_EQ(view.Logical().back().start, l1 + 63);
    view.Draw();
    // Primary row: partition 1 (smaller) first, then the extended box.
    int w1 = static_cast<int>(uint64_t(p1) * A / kDisk);
    // For a row of 500 pixels partition 1 gets 100, and the extended box 8 of the remaining 16
    // million sectors, half of 396, which is 198.
    int we = static_cast<int>(uint64_t(ext) * (A - w1 - g) / (kDisk - p1));
    int ex = g + w1 + g;
    // Logical row inside the frame.
    int inner = we - 4 * inset, lmin = inner / 10;
    // The logical row shares its width over the extended partition's length, not the disk's. An
    // extended box of 198 pixels leaves 190 inside, of which 1,999,937 of 8,000,000 sectors take
    // 47.
    int wl1 = static_cast<int>(uint64_t(l1 - 63) * inner / ext);
    if (wl1 < lmin) wl1 = lmin;
    int wl2 = static_cast<int>(uint64_t(l2) * (inner - wl1 - g) / (ext - (l1 - 63)));
    int lx = ex + 2 * inset;
    // Layout runs within Draw, so these coordinates are set only after the call above.
    const LayoutBox& first = view.Logical().front();
    EXPECT_EQ(first.left, lx);
    EXPECT_EQ(first.top, view.Extended()->top + 2 * inset);
    EXPECT_EQ(first.bottom, view.Extended()->bottom - 2 * inset);
    // One row through the bars, below the labels: the extended frame's sides and the
    // boxes on either side of them.
    const int y = Bottom() - 10;
    // The fill of 0 belongs to a box without a bar; what lies inside its frame is checked with the
    // logical boxes.
    ExpectBoxes("extended", {{g, g + w1, Fill(w1, p1 / 2, p1), kBlue}, {ex, ex + we, 0, kCyan}}, y);
    // Only the first logical box touches the cyan frame on its left; the second has the usual
    // white column there.
    ExpectBoxes("logical",
                {{lx, lx + wl1, Fill(wl1, l1 / 2, l1 - 63), kBlue, kCyan},
                 {lx + wl1 + g, lx + wl1 + g + wl2, Fill(wl2, l2 / 4, l2), kBlue}},
                y);
}

TEST_F(PainterTest, AFolderVolumeIsOneLabelledBoxOfItsTotals) {
    std::string folder = AddLetter('Q');
    DownloadJob job;
    // Just the first character is used as the drive letter, whatever follows in the path.
    job.targetPath = "Q:\\out/Q:\\more";
    DiskLayoutView view(area);
    FillFromFolderJob(view, job);
    ASSERT_EQ(view.Primary().size(), 1u);
    const LayoutBox& box = view.Primary().front();
    EXPECT_EQ(box.letter, 'Q');
    char fileSystem[32] = {};
    // Asks the system for the name on its own, so the comparison does not rest on the volume
    // reader under test.
    ASSERT_TRUE(GetVolumeInformationA("Q:\\", nullptr, 0, nullptr, nullptr, nullptr, fileSystem, sizeof fileSystem));
    EXPECT_STRNE(fileSystem, "");
    EXPECT_STREQ(box.fileSystem, fileSystem) << "the file-system name of " << folder;
    EXPECT_EQ(view.TotalSectors(), box.length);
    // Needed for the pixel checks below, since a box with no used sectors would not be drawn.
    EXPECT_GT(box.used, 0);
    view.Draw();
    const int A = Available(), g = DiskLayoutView::kGap;
    ExpectBoxes("volume", {{g, g + A, Fill(A, box.used, box.length), kBlue}}, Bottom() - 8);
    // The label: black, from left + 8 at top + 5.
    CString label;
    // Built with an empty volume label, so the width check holds only on a volume without one.
    label.Format("[%C: %s] %s %0.2f / %0.2f GB", 'Q', box.fileSystem, "", static_cast<uint32_t>(box.used) / 2097152.0,
                 box.length / 2097152.0);
    // A context from the same window, to measure the text in the font the painter's own context
    // writes with.
    CDC* dc = area->GetDC();
    CSize extent = dc->GetTextExtent(label);
    area->ReleaseDC(dc);
    ScreenShot shot = Shot("label");
    RECT s = platform::testing::ScreenClientRect(area->m_hWnd);
    // Stays 4 pixels inside the box on both sides, so the search for black meets the label and the
    // bar but not the frame.
    RECT band{s.left + g + 4, s.top + Top() + 5, s.left + g + A - 4, s.top + Top() + 5 + extent.cy};
    Ink ink = InkIn(shot, band, RGB(0, 0, 0), 100);
    ASSERT_TRUE(ink.found()) << "no label";
    // Allows 2 pixels, because a glyph need not fill its cell right up to the edge.
    EXPECT_NEAR(ink.left, s.left + g + 2 * DiskLayoutView::kFrameThickness, 2);
    EXPECT_NEAR(ink.width(), extent.cx, 2);
}

TEST_F(PainterTest, HostileHeadersDrawInsideTheAreaOrNothing) {
    std::vector<uint8_t> mbr = Sector({{0x07, 2048, 1000000}});
    // The link to start 0 leads back to the first EBR, so following it never comes to an end by
    // itself.
    std::vector<uint8_t> selfLink = Sector({{0x06, 63, 1000}, {0x05, 0, 2000}});
    std::vector<uint8_t> truncated = DiskHeader(uint64_t(kDisk) * 512, mbr, {Record(1, 10)});
    // Cuts off the last 8 bytes, so the record's data ends before the header says it does.
    truncated.resize(truncated.size() - 8);
    std::vector<uint8_t> shortBase(30, 0);
    std::vector<uint8_t> pastHeader = DiskHeader(uint64_t(kDisk) * 512, mbr, {});
    // Overwrites the table's byte count with one far larger than the buffer.
    platform::PutU32Le(pastHeader.data() + DISK_HEADER_TABLE_BYTES, 0x7FFFFFF0u);
    struct Case {
        const char* what;
        std::vector<uint8_t> header;
        // Whether the view must stay without boxes; damage that still leaves a readable partition
        // table has to give a drawable view.
        bool empty;
    };
    std::vector<uint8_t> n700 = mbr;
    // One whole sector and 188 bytes more: the first sector still yields its partition.
    n700.resize(700, 0xEE);
    // A disk size of 0 leaves no sectors to share, so the box gets the bare minimum width. On the
    // disk of 1000 sectors the smaller partition is served first and takes the whole row, which
    // leaves width 0 for the other. Eleven chained logical partitions cannot each have a tenth of
    // the row, so their minimum shrinks.
    const Case cases[] = {
        {"disk size 0", DiskHeader(0, mbr, {Record(1, 500000)}), false},
        {"disk size of 4 TiB", DiskHeader(uint64_t(4) << 40, mbr, {Record(1, 500000)}), false},
        {"partitions past the disk",
         DiskHeader(1000 * 512, Sector({{0x07, 2048, 3000000000u}, {0x0C, 3000002048u, 1000000000u}}),
                    {Record(1, 4000000000u), Record(2, 3)}),
         false},
        {"a logical entry of 0 sectors",
         DiskHeader(uint64_t(kDisk) * 512, Join({Sector({{0x05, 2048, 5000000}}), Sector({{0x06, 63, 0}})}), {}), false},
        {"a looping chain",
         DiskHeader(uint64_t(kDisk) * 512, Join({Sector({{0x0F, 2048, 5000000}}), selfLink, selfLink, selfLink}),
                    {Record(5, 100)}),
         false},
        {"n = 700", DiskHeader(uint64_t(kDisk) * 512, n700, {Record(1, 10)}), false},
        {"n below 512", DiskHeader(uint64_t(kDisk) * 512, std::vector<uint8_t>(100, 0x11), {}), true},
        {"records past the header", truncated, true},
        {"a table past the header", pastHeader, true},
        {"no base header", shortBase, true},
        {"no header at all", {}, true},
        {"many partitions in a tiny area",
         DiskHeader(uint64_t(kDisk) * 512,
                    Join({Sector({{0x05, 2048, 19000000}}), Sector({{0x06, 63, 1000}, {0x05, 2000, 2000}}),
                          Sector({{0x06, 63, 1000}, {0x05, 4000, 2000}}), Sector({{0x06, 63, 1000}, {0x05, 6000, 2000}}),
                          Sector({{0x06, 63, 1000}, {0x05, 8000, 2000}}), Sector({{0x06, 63, 1000}, {0x05, 10000, 2000}}),
                          Sector({{0x06, 63, 1000}, {0x05, 12000, 2000}}), Sector({{0x06, 63, 1000}, {0x05, 14000, 2000}}),
                          Sector({{0x06, 63, 1000}, {0x05, 16000, 2000}}), Sector({{0x06, 63, 1000}, {0x05, 18000, 2000}}),
                          Sector({{0x06, 63, 1000}, {0x05, 20000, 2000}}), Sector({{0x06, 63, 1000}})}),
                    {Record(5, 900), Record(15, 900)}),
         false},
    };
    for (const Case& c : cases) {
        DiskLayoutView view(area);
        DownloadJob job = JobOf(c.header);
        // The target size is valid here, so in the empty cases it is the header alone that keeps
        // the boxes out.
        FillFromDiskJob(view, job, uint64_t(kDisk) * 512);
        EXPECT_EQ(view.IsEmpty(), c.empty) << c.what;
        // Called for empty views as well, which must get through it; for the others it sets the
        // columns checked next.
        view.Draw();
        for (const auto* row : {&view.Primary(), &view.Logical()})
            for (const LayoutBox& b : *row) {
                EXPECT_GE(b.left, client.left) << c.what;
                // A width of 0 is allowed, a negative one is not.
                EXPECT_LE(b.left, b.right) << c.what;
                EXPECT_LE(b.right, client.right) << c.what;
                EXPECT_LE(b.used, static_cast<int64_t>(b.length)) << c.what;
            }
    }
    // The disk's sectors as 32 bits never wrap.
    EXPECT_EQ(SectorsOf(uint64_t(2) << 40), 0xFFFFFFFFu);
    // The largest size that needs no cap: exactly 0xFFFFFFFF sectors.
    EXPECT_EQ(SectorsOf((uint64_t(2) << 40) - 512), 0xFFFFFFFFu);
    // 5 TiB would wrap to 0x80000000, a plausible but wrong count, if the upper bits were just
    // dropped.
    EXPECT_EQ(SectorsOf(uint64_t(5) << 40), 0xFFFFFFFFu);
    EXPECT_EQ(SectorsOf(1 << 20), 2048u);
}

}  // namespace
}  // namespace clientuitest
