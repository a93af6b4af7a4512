/*
 * Wraps GDI handles, image lists and device contexts in objects that release what they own. The
 * create calls of drawing objects pass their new handle through Attach, which replaces the old
 * one, and the destructors do the final release. Selecting into a device context goes the other
 * way: the handle that GDI gives back is looked up in a per-type map and returned as a wrapper, so
 * callers can select it again later. The window device contexts must hand their handle back in
 * their own destructors, before the base destructor sees it.
 */
#include "platform/windows/AfxGdi.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/windows/AfxWin.h"

// Temporary wrappers: one per handle and type, never deleting their handle.
template <class T>
T* CGdiObject::Temporary(HGDIOBJ object) {
    // A null handle gets no wrapper, so a failed select or an empty lookup comes back to the
    // caller as a null pointer.
    if (!object) return nullptr;
    static std::mutex lock;
    // The map is allocated and never freed, so wrappers stay usable while other static objects are
    // being destroyed. Each T has a map of its own: the same handle asked for as a CPen and as a
    // CGdiObject gives two wrappers.
    static auto* map = new std::unordered_map<HGDIOBJ, std::unique_ptr<T>>;
    std::lock_guard<std::mutex> guard(lock);
    // Indexing inserts an empty slot for a new handle, which is then filled. Later calls return
    // the same pointer.
    auto& slot = (*map)[object];
    if (!slot) {
        slot = std::make_unique<T>();
        slot->m_hObject = object;
        slot->temporary_ = true;
    }
    return slot.get();
}

CGdiObject::~CGdiObject() {
    if (!temporary_) DeleteObject();
}

BOOL CGdiObject::Attach(HGDIOBJ object) {
    if (!object) return FALSE;
    // A null handle has already been refused, so a failed create returns FALSE and keeps the
    // object held before. Only a handle this object owns is deleted on replacement.
    if (m_hObject && !temporary_) ::DeleteObject(m_hObject);
    m_hObject = object;
    return TRUE;
}

// Ownership passes to the caller, since the destructor finds a null handle and deletes nothing.
HGDIOBJ CGdiObject::Detach() {
    HGDIOBJ h = m_hObject;
    m_hObject = nullptr;
    return h;
}

BOOL CGdiObject::DeleteObject() {
    if (!m_hObject) return FALSE;
    BOOL ok = ::DeleteObject(m_hObject);
    // Cleared even when the delete fails, so the destructor does not try the same handle again.
    m_hObject = nullptr;
    return ok;
}

BOOL CGdiObject::CreateStockObject(int index) { return Attach(::GetStockObject(index)); }

CGdiObject* CGdiObject::FromHandle(HGDIOBJ object) { return Temporary<CGdiObject>(object); }
CPen* CPen::FromHandle(HPEN pen) { return Temporary<CPen>(pen); }
CBrush* CBrush::FromHandle(HBRUSH brush) { return Temporary<CBrush>(brush); }
CFont* CFont::FromHandle(HFONT font) { return Temporary<CFont>(font); }
CBitmap* CBitmap::FromHandle(HBITMAP bitmap) { return Temporary<CBitmap>(bitmap); }
CRgn* CRgn::FromHandle(HRGN rgn) { return Temporary<CRgn>(rgn); }

BOOL CBrush::CreateSysColorBrush(int index) {
    return Attach(::CreateSolidBrush(::GetSysColor(index)));
}

BOOL CFont::CreatePointFont(int pointSize, LPCTSTR face, CDC*) {
    LOGFONTA f{};
    // Tenths of a point become pixels: 90 is 9 points, and 90 * 96 / 720 gives 12. The minus sign
    // asks for character height rather than cell height.
    f.lfHeight = -MulDiv(pointSize, 96, 720);
    f.lfWeight = FW_NORMAL;
    f.lfCharSet = DEFAULT_CHARSET;
    // The structure starts zeroed and one byte is held back, so a face name that is too long is
    // cut but still terminated.
    if (face) std::strncpy(f.lfFaceName, face, LF_FACESIZE - 1);
    return CreateFontIndirect(&f);
}

BOOL CBitmap::CreateCompatibleBitmap(CDC* dc, int width, int height) {
    return Attach(::CreateCompatibleBitmap(dc ? dc->m_hDC : nullptr, width, height));
}

// ---- image lists ----

