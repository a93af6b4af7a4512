/*
 * Turns a target's partitions or volume into boxes and paints them with GDI. The two fill
 * functions set the row's total in sectors and add boxes to two lists sorted by start: the primary
 * row and the logical row, whose starts count from the extended partition. Gaps are looked for
 * between neighbours, so they can be added only after the boxes. Draw works out the pixel columns
 * afresh from the current client rectangle and then paints, primary row first. `m_extended` points
 * at a node of the primary list and ties the rows together, as its columns bound the logical row.
 */
#include "clientui/DiskLayoutView.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "disk/Volume.h"
#include "imagestore/DiskDataFile.h"
#include "runtime/LogFile.h"

namespace {

// The MBR type bytes of an extended partition: 0x05, the LBA form 0x0F and the Linux form 0x85.
bool IsExtendedSlot(uint32_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// The used sectors the header's record of the partition number reports; 0 without one.
uint32_t RecordedUse(const std::vector<PartitionRecord>& records, int number) {
    for (const PartitionRecord& r : records)
        if (r.number == number) return r.usedSectors;
    // A partition without a record therefore counts as unused: its box keeps its width, but Draw
    // leaves it blank.
    return 0;
}

constexpr double kSectorsPerGiB = 2097152.0;  // 2^21 sectors of 512 bytes

}  // namespace

// Rounds down to whole sectors and caps instead of wrapping: 2^41 bytes are 2^32 sectors, one more
// than 32 bits hold, and would otherwise become 0.
uint32_t SectorsOf(uint64_t bytes) {
    uint64_t sectors = bytes / 512;
    return sectors > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(sectors);
}

// Without an area window the context stays null, which the destructor and Draw test before they
// touch the window.
DiskLayoutView::DiskLayoutView(CWnd* area) : m_areaWindow(area), m_dc(area ? area->GetDC() : nullptr) {}

DiskLayoutView::~DiskLayoutView() {
    if (m_dc) m_areaWindow->ReleaseDC(m_dc);
}

// The returned reference stays valid through later insertions, because std::list nodes do not
// move; `m_extended` relies on the same.
LayoutBox& DiskLayoutView::AddBox(uint32_t start, uint32_t length, int64_t used, bool logical) {
    std::list<LayoutBox>& list = logical ? m_logical : m_primary;
    LayoutBox box;
    box.start = start;
    box.length = length;
    // Every negative count becomes -1, and a count above the length is cut so that the red bar
    // cannot grow wider than its box.
    box.used = used < 0 ? -1 : std::min<int64_t>(used, length);
    // Walks back past the boxes that start later, so boxes with equal starts keep the order in
    // which they were added.
    auto at = list.end();
    while (at != list.begin() && std::prev(at)->start > start) --at;
    LayoutBox& added = *list.insert(at, box);
    // The first such primary box becomes the frame of the logical row; a later one with -1 is
    // still drawn as a frame but holds nothing.
    if (!logical && box.used < 0 && !m_extended) m_extended = &added;
    return added;
}

void DiskLayoutView::AddVolumeBox(uint64_t totalSectors, uint64_t usedSectors, char letter, const char* label,
                                  const char* fileSystem) {
    const uint32_t total = totalSectors > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(totalSectors);
    m_totalSectors = total;
    // Start 0 and a length equal to the row's total make this box take the full width.
    LayoutBox& box = AddBox(0, total, static_cast<int64_t>(std::min<uint64_t>(usedSectors, total)));
    std::snprintf(box.label, sizeof box.label, "%s", label ? label : "");
    std::snprintf(box.fileSystem, sizeof box.fileSystem, "%s", fileSystem ? fileSystem : "");
    box.letter = letter;
}

int DiskLayoutView::AddGapsTo(std::list<LayoutBox>& boxes) {
    if (boxes.empty()) return 0;
    // In the logical list the starts are relative, so this measures the free stretch from the
    // start of the extended partition.
    if (boxes.front().start > kFreeStretch) {
        LayoutBox free;
        free.length = boxes.front().start;
        boxes.push_front(free);
    }
    for (auto it = boxes.begin(); it != boxes.end(); ++it) {
        auto next = std::next(it);
        if (next == boxes.end()) break;
        // Added in 64 bits: a start and a length near 2^32 would wrap in 32 and make an overlap
        // look like a huge gap.
        const uint64_t end = static_cast<uint64_t>(it->start) + it->length;
        if (next->start > end + kFreeStretch) {
            LayoutBox free;
            free.start = static_cast<uint32_t>(end);
            free.length = static_cast<uint32_t>(next->start - end);
            // Continues from the new box, which ends exactly where the next one starts, so no
            // second gap is found there.
            it = boxes.insert(next, free);
        }
    }
    return 0;
}

int DiskLayoutView::AddGaps() {
    AddGapsTo(m_primary);
    return AddGapsTo(m_logical);
}

// Shares the row from the smallest box up, so that what the minimum adds to small boxes is taken
// from the larger ones. With 500 pixels, a total of 1000 and lengths 10 and 990, the first would
// get 5 and is raised to 50; the second gets 990 * 446 / 990 = 446, and 50 + 4 + 446 fills the
// row.
std::vector<int> DiskLayoutView::ShareWidths(const std::list<LayoutBox>& boxes, int available, uint64_t total) {
    const int count = static_cast<int>(boxes.size());
    std::vector<int> widths(boxes.size(), 0);
    if (count == 0 || available <= 0) return widths;
    // A tenth of the row, or less when so many boxes would not fit their minimum.
    int minimum = available / kMinimumDivisor;
    // The equal share after the gaps: 12 boxes in 500 pixels give (500 - 44) / 12 = 38, which
    // replaces the tenth of 50.
    const int fit = (available - kGap * (count - 1)) / count;
    if (minimum > fit) minimum = std::max(fit, 0);
    std::vector<const LayoutBox*> order;
    for (const LayoutBox& b : boxes) order.push_back(&b);
    std::vector<size_t> index(boxes.size());
    for (size_t i = 0; i < index.size(); ++i) index[i] = i;
    // Sorts positions, not boxes, so the widths return in list order; equal lengths are served in
    // row order.
    std::stable_sort(index.begin(), index.end(), [&](size_t a, size_t b) { return order[a]->length < order[b]->length; });
    int64_t left = available;
    uint64_t remaining = total;
    for (size_t i : index) {
        const uint64_t length = order[i]->length;
        // A box longer than what is left (a partition past the disk's end) takes the rest.
        int64_t width = remaining != 0 ? static_cast<int64_t>(length * static_cast<uint64_t>(std::max<int64_t>(left, 0)) /
                                                             remaining)
                                       : 0;
        if (width < minimum) width = minimum;
        // `left` falls below 0 once a box has used up the row, since the gap is subtracted as
        // well; later boxes then get width 0.
        width = std::clamp<int64_t>(width, 0, std::max<int64_t>(left, 0));
        widths[i] = static_cast<int>(width);
        left -= width + kGap;
        // Both the pixels and the sectors of a served box leave the pool, so the next quotient is
        // a share of what remains. Stopping at 0 keeps the unsigned value from wrapping.
        remaining = remaining > length ? remaining - length : 0;
    }
    return widths;
}

void DiskLayoutView::Layout(const CRect& area) {
    m_area = area;
    std::vector<int> widths = ShareWidths(m_primary, area.Width() - 2 * kGap, m_totalSectors);
    int x = area.left + kGap;
    size_t i = 0;
    for (LayoutBox& box : m_primary) {
        box.left = x;
        box.right = x + widths[i++];
        box.top = area.top + kVerticalMargin;
        box.bottom = area.bottom - kVerticalMargin;
        box.frameThickness = kFrameThickness;
        box.frameColour = &box == m_extended ? kExtendedFrame : kPrimaryFrame;
        x = box.right + kGap;
    }
    // The logical row comes second because it is placed inside the columns the loop above has just
    // given the extended box.
    if (!m_extended) return;
    const LayoutBox& ext = *m_extended;
    widths = ShareWidths(m_logical, ext.right - ext.left - 4 * kInsetUnit, ext.length);
    x = ext.left + 2 * kInsetUnit;
    i = 0;
    for (LayoutBox& box : m_logical) {
        box.left = x;
        box.right = x + widths[i++];
        box.top = ext.top + 2 * kInsetUnit;
        box.bottom = ext.bottom - 2 * kInsetUnit;
        box.frameThickness = kFrameThickness;
        box.frameColour = kLogicalFrame;
        x = box.right + kGap;
    }
}

void DiskLayoutView::Draw() {
    if (!m_dc || !m_areaWindow->GetSafeHwnd()) return;
    // Invalidate with UpdateWindow makes the window paint itself now; a paint still pending would
    // come later and cover the boxes.
    m_areaWindow->Invalidate();
    m_areaWindow->UpdateWindow();
    CRect area;
    m_areaWindow->GetClientRect(&area);
    Layout(area);
    CDC& dc = *m_dc;
    CBrush background(kBackground);
    CBrush* oldBrush = dc.SelectObject(&background);
    dc.Rectangle(&area);
    dc.SelectObject(oldBrush);
    CGdiObject* oldPen = dc.SelectStockObject(NULL_PEN);
    // Skips unused and free boxes but not -1. The primary row goes first, as the extended box
    // fills its inside with white and would wipe out logical boxes drawn earlier.
    for (const LayoutBox& box : m_primary)
        if (box.used != 0) DrawBox(dc, box);
    for (const LayoutBox& box : m_logical)
        if (box.used != 0) DrawBox(dc, box);
    dc.SelectObject(oldPen);
}

void DiskLayoutView::DrawBox(CDC& dc, const LayoutBox& box) {
    const int t = box.frameThickness;
    {
        // The pen is centred on the rectangle's outline, so a width of 4 reaches 2 pixels outside
        // the box. The scope ends after the old pen is back, as a GDI object must not be deleted
        // while selected.
        CPen frame(PS_SOLID, t, box.frameColour);
        CPen* old = dc.SelectObject(&frame);
        CGdiObject* oldBrush = dc.SelectStockObject(WHITE_BRUSH);
        dc.Rectangle(box.left, box.top, box.right, box.bottom);
        dc.SelectObject(oldBrush);
        dc.SelectObject(old);
    }
    // An extended box ends as a bare frame; the length test guards the division below.
    if (box.used < 0 || box.length == 0) return;
    const int w = box.right - box.left;
    int fill = static_cast<int>(static_cast<int64_t>(w) * box.used / box.length);
    if (fill < w / kMinimumDivisor) fill = w / kMinimumDivisor;
    CBrush red(kUsedBar);
    CBrush* oldBrush = dc.SelectObject(&red);
    CGdiObject* oldPen = dc.SelectStockObject(NULL_PEN);
    // With a null pen GDI leaves out one more column and row at the right and bottom, so the red
    // runs from left + 2 to left + fill - 2.
    dc.Rectangle(box.left + t / 2, box.top + t / 2, box.left + fill, box.bottom - t / 2);
    dc.SelectObject(oldPen);
    dc.SelectObject(oldBrush);

    CString label;
    const double used = static_cast<uint32_t>(box.used) / kSectorsPerGiB, length = box.length / kSectorsPerGiB;
    // Only volume boxes carry a file-system name; partition boxes show just the two sizes, 4194304
    // sectors as 2.00.
    if (box.fileSystem[0]) label.Format("[%C: %s] %s %0.2f / %0.2f GB", box.letter, box.fileSystem, box.label, used, length);
    else label.Format("%0.2f/%0.2fGB", used, length);
    CGdiObject* nullBrush = dc.SelectStockObject(NULL_BRUSH);
    int oldMode = dc.SetBkMode(TRANSPARENT);
    COLORREF oldColour = dc.SetTextColor(RGB(0, 0, 0));
    dc.TextOut(box.left + 2 * t, box.top + 5, label);
    dc.SetTextColor(oldColour);
    dc.SetBkMode(oldMode);
    dc.SelectObject(nullBrush);
}

void FillFromDiskJob(DiskLayoutView& view, const DownloadJob& job, uint64_t targetDiskBytes) {
    // The target's size stands until a header has parsed; the image's own disk size then replaces
    // it.
    view.SetTotalSectors(SectorsOf(targetDiskBytes));
    if (!job.header || job.headerLength == 0) return;
    // The header as received, parsed as the job's set-up checked it; nothing of it is
    // walked here.
    CDiskDataFile header(job.headerLength, job.header.get());
    if (!header.IsValid() || header.GetHeaderField(HEADER_TYPE) != IMAGE_TYPE_DISK || header.ParseHeader() != 0) return;
    view.SetTotalSectors(SectorsOf(header.GetDiskSize()));
    const std::vector<PartitionRecord>& records = header.GetRecords();
    const PartitionTableSlot* extended = nullptr;
    for (int number = 1; number <= 4; ++number) {
        const PartitionTableSlot* slot = header.GetPartitionEntry(number);
        if (!slot) break;  // reading stops at the first empty slot
        // Passing -1 here makes this the view's extended box too, since both take the first one
        // met.
        if (IsExtendedSlot(slot->type) && !extended) {
            extended = slot;
            view.AddBox(slot->firstSector, slot->sectors, -1);
            g_LogFile.WriteLog(LOG_DBG, "ext partition %d start %d length %d used %d\n", number, slot->firstSector,
                               slot->sectors, 0);
            continue;
        }
        // A second extended partition is drawn as a frame; its logicals are not inside the
        // first one's box.
        const int64_t used = IsExtendedSlot(slot->type) ? -1 : RecordedUse(records, number);
        view.AddBox(slot->firstSector, slot->sectors, used);
        g_LogFile.WriteLog(LOG_DBG, "pri partition %d start %d length %d used %d\n", number, slot->firstSector,
                           slot->sectors, static_cast<int>(used));
    }
    if (extended) {
        const uint64_t end = static_cast<uint64_t>(extended->firstSector) + extended->sectors;
        for (int number = 5; number <= DISK_TABLE_ENTRIES; ++number) {
            const PartitionTableSlot* slot = header.GetPartitionEntry(number);
            // Skips a bad entry but reads on, unlike the primary loop. The start must lie inside
            // the extended partition, or the unsigned subtraction below would wrap.
            if (!slot || slot->sectors == 0 || slot->firstSector < extended->firstSector || slot->firstSector >= end)
                continue;
            const uint32_t start = slot->firstSector - extended->firstSector;
            const uint32_t used = RecordedUse(records, number);
            view.AddBox(start, slot->sectors, used, true);
            g_LogFile.WriteLog(LOG_DBG, "log partition %d start %d length %d used %d\n", number, start, slot->sectors,
                               used);
        }
    }
    view.AddGaps();
}

void FillFromFolderJob(DiskLayoutView& view, const DownloadJob& job) {
    if (job.targetPath.empty()) return;
    CVolume volume(job.targetPath[0]);
    if (!volume.GetVolumeParam()) return;
    const uint64_t perCluster = volume.m_sectorsPerCluster;
    const uint64_t total = perCluster * volume.m_totalClusters;
    // Limits the free count to the total, so the subtraction in the next line cannot wrap.
    const uint64_t freeClusters = std::min<uint64_t>(volume.m_freeClusters, volume.m_totalClusters);
    const uint64_t used = perCluster * (volume.m_totalClusters - freeClusters);
    view.AddVolumeBox(total, used, job.targetPath[0], volume.m_label, volume.m_fileSystem);
}
