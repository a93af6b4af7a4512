// CString, CPoint, CSize, CRect and CTime of the class library. CString holds 8-bit text,
// UTF-8 like every text of the programs; Format speaks the layer's printf dialect.
// Pass a CString to a variable argument list as str.GetString() or (LPCTSTR)str.
#pragma once

#include <cstdarg>
#include <ctime>
#include <string>

#include "platform/windows/WinDef.h"
#include "platform/windows/WinUser.h"

// Positions and lengths count bytes, so a UTF-8 character beyond ASCII takes several of them: "镜像"
// has length 6, and a cut at 4 would split its second character. The inline readers below look at
// s_ and not at buffer_.
class CString {
public:
    CString() = default;
    CString(const CString&) = default;
    CString(CString&&) noexcept = default;
    CString(LPCTSTR text) : s_(text ? text : "") {}  // NOLINT: as MFC, converts implicitly
    // Copies length bytes, zero bytes included, so the caller must really have that many. A
    // negative length becomes 0 before the cast, which would otherwise turn -1 into a huge size.
    CString(LPCTSTR text, int length) : s_(text ? std::string(text, static_cast<size_t>(length < 0 ? 0 : length)) : "") {}
    // A repeat of 0 or less gives empty text; CString('-', 3) gives "---".
    CString(char c, int repeat = 1) : s_(static_cast<size_t>(repeat < 0 ? 0 : repeat), c) {}
    CString(const std::string& text) : s_(text) {}  // NOLINT
    CString& operator=(const CString&) = default;
    CString& operator=(CString&&) noexcept = default;
    // Null is turned into empty text first, because std::string must not be given a null pointer.
    CString& operator=(LPCTSTR text) {
        s_ = text ? text : "";
        return *this;
    }
    CString& operator=(char c) {
        s_.assign(1, c);
        return *this;
    }

    int GetLength() const { return static_cast<int>(s_.size()); }
    bool IsEmpty() const { return s_.empty(); }
    void Empty() { s_.clear(); }
    // An index outside the text answers the terminator instead of failing: for "ab", both GetAt(2)
    // and GetAt(-1) give '\0'.
    char GetAt(int i) const { return i >= 0 && i < GetLength() ? s_[static_cast<size_t>(i)] : '\0'; }
    // An index outside the text is ignored, the one just past the end included, so this replaces
    // bytes but does not lengthen the text.
    void SetAt(int i, char c) {
        if (i >= 0 && i < GetLength()) s_[static_cast<size_t>(i)] = c;
    }
    // Answers a copy of the byte, so s[i] cannot be assigned to; SetAt does the writing.
    char operator[](int i) const { return GetAt(i); }
    // The pointer looks into s_ and holds only until the text changes or the object ends, so do
    // not keep one taken from a temporary such as a + b.
    operator LPCTSTR() const { return s_.c_str(); }  // NOLINT
    LPCTSTR GetString() const { return s_.c_str(); }
    const std::string& str() const { return s_; }

    CString& operator+=(const CString& s) {
        s_ += s.s_;
        return *this;
    }
    CString& operator+=(LPCTSTR s) {
        if (s) s_ += s;
        return *this;
    }
    CString& operator+=(char c) {
        s_ += c;
        return *this;
    }
    friend CString operator+(const CString& a, const CString& b) { return CString(a.s_ + b.s_); }
    friend CString operator+(const CString& a, LPCTSTR b) { return CString(a.s_ + (b ? b : "")); }
    friend CString operator+(LPCTSTR a, const CString& b) { return CString((a ? a : "") + b.s_); }
    friend CString operator+(const CString& a, char b) { return CString(a.s_ + b); }
    friend CString operator+(char a, const CString& b) { return CString(std::string(1, a) + b.s_); }
    friend bool operator==(const CString& a, const CString& b) { return a.s_ == b.s_; }
    // The overloads with a plain pointer are needed: a CString converts both from and to LPCTSTR,
    // so comparing one with a literal would otherwise be ambiguous. Null compares equal to empty
    // text.
    friend bool operator==(const CString& a, LPCTSTR b) { return a.s_ == (b ? b : ""); }
    friend bool operator==(LPCTSTR a, const CString& b) { return b == a; }
    friend bool operator!=(const CString& a, const CString& b) { return !(a == b); }
    friend bool operator!=(const CString& a, LPCTSTR b) { return !(a == b); }
    friend bool operator!=(LPCTSTR a, const CString& b) { return !(b == a); }
    // Orders by byte value, so "B" comes before "a".
    friend bool operator<(const CString& a, const CString& b) { return a.s_ < b.s_; }

