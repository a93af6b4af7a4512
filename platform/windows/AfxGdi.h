// The class library's drawing objects and device contexts over the layer's GDI.
// FromHandle and the old objects that SelectObject hands back are temporary wrappers:
// they never delete their handle and live as long as the process.
#pragma once

#include "platform/windows/AfxString.h"
#include "platform/windows/CommCtrl.h"
#include "platform/windows/WinGdi.h"

// Used here only through pointers, so a declaration is enough and the window header need not be
// included.
class CWnd;
typedef int* LPINT;

// Owns at most one GDI handle. The derived classes add typed creation and conversion, but no data
// of their own; their create methods go through Attach, so creating twice on one object frees the
// first handle, and a failed create returns FALSE and leaves the old one in place.
class CGdiObject {
public:
    CGdiObject() = default;
    // Virtual so that an object deleted through a base pointer is destroyed as its real type.
    virtual ~CGdiObject();
    // A copy would hold the same handle, and both destructors would delete it.
    CGdiObject(const CGdiObject&) = delete;
    CGdiObject& operator=(const CGdiObject&) = delete;

    // Null means empty. It is public, and assigning it directly bypasses the release that Attach
    // does.
    HGDIOBJ m_hObject = nullptr;
    HGDIOBJ GetSafeHandle() const { return m_hObject; }
    // Lends the handle without giving it up. It must not outlive this object; use Detach to take
    // it over.
    operator HGDIOBJ() const { return m_hObject; }  // NOLINT
    BOOL Attach(HGDIOBJ object);
    HGDIOBJ Detach();
    BOOL DeleteObject();
    // Copies the object's description into buffer and returns the number of bytes written, or 0 on
    // failure. The size must match the structure for the kind of object held.
    int GetObject(int size, LPVOID buffer) const { return ::GetObjectA(m_hObject, size, buffer); }
    BOOL CreateStockObject(int index);
    static CGdiObject* FromHandle(HGDIOBJ object);

protected:
    // Set by Temporary on the wrappers it makes. The destructor and Attach read it to decide
    // whether the handle is theirs to delete.
    bool temporary_ = false;
    // The body is in AfxGdi.cpp, so it can be instantiated only there; that is why each FromHandle
    // is defined in that file and not inline. T must derive from this class and have a default
    // constructor.
    template <class T>
    static T* Temporary(HGDIOBJ object);
};

class CPen : public CGdiObject {
public:
    CPen() = default;
    // A constructor returns no result, so check GetSafeHandle for null to learn whether the pen
    // was made.
    CPen(int style, int width, COLORREF colour) { CreatePen(style, width, colour); }
    BOOL CreatePen(int style, int width, COLORREF colour) { return Attach(::CreatePen(style, width, colour)); }
    operator HPEN() const { return static_cast<HPEN>(m_hObject); }  // NOLINT
    static CPen* FromHandle(HPEN pen);
};

class CBrush : public CGdiObject {
public:
    CBrush() = default;
    // Explicit, because a COLORREF is a plain number and would otherwise turn into a brush
    // wherever a CBrush is accepted.
    explicit CBrush(COLORREF colour) { CreateSolidBrush(colour); }
    BOOL CreateSolidBrush(COLORREF colour) { return Attach(::CreateSolidBrush(colour)); }
    BOOL CreateSysColorBrush(int index);
    operator HBRUSH() const { return static_cast<HBRUSH>(m_hObject); }  // NOLINT
    static CBrush* FromHandle(HBRUSH brush);
};