BOOL CImageList::Create(int cx, int cy, UINT flags, int initial, int grow) {
    // The old list goes first, so after a failed create the object is empty, unlike a drawing
    // object, which keeps its old handle.
    DeleteImageList();
    m_hImageList = ::ImageList_Create(cx, cy, flags, initial, grow);
    return m_hImageList != nullptr;
}

BOOL CImageList::DeleteImageList() {
    if (!m_hImageList) return FALSE;
    ::ImageList_Destroy(m_hImageList);
    m_hImageList = nullptr;
    return TRUE;
}

// Returns the index of the first new image, or -1 on failure; a null bitmap gives -1 as well.
int CImageList::Add(CBitmap* bitmap, COLORREF mask) {
    return bitmap ? ::ImageList_AddMasked(m_hImageList, static_cast<HBITMAP>(bitmap->m_hObject), mask) : -1;
}

int CImageList::Add(CBitmap* bitmap, CBitmap* mask) {
    return bitmap ? ::ImageList_Add(m_hImageList, static_cast<HBITMAP>(bitmap->m_hObject),
                                    mask ? static_cast<HBITMAP>(mask->m_hObject) : nullptr)
                  : -1;
}

BOOL CImageList::Draw(CDC* dc, int image, POINT at, UINT style) {
    return dc ? ::ImageList_Draw(m_hImageList, image, dc->m_hDC, at.x, at.y, style) : FALSE;
}

BOOL CImageList::Attach(HIMAGELIST list) {
    // Frees the list held so far, even when the new one is null; that leaves the object empty and
    // returns FALSE.
    DeleteImageList();
    m_hImageList = list;
    return list != nullptr;
}

HIMAGELIST CImageList::Detach() {
    HIMAGELIST h = m_hImageList;
    m_hImageList = nullptr;
    return h;
}

// ---- device contexts ----

CDC::~CDC() {
    // Derived classes have detached by now, so DeleteDC is reached only for a DC still held here,
    // such as one from CreateCompatibleDC.
    if (m_hDC && !temporary_) ::DeleteDC(Detach());
}

BOOL CDC::Attach(HDC hdc) {
    if (!hdc) return FALSE;
    // Overwrites whatever was held without releasing it, so delete or detach an earlier DC first.
    m_hDC = m_hAttribDC = hdc;
    return TRUE;
}

HDC CDC::Detach() {
    HDC h = m_hDC;
    m_hDC = m_hAttribDC = nullptr;
    return h;
}

CDC* CDC::FromHandle(HDC hdc) {
    if (!hdc) return nullptr;
    static auto* map = new std::unordered_map<HDC, std::unique_ptr<CDC>>;
    auto& slot = (*map)[hdc];
    if (!slot) {
        slot = std::make_unique<CDC>();
        slot->temporary_ = true;
    }
    // Written on each call, not only for a new slot, because a Detach on the shared wrapper would
    // have left it empty.
    slot->m_hDC = slot->m_hAttribDC = hdc;
    return slot.get();
}

BOOL CDC::CreateCompatibleDC(CDC* dc) { return Attach(::CreateCompatibleDC(dc ? dc->m_hDC : nullptr)); }

BOOL CDC::DeleteDC() {
    if (!m_hDC) return FALSE;
    // Detach clears both members before the handle is deleted, so the destructor has nothing left
    // to do.
    return ::DeleteDC(Detach());
}

CWnd* CDC::GetWindow() const { return CWnd::FromHandle(::WindowFromDC(m_hDC)); }

// The wrapper returned stands for the pen that was selected before; keep it and select it back
// before the new pen is destroyed. A null argument changes nothing and returns null.
CPen* CDC::SelectObject(CPen* pen) {
    return pen ? CPen::FromHandle(static_cast<HPEN>(::SelectObject(m_hDC, pen->m_hObject))) : nullptr;
}
CBrush* CDC::SelectObject(CBrush* brush) {
    return brush ? CBrush::FromHandle(static_cast<HBRUSH>(::SelectObject(m_hDC, brush->m_hObject))) : nullptr;
}
CFont* CDC::SelectObject(CFont* font) {
    return font ? CFont::FromHandle(static_cast<HFONT>(::SelectObject(m_hDC, font->m_hObject))) : nullptr;
}
CBitmap* CDC::SelectObject(CBitmap* bitmap) {
    return bitmap ? CBitmap::FromHandle(static_cast<HBITMAP>(::SelectObject(m_hDC, bitmap->m_hObject))) : nullptr;
}
CGdiObject* CDC::SelectObject(CGdiObject* object) {
    return object ? CGdiObject::FromHandle(::SelectObject(m_hDC, object->m_hObject)) : nullptr;
}
CGdiObject* CDC::SelectStockObject(int index) { return CGdiObject::FromHandle(::SelectObject(m_hDC, ::GetStockObject(index))); }
CFont* CDC::GetCurrentFont() const { return CFont::FromHandle(static_cast<HFONT>(::GetCurrentObject(m_hDC, OBJ_FONT))); }