    int Compare(LPCTSTR s) const;
    // Letter case of ASCII letters ignored.
    int CompareNoCase(LPCTSTR s) const;
    CString Mid(int first) const;
    CString Mid(int first, int count) const;
    CString Left(int count) const;
    CString Right(int count) const;
    int Find(char c, int start = 0) const;
    int Find(LPCTSTR s, int start = 0) const;
    int ReverseFind(char c) const;
    int FindOneOf(LPCTSTR chars) const;
    CString SpanIncluding(LPCTSTR chars) const;
    CString SpanExcluding(LPCTSTR chars) const;
    CString& MakeUpper();
    CString& MakeLower();
    CString& MakeReverse();
    int Replace(char from, char to);
    int Replace(LPCTSTR from, LPCTSTR to);
    int Remove(char c);
    int Insert(int index, char c);
    int Insert(int index, LPCTSTR s);
    int Delete(int index, int count = 1);
    // White space (blank, tab, line ends, form feed, vertical tab) or the given characters.
    CString& Trim();
    CString& Trim(char c);
    CString& Trim(LPCTSTR chars);
    CString& TrimLeft();
    CString& TrimLeft(char c);
    CString& TrimLeft(LPCTSTR chars);
    CString& TrimRight();
    CString& TrimRight(char c);
    CString& TrimRight(LPCTSTR chars);
    CString Tokenize(LPCTSTR delimiters, int& start) const;

    // The layer's printf dialect ("%I64d", "%C", ...), any length.
    void Format(LPCTSTR format, ...);
    // A va_list that has been read through cannot be read again, so a caller that needs its
    // arguments twice must va_copy them before this call.
    void FormatV(LPCTSTR format, va_list args);
    void AppendFormat(LPCTSTR format, ...);
    // String resource id; false (and the text unchanged) when there is none.
    BOOL LoadString(UINT id);

    // A writable buffer of at least minLength characters; ReleaseBuffer takes the text
    // up to its terminator (or length characters) back.
    LPTSTR GetBuffer(int minLength = 0);
    LPTSTR GetBufferSetLength(int length);
    void ReleaseBuffer(int length = -1);

private:
    std::string s_;
    std::string buffer_;
    bool buffered_ = false;
};

class CSize : public SIZE {
public:
    CSize() : SIZE{0, 0} {}
    CSize(int x, int y) : SIZE{x, y} {}
    CSize(SIZE s) : SIZE(s) {}  // NOLINT
    bool operator==(SIZE s) const { return cx == s.cx && cy == s.cy; }
    bool operator!=(SIZE s) const { return !(*this == s); }
};

class CPoint : public POINT {
public:
    CPoint() : POINT{0, 0} {}
    CPoint(int x0, int y0) : POINT{x0, y0} {}
    CPoint(POINT p) : POINT(p) {}  // NOLINT
    // Unpacks the position of a mouse message as signed 16-bit halves: 0x0014000A gives (10, 20),
    // and a low half of 0xFFFF gives x = -1, as happens left of the window's origin.
    CPoint(LPARAM lp) : POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)} {}  // NOLINT
    void Offset(int dx, int dy) { x += dx, y += dy; }
    bool operator==(POINT p) const { return x == p.x && y == p.y; }
    bool operator!=(POINT p) const { return !(*this == p); }
    CPoint operator+(SIZE s) const { return CPoint(x + s.cx, y + s.cy); }
    CPoint operator-(SIZE s) const { return CPoint(x - s.cx, y - s.cy); }
};