class CFont : public CGdiObject {
public:
    // The structure is only read during the call, so a local LOGFONT will do.
    BOOL CreateFontIndirect(const LOGFONT* font) { return Attach(::CreateFontIndirectA(font)); }
    BOOL CreateFont(int height, int width, int escapement, int orientation, int weight, BYTE italic, BYTE underline,
                    BYTE strikeOut, BYTE charSet, BYTE outPrecision, BYTE clipPrecision, BYTE quality,
                    BYTE pitchAndFamily, LPCTSTR face) {
        return Attach(::CreateFontA(height, width, escapement, orientation, weight, italic, underline, strikeOut, charSet,
                                    outPrecision, clipPrecision, quality, pitchAndFamily, face));
    }
    // Tenths of a point at 96 dots per inch.
    BOOL CreatePointFont(int pointSize, LPCTSTR face, class CDC* dc = nullptr);
    int GetLogFont(LOGFONT* font) const { return GetObject(sizeof(LOGFONT), font); }
    operator HFONT() const { return static_cast<HFONT>(m_hObject); }  // NOLINT
    static CFont* FromHandle(HFONT font);
};

class CBitmap : public CGdiObject {
public:
    // MAKEINTRESOURCE carries the number in a pointer argument, so both overloads end in the same
    // LoadBitmapA call. The null module handle means no particular module is named.
    BOOL LoadBitmap(UINT id) { return Attach(::LoadBitmapA(nullptr, MAKEINTRESOURCE(id))); }
    BOOL LoadBitmap(LPCTSTR name) { return Attach(::LoadBitmapA(nullptr, name)); }
    BOOL CreateCompatibleBitmap(class CDC* dc, int width, int height);
    BOOL CreateBitmap(int width, int height, UINT planes, UINT bits, const void* data) {
        return Attach(::CreateBitmap(width, height, planes, bits, data));
    }
    int GetBitmap(BITMAP* bitmap) const { return GetObject(sizeof(BITMAP), bitmap); }
    operator HBITMAP() const { return static_cast<HBITMAP>(m_hObject); }  // NOLINT
    static CBitmap* FromHandle(HBITMAP bitmap);
};

class CRgn : public CGdiObject {
public:
    BOOL CreateRectRgn(int l, int t, int r, int b) { return Attach(::CreateRectRgn(l, t, r, b)); }
    BOOL CreateRectRgnIndirect(LPCRECT rect) { return Attach(::CreateRectRgnIndirect(rect)); }
    // Stores the result in the region this object already holds, so create one first, for instance
    // with CreateRectRgn(0, 0, 0, 0). The return value tells what kind of region came out, or
    // ERROR.
    int CombineRgn(const CRgn* a, const CRgn* b, int mode) {
        return ::CombineRgn(static_cast<HRGN>(m_hObject), a ? static_cast<HRGN>(a->m_hObject) : nullptr,
                            b ? static_cast<HRGN>(b->m_hObject) : nullptr, mode);
    }
    // Reshapes the existing region and keeps its handle, whereas CreateRectRgn replaces the
    // handle. The object must therefore not be empty.
    void SetRectRgn(int l, int t, int r, int b) { ::SetRectRgn(static_cast<HRGN>(m_hObject), l, t, r, b); }
    void SetRectRgn(LPCRECT r) { SetRectRgn(r->left, r->top, r->right, r->bottom); }
    int GetRgnBox(LPRECT rect) const { return ::GetRgnBox(static_cast<HRGN>(m_hObject), rect); }
    BOOL PtInRegion(int x, int y) const { return ::PtInRegion(static_cast<HRGN>(m_hObject), x, y); }
    int OffsetRgn(int dx, int dy) { return ::OffsetRgn(static_cast<HRGN>(m_hObject), dx, dy); }
    operator HRGN() const { return static_cast<HRGN>(m_hObject); }  // NOLINT
    static CRgn* FromHandle(HRGN rgn);
};

// Not a CGdiObject, because an image list is freed with ImageList_Destroy and not with
// DeleteObject. The ownership rule is similar: the handle held here is destroyed with the object
// unless Detach takes it out.
class CImageList {
public:
    CImageList() = default;
    virtual ~CImageList() { DeleteImageList(); }
    CImageList(const CImageList&) = delete;
    CImageList& operator=(const CImageList&) = delete;