CPoint CDC::SetWindowOrg(int x, int y) {
    // Preset so that the returned point is defined even if the call writes nothing.
    POINT old{0, 0};
    ::SetWindowOrgEx(m_hDC, x, y, &old);
    return CPoint(old);
}

CPoint CDC::GetWindowOrg() const {
    POINT p{0, 0};
    ::GetWindowOrgEx(m_hDC, &p);
    return CPoint(p);
}

CPoint CDC::SetViewportOrg(int x, int y) {
    POINT old{0, 0};
    ::SetViewportOrgEx(m_hDC, x, y, &old);
    return CPoint(old);
}

CPoint CDC::OffsetViewportOrg(int dx, int dy) {
    POINT old{0, 0};
    ::OffsetViewportOrgEx(m_hDC, dx, dy, &old);
    return CPoint(old);
}

// Draws an empty string with an opaque background, which fills the rectangle without making a
// brush. The DC's background colour stays changed afterwards.
void CDC::FillSolidRect(LPCRECT rect, COLORREF colour) {
    ::SetBkColor(m_hDC, colour);
    ::ExtTextOutA(m_hDC, 0, 0, ETO_OPAQUE, rect, nullptr, 0, nullptr);
}

void CDC::FillSolidRect(int x, int y, int cx, int cy, COLORREF colour) {
    // The origin moves before the sign flips: x 10 with cx -1 becomes x 9 with cx 1, covering
    // column 9.
    if (cx < 0) x += cx, cx = -cx;
    if (cy < 0) y += cy, cy = -cy;
    RECT r{x, y, x + cx, y + cy};
    FillSolidRect(&r, colour);
}

void CDC::Draw3dRect(LPCRECT rect, COLORREF topLeft, COLORREF bottomRight) {
    Draw3dRect(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, topLeft, bottomRight);
}

// Draws four one-pixel strips inside the rectangle. For 0, 0, 10, 5 the top covers columns 0 to 8
// and the left rows 0 to 3; the negative sizes put the right strip in column 9 and the bottom one
// in row 4. The top right and bottom left corners thus take the bottomRight colour.
void CDC::Draw3dRect(int x, int y, int cx, int cy, COLORREF topLeft, COLORREF bottomRight) {
    FillSolidRect(x, y, cx - 1, 1, topLeft);
    FillSolidRect(x, y, 1, cy - 1, topLeft);
    FillSolidRect(x + cx, y, -1, cy, bottomRight);
    FillSolidRect(x, y + cy, cx, -1, bottomRight);
}

CPoint CDC::MoveTo(int x, int y) {
    POINT old{0, 0};
    ::MoveToEx(m_hDC, x, y, &old);
    return CPoint(old);
}

CSize CDC::GetTextExtent(LPCTSTR text, int length) const {
    SIZE s{0, 0};
    ::GetTextExtentPoint32A(m_hDC, text, length, &s);
    return CSize(s);
}

// The window handle is stored first because both BeginPaint here and EndPaint in the destructor
// need it.
CPaintDC::CPaintDC(CWnd* wnd) : m_hWnd(wnd ? wnd->m_hWnd : nullptr) { Attach(::BeginPaint(m_hWnd, &m_ps)); }

CPaintDC::~CPaintDC() {
    ::EndPaint(m_hWnd, &m_ps);
    // EndPaint has already released the DC, so it is dropped here to keep the base destructor from
    // deleting it.
    Detach();
}

CClientDC::CClientDC(CWnd* wnd) : m_hWnd(wnd ? wnd->m_hWnd : nullptr) { Attach(::GetDC(m_hWnd)); }

// Detach supplies the handle and empties the object in one step, so the base destructor does not
// delete a DC that belongs to the window system.
CClientDC::~CClientDC() { ::ReleaseDC(m_hWnd, Detach()); }

CWindowDC::CWindowDC(CWnd* wnd) : m_hWnd(wnd ? wnd->m_hWnd : nullptr) { Attach(::GetWindowDC(m_hWnd)); }

CWindowDC::~CWindowDC() { ::ReleaseDC(m_hWnd, Detach()); }
