// The drawing of a target's partitions in the progress window's layout area: primary
// partitions side by side, the extended partition as a cyan frame around its logical
// partitions, large free stretches as blank width, and a red bar and a size label for the
// used part of each partition. Widths follow the sizes, with a tenth of the row at least,
// so that small partitions stay visible.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "client/DownloadJob.h"
#include "platform/Windows.h"

struct LayoutBox {
    uint32_t length = 0;
    int64_t used = 0;  // 0 for free space, -1 for the extended partition; never above length
    uint32_t start = 0;  // for logical boxes relative to the extended partition's start
    int left = 0, top = 0, right = 0, bottom = 0;
    int frameThickness = 0;
    COLORREF frameColour = 0;
    char label[256] = {};
    char fileSystem[32] = {};
    char letter = 0;
};

class DiskLayoutView {
public:
    static constexpr uint32_t kFreeStretch = 0xFFFF;  // a free stretch longer than this gets a box
    static constexpr int kFrameThickness = 4;
    static constexpr int kInsetUnit = 2;
    static constexpr int kMinimumDivisor = 10;
    static constexpr int kGap = 4;
    static constexpr int kVerticalMargin = 4;
    static constexpr COLORREF kBackground = RGB(255, 255, 255);
    static constexpr COLORREF kPrimaryFrame = RGB(0, 0, 255);
    static constexpr COLORREF kExtendedFrame = RGB(0, 255, 255);
    static constexpr COLORREF kLogicalFrame = RGB(0, 0, 255);
    static constexpr COLORREF kUsedBar = RGB(255, 0, 0);

    // Draws on the area window through its own context, taken here and released at the end.
    explicit DiskLayoutView(CWnd* area);
    ~DiskLayoutView();
    DiskLayoutView(const DiskLayoutView&) = delete;
    DiskLayoutView& operator=(const DiskLayoutView&) = delete;

    // A box into the primary or the logical list, after the last box that does not start
    // later. Used sectors above the length count as the length; -1 marks the extended box.
    LayoutBox& AddBox(uint32_t start, uint32_t length, int64_t used, bool logical = false);
    // One box for a whole volume, which is then the whole of the row.
    void AddVolumeBox(uint64_t totalSectors, uint64_t usedSectors, char letter, const char* label,
                      const char* fileSystem);
    // Blank boxes for the free stretches before the first box and between boxes, in both
    // rows; none after the last box.
    int AddGaps();
    // Repaints the area window, then draws every box over it.
    void Draw();
    // Places the boxes in an area of the given client rectangle, as Draw does.
    void Layout(const CRect& area);

    void SetTotalSectors(uint32_t sectors) { m_totalSectors = sectors; }
    uint32_t TotalSectors() const { return m_totalSectors; }
    bool IsEmpty() const { return m_primary.empty(); }
    const std::list<LayoutBox>& Primary() const { return m_primary; }
    const std::list<LayoutBox>& Logical() const { return m_logical; }
    const LayoutBox* Extended() const { return m_extended; }

private:
    // Widths in proportion to the lengths, the smallest boxes first, none below the
    // minimum while the row has room for it, none past the row's end.
    static std::vector<int> ShareWidths(const std::list<LayoutBox>& boxes, int available, uint64_t total);
    void DrawBox(CDC& dc, const LayoutBox& box);
    static int AddGapsTo(std::list<LayoutBox>& boxes);

    CWnd* m_areaWindow;
    CDC* m_dc;
    CRect m_area;
    uint32_t m_totalSectors = 10000;
    std::list<LayoutBox> m_primary;
    std::list<LayoutBox> m_logical;
    LayoutBox* m_extended = nullptr;
};

// The disk sectors as 32 bits: a size of 2 TiB or more gives the largest count.
uint32_t SectorsOf(uint64_t bytes);

// Fills the view from a disk image job's header copy: the target disk's size (or, with a
// header, the image's disk size) as the whole, a box per partition the header's table
// describes and the free stretches. A header that does not parse leaves the view empty.
void FillFromDiskJob(DiskLayoutView& view, const DownloadJob& job, uint64_t targetDiskBytes);
// Fills the view with the volume of the drive letter that starts the job's target path;
// empty when the volume's figures cannot be read.
void FillFromFolderJob(DiskLayoutView& view, const DownloadJob& job);