    HIMAGELIST m_hImageList = nullptr;
    BOOL Create(int cx, int cy, UINT flags, int initial, int grow);
    BOOL DeleteImageList();
    // The bitmap's images with mask as their transparent colour.
    int Add(CBitmap* bitmap, COLORREF mask);
    // The mask bitmap marks the transparent pixels; a null mask adds the images without one.
    int Add(CBitmap* bitmap, CBitmap* mask);
    int GetImageCount() const { return ::ImageList_GetImageCount(m_hImageList); }
    BOOL Draw(class CDC* dc, int image, POINT at, UINT style);
    HIMAGELIST GetSafeHandle() const { return m_hImageList; }
    operator HIMAGELIST() const { return m_hImageList; }  // NOLINT
    // Takes ownership of the list, so the caller must not destroy it too.
    BOOL Attach(HIMAGELIST list);
    HIMAGELIST Detach();
};

// Holds one device context and forwards drawing to it. By default the destructor deletes the DC,
// which suits memory DCs; the derived window classes return theirs in another way, and wrappers
// from FromHandle leave theirs alone. The inline methods do not check for an empty object but pass
// the null handle on.
class CDC {
public:
    CDC() = default;
    virtual ~CDC();
    CDC(const CDC&) = delete;
    CDC& operator=(const CDC&) = delete;

    HDC m_hDC = nullptr;
    // Kept equal to m_hDC by Attach, Detach and FromHandle. The methods here draw and query
    // through m_hDC, so changing only this member does not redirect them.
    HDC m_hAttribDC = nullptr;
    // Independent of the handle: Attach and Detach leave it as it is.
    BOOL m_bPrinting = FALSE;

    HDC GetSafeHdc() const { return m_hDC; }
    operator HDC() const { return m_hDC; }  // NOLINT
    BOOL Attach(HDC hdc);
    HDC Detach();
    BOOL IsPrinting() const { return m_bPrinting; }
    // Returns the same wrapper for the same handle value, so fields changed on it, such as
    // m_bPrinting, are still changed at the next call.
    static CDC* FromHandle(HDC hdc);

    BOOL CreateCompatibleDC(CDC* dc);
    BOOL DeleteDC();
    // Returns the number to pass to RestoreDC, which also puts back the objects selected since.
    // Restore before destroying pens or brushes that were selected in between.
    int SaveDC() { return ::SaveDC(m_hDC); }
    BOOL RestoreDC(int saved) { return ::RestoreDC(m_hDC, saved); }
    int GetDeviceCaps(int index) const { return ::GetDeviceCaps(m_hDC, index); }
    CWnd* GetWindow() const;

    // The typed overloads return the previous object as the same type, so it can go straight back
    // into SelectObject without a cast.
    CPen* SelectObject(CPen* pen);
    CBrush* SelectObject(CBrush* brush);
    CFont* SelectObject(CFont* font);
    CBitmap* SelectObject(CBitmap* bitmap);
    CGdiObject* SelectObject(CGdiObject* object);
    // Works on raw handles in both directions: no wrapper is looked up, and a null argument is
    // passed on instead of being caught.
    HGDIOBJ SelectObject(HGDIOBJ object) { return ::SelectObject(m_hDC, object); }
    CGdiObject* SelectStockObject(int index);
    CFont* GetCurrentFont() const;

    COLORREF SetTextColor(COLORREF c) { return ::SetTextColor(m_hDC, c); }
    COLORREF GetTextColor() const { return ::GetTextColor(m_hDC); }
    COLORREF SetBkColor(COLORREF c) { return ::SetBkColor(m_hDC, c); }
    COLORREF GetBkColor() const { return ::GetBkColor(m_hDC); }
    int SetBkMode(int mode) { return ::SetBkMode(m_hDC, mode); }
    int GetBkMode() const { return ::GetBkMode(m_hDC); }
    UINT SetTextAlign(UINT align) { return ::SetTextAlign(m_hDC, align); }
    int SetStretchBltMode(int mode) { return ::SetStretchBltMode(m_hDC, mode); }
    // Like the other origin setters and MoveTo, returns the former position so that the caller can
    // restore it.
    CPoint SetWindowOrg(int x, int y);
    CPoint SetWindowOrg(POINT p) { return SetWindowOrg(p.x, p.y); }
    CPoint GetWindowOrg() const;
    CPoint SetViewportOrg(int x, int y);
    CPoint SetViewportOrg(POINT p) { return SetViewportOrg(p.x, p.y); }
    CPoint OffsetViewportOrg(int dx, int dy);