// Right and bottom lie just outside the rectangle, which is why Width is a plain difference and
// PtInRect tests them with <. {0, 0, 10, 10} holds (9, 9) but not (10, 10).
class CRect : public RECT {
public:
    CRect() : RECT{0, 0, 0, 0} {}
    CRect(int l, int t, int r, int b) : RECT{l, t, r, b} {}
    CRect(const RECT& r) : RECT(r) {}  // NOLINT
    CRect(LPCRECT r) : RECT(r ? *r : RECT{0, 0, 0, 0}) {}  // NOLINT
    // Turns a size into the far corner: point (10, 20) with size (30, 40) gives {10, 20, 40, 60}.
    CRect(POINT p, SIZE s) : RECT{p.x, p.y, p.x + s.cx, p.y + s.cy} {}
    // The corners are stored as given, not sorted; with b to the left of a, Width is negative and
    // PtInRect finds no point.
    CRect(POINT a, POINT b) : RECT{a.x, a.y, b.x, b.y} {}

    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    CSize Size() const { return CSize(Width(), Height()); }
    CPoint TopLeft() const { return CPoint(left, top); }
    CPoint BottomRight() const { return CPoint(right, bottom); }
    // Integer division drops the half toward zero: edges 0 and 5 give 2, edges -5 and 0 give -2.
    CPoint CenterPoint() const { return CPoint((left + right) / 2, (top + bottom) / 2); }
    // Empty means without area, also when the edges are reversed; null means four zeros. {5, 5, 5,
    // 9} is empty but not null.
    bool IsRectEmpty() const { return right <= left || bottom <= top; }
    bool IsRectNull() const { return left == 0 && top == 0 && right == 0 && bottom == 0; }
    bool PtInRect(POINT p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
    void SetRect(int l, int t, int r, int b) { left = l, top = t, right = r, bottom = b; }
    void SetRectEmpty() { SetRect(0, 0, 0, 0); }
    void OffsetRect(int dx, int dy) { left += dx, right += dx, top += dy, bottom += dy; }
    void OffsetRect(POINT p) { OffsetRect(p.x, p.y); }
    // Each side moves by the full amount, so the width grows by twice dx: {10, 10, 20, 20}
    // inflated by (2, 3) becomes {8, 7, 22, 23}.
    void InflateRect(int dx, int dy) { left -= dx, right += dx, top -= dy, bottom += dy; }
    void InflateRect(int l, int t, int r, int b) { left -= l, top -= t, right += r, bottom += b; }
    // Taking off more than half the width crosses the edges instead of stopping at zero;
    // IsRectEmpty then answers true.
    void DeflateRect(int dx, int dy) { InflateRect(-dx, -dy); }
    void DeflateRect(int l, int t, int r, int b) { InflateRect(-l, -t, -r, -b); }
    void NormalizeRect();
    bool IntersectRect(LPCRECT a, LPCRECT b);
    bool UnionRect(LPCRECT a, LPCRECT b);
    // Shifts by the distance from the present corner to the wanted one, so the size is kept.
    void MoveToXY(int x, int y) { OffsetRect(x - left, y - top); }
    bool operator==(const RECT& r) const { return left == r.left && top == r.top && right == r.right && bottom == r.bottom; }
    bool operator!=(const RECT& r) const { return !(*this == r); }
    // Lets a CRect be passed where a RECT pointer is expected; what the callee writes lands in
    // this object. A const CRect converts to the read-only pointer alone.
    operator LPRECT() { return this; }          // NOLINT
    operator LPCRECT() const { return this; }   // NOLINT
};

// Local time, to the second.
class CTime {
public:
    CTime() = default;
    CTime(time_t t) : t_(t) {}  // NOLINT
    CTime(int year, int month, int day, int hour, int minute, int second);
    CTime(const SYSTEMTIME& st);  // NOLINT
    static CTime GetCurrentTime();
    time_t GetTime() const { return t_; }
    int GetYear() const;
    int GetMonth() const;
    int GetDay() const;
    int GetHour() const;
    int GetMinute() const;
    int GetSecond() const;
    int GetDayOfWeek() const;  // 1 = Sunday
    bool GetAsSystemTime(SYSTEMTIME& st) const;
    // strftime's conversions.
    CString Format(LPCTSTR format) const;
    // Compares the stored seconds, so neither time zone nor daylight saving plays a part.
    bool operator==(const CTime& o) const { return t_ == o.t_; }
    bool operator<(const CTime& o) const { return t_ < o.t_; }

private:
    // std::tm counts months from 0, years from 1900 and weekdays from 0 = Sunday, so its fields
    // need adjusting before they can serve as calendar numbers or as the 1 = Sunday of
    // GetDayOfWeek.
    std::tm Local() const;
    time_t t_ = 0;
};