    // A null region removes the clipping, so drawing reaches the whole surface again.
    int SelectClipRgn(CRgn* rgn) { return ::SelectClipRgn(m_hDC, rgn ? static_cast<HRGN>(rgn->m_hObject) : nullptr); }
    int SelectClipRgn(CRgn* rgn, int mode) {
        return ::ExtSelectClipRgn(m_hDC, rgn ? static_cast<HRGN>(rgn->m_hObject) : nullptr, mode);
    }
    int IntersectClipRect(int l, int t, int r, int b) { return ::IntersectClipRect(m_hDC, l, t, r, b); }
    // Takes edges, not a width and height, and can only shrink the clip area. To widen it again,
    // select another region or restore a saved DC.
    int IntersectClipRect(LPCRECT r) { return IntersectClipRect(r->left, r->top, r->right, r->bottom); }
    int ExcludeClipRect(int l, int t, int r, int b) { return ::ExcludeClipRect(m_hDC, l, t, r, b); }
    int ExcludeClipRect(LPCRECT r) { return ExcludeClipRect(r->left, r->top, r->right, r->bottom); }
    int GetClipBox(LPRECT rect) const { return ::GetClipBox(m_hDC, rect); }

    void FillRect(LPCRECT rect, CBrush* brush) { ::FillRect(m_hDC, rect, brush ? static_cast<HBRUSH>(brush->m_hObject) : nullptr); }
    // Changes the DC's background colour as a side effect; text drawn opaquely afterwards uses it
    // unless it is set again.
    void FillSolidRect(LPCRECT rect, COLORREF colour);
    void FillSolidRect(int x, int y, int cx, int cy, COLORREF colour);
    void FrameRect(LPCRECT rect, CBrush* brush) { ::FrameRect(m_hDC, rect, brush ? static_cast<HBRUSH>(brush->m_hObject) : nullptr); }
    void Draw3dRect(LPCRECT rect, COLORREF topLeft, COLORREF bottomRight);
    void Draw3dRect(int x, int y, int cx, int cy, COLORREF topLeft, COLORREF bottomRight);
    // The rectangle is not const because BF_ADJUST makes the call shrink it to the area inside the
    // edge.
    BOOL DrawEdge(LPRECT rect, UINT edge, UINT flags) { return ::DrawEdge(m_hDC, rect, edge, flags); }
    BOOL Rectangle(int l, int t, int r, int b) { return ::Rectangle(m_hDC, l, t, r, b); }
    BOOL Rectangle(LPCRECT r) { return Rectangle(r->left, r->top, r->right, r->bottom); }
    BOOL RoundRect(int l, int t, int r, int b, int w, int h) { return ::RoundRect(m_hDC, l, t, r, b, w, h); }
    BOOL RoundRect(LPCRECT r, POINT corner) { return RoundRect(r->left, r->top, r->right, r->bottom, corner.x, corner.y); }
    BOOL Ellipse(int l, int t, int r, int b) { return ::Ellipse(m_hDC, l, t, r, b); }
    BOOL Ellipse(LPCRECT r) { return Ellipse(r->left, r->top, r->right, r->bottom); }
    CPoint MoveTo(int x, int y);
    CPoint MoveTo(POINT p) { return MoveTo(p.x, p.y); }
    BOOL LineTo(int x, int y) { return ::LineTo(m_hDC, x, y); }
    BOOL LineTo(POINT p) { return LineTo(p.x, p.y); }
    COLORREF SetPixel(int x, int y, COLORREF c) { return ::SetPixel(m_hDC, x, y, c); }
    COLORREF GetPixel(int x, int y) const { return ::GetPixel(m_hDC, x, y); }
    COLORREF GetPixel(POINT p) const { return GetPixel(p.x, p.y); }
    BOOL DrawIcon(int x, int y, HICON icon) { return ::DrawIcon(m_hDC, x, y, icon); }
    BOOL DrawIcon(POINT p, HICON icon) { return DrawIcon(p.x, p.y, icon); }
    // A null source is passed on as a null DC, which suits raster operations that read no source,
    // such as BLACKNESS.
    BOOL BitBlt(int x, int y, int w, int h, CDC* src, int sx, int sy, DWORD rop) {
        return ::BitBlt(m_hDC, x, y, w, h, src ? src->m_hDC : nullptr, sx, sy, rop);
    }
    BOOL StretchBlt(int x, int y, int w, int h, CDC* src, int sx, int sy, int sw, int sh, DWORD rop) {
        return ::StretchBlt(m_hDC, x, y, w, h, src ? src->m_hDC : nullptr, sx, sy, sw, sh, rop);
    }
    BOOL PatBlt(int x, int y, int w, int h, DWORD rop) { return ::PatBlt(m_hDC, x, y, w, h, rop); }

    // With DT_CALCRECT nothing is drawn and rect is resized to fit the text, which is why it is
    // not const. A length of -1 means the text ends at its terminator.
    int DrawText(LPCTSTR text, int length, LPRECT rect, UINT format) { return ::DrawTextA(m_hDC, text, length, rect, format); }
    int DrawText(const CString& text, LPRECT rect, UINT format) { return DrawText(text, text.GetLength(), rect, format); }
    BOOL TextOut(int x, int y, LPCTSTR text, int length) { return ::TextOutA(m_hDC, x, y, text, length); }
    BOOL TextOut(int x, int y, const CString& text) { return TextOut(x, y, text, text.GetLength()); }
    // The dx array gives the advance of each character; null uses the font's own spacing.
    BOOL ExtTextOut(int x, int y, UINT options, LPCRECT rect, LPCTSTR text, UINT length, LPINT dx) {
        return ::ExtTextOutA(m_hDC, x, y, options, rect, text, length, dx);
    }
    BOOL ExtTextOut(int x, int y, UINT options, LPCRECT rect, const CString& text, LPINT dx) {
        return ExtTextOut(x, y, options, rect, text, static_cast<UINT>(text.GetLength()), dx);
    }
    CSize GetTextExtent(LPCTSTR text, int length) const;
    CSize GetTextExtent(const CString& text) const { return GetTextExtent(text, text.GetLength()); }
    BOOL GetTextMetrics(LPTEXTMETRIC metrics) const { return ::GetTextMetricsA(m_hDC, metrics); }

protected:
    // Set by FromHandle. It stops the destructor from deleting a DC that someone else owns.
    bool temporary_ = false;
};

// BeginPaint and EndPaint on a window.
class CPaintDC : public CDC {
public:
    explicit CPaintDC(CWnd* wnd);
    ~CPaintDC() override;
    // Filled by BeginPaint and handed back to EndPaint, so leave it unchanged in between. Its
    // rcPaint is the area that needs redrawing.
    PAINTSTRUCT m_ps{};

protected:
    // The handle is copied, so the destructor does not have to reach through the CWnd again.
    HWND m_hWnd;
};

// GetDC and ReleaseDC on a window.
class CClientDC : public CDC {
public:
    // A null window passes a null handle to GetDC, which stands for the whole screen.
    explicit CClientDC(CWnd* wnd);
    ~CClientDC() override;

protected:
    HWND m_hWnd;
};

// Covers the whole window including its frame and caption, with the origin at the window's corner
// and not at the client area's.
class CWindowDC : public CDC {
public:
    explicit CWindowDC(CWnd* wnd);
    ~CWindowDC() override;

protected:
    // Must be the window the DC was obtained from, since ReleaseDC takes both.
    HWND m_hWnd;
};

