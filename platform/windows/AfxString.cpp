/*
 * Implements a byte string over std::string, with rectangle and local time helpers beside it.
 * Positions and counts are ints at the interface; those used to cut or insert are clamped or
 * checked before they become size_t, and a failed search gives -1. Null text arguments are mostly
 * read as empty strings. Direct editing uses a second buffer: GetBuffer copies the text out, and
 * the string itself changes only when ReleaseBuffer copies it back.
 */
#include "platform/windows/AfxString.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/kernel/Format.h"
#include "platform/windows/Resources.h"
#include "platform/windows/WinUser.h"

namespace {
const char kWhite[] = " \t\r\n\f\v";
// Folds ASCII only; bytes from 0x80 up are compared as they are, whatever the locale.
int Lower(int c) { return c < 0x80 ? std::tolower(c) : c; }
}  // namespace

int CString::Compare(LPCTSTR s) const {
    int r = std::strcmp(s_.c_str(), s ? s : "");
    // strcmp promises only a sign, so the result is reduced to exactly -1, 0 or 1.
    return r < 0 ? -1 : r > 0;
}

int CString::CompareNoCase(LPCTSTR s) const {
    // Unsigned bytes make values from 0x80 up sort after ASCII and keep them from being negative
    // when passed to Lower.
    const unsigned char* a = reinterpret_cast<const unsigned char*>(s_.c_str());
    const unsigned char* b = reinterpret_cast<const unsigned char*>(s ? s : "");
    for (;; ++a, ++b) {
        int x = Lower(*a), y = Lower(*b);
        if (x != y) return x < y ? -1 : 1;
        // Both bytes are equal here, so a zero means both strings ended together.
        if (!x) return 0;
    }
}

CString CString::Mid(int first) const { return Mid(first, GetLength()); }

CString CString::Mid(int first, int count) const {
    // first is clamped before it limits count, so the upper bound cannot be negative. Mid(3, 10)
    // of "hello" becomes first 3, count 2 and gives "lo".
    first = std::clamp(first, 0, GetLength());
    count = std::clamp(count, 0, GetLength() - first);
    return CString(s_.substr(static_cast<size_t>(first), static_cast<size_t>(count)));
}

CString CString::Left(int count) const { return Mid(0, count); }

CString CString::Right(int count) const {
    // Clamped here because the start position is computed from it: Right(9) of "hello" would
    // otherwise start at -4.
    count = std::clamp(count, 0, GetLength());
    return Mid(GetLength() - count, count);
}

int CString::Find(char c, int start) const {
    // A start equal to the length is allowed and simply finds no character.
    if (start < 0 || start > GetLength()) return -1;
    size_t at = s_.find(c, static_cast<size_t>(start));
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

int CString::Find(LPCTSTR s, int start) const {
    if (!s || start < 0 || start > GetLength()) return -1;
    size_t at = s_.find(s, static_cast<size_t>(start));
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

int CString::ReverseFind(char c) const {
    size_t at = s_.rfind(c);
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

int CString::FindOneOf(LPCTSTR chars) const {
    if (!chars) return -1;
    size_t at = s_.find_first_of(chars);
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

CString CString::SpanIncluding(LPCTSTR chars) const {
    // No match means that the whole string consists of the given characters, so all of it is
    // returned. A null set gives an empty result, while SpanExcluding with a null set returns
    // everything.
    size_t n = chars ? s_.find_first_not_of(chars) : 0;
    return Left(n == std::string::npos ? GetLength() : static_cast<int>(n));
}

CString CString::SpanExcluding(LPCTSTR chars) const {
    size_t n = chars ? s_.find_first_of(chars) : std::string::npos;
    return Left(n == std::string::npos ? GetLength() : static_cast<int>(n));
}

CString& CString::MakeUpper() {
    for (char& c : s_)
        if (static_cast<unsigned char>(c) < 0x80) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return *this;
}

CString& CString::MakeLower() {
    for (char& c : s_)
        if (static_cast<unsigned char>(c) < 0x80) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return *this;
}

CString& CString::MakeReverse() {
    std::reverse(s_.begin(), s_.end());
    return *this;
}

int CString::Replace(char from, char to) {
    int n = 0;
    for (char& c : s_)
        if (c == from) c = to, ++n;
    return n;
}

int CString::Replace(LPCTSTR from, LPCTSTR to) {
    // An empty search text would match at each position and never finish.
    if (!from || !*from) return 0;
    // Copied first, since either pointer may point into the string being changed.
    std::string f = from, t = to ? to : "";
    int n = 0;
    // The search resumes after the inserted text, so a replacement is never searched again.
    // Replacing "a" by "aa" in "aba" gives "aabaa" and a count of 2.
    for (size_t at = s_.find(f); at != std::string::npos; at = s_.find(f, at + t.size())) {
        s_.replace(at, f.size(), t);
        ++n;
    }
    return n;
}

int CString::Remove(char c) {
    size_t before = s_.size();
    s_.erase(std::remove(s_.begin(), s_.end(), c), s_.end());
    return static_cast<int>(before - s_.size());
}

int CString::Insert(int index, char c) {
    index = std::clamp(index, 0, GetLength());
    s_.insert(static_cast<size_t>(index), 1, c);
    return GetLength();
}

int CString::Insert(int index, LPCTSTR s) {
    index = std::clamp(index, 0, GetLength());
    if (s) s_.insert(static_cast<size_t>(index), s);
    return GetLength();
}

int CString::Delete(int index, int count) {
    // A position outside the string deletes nothing; a count reaching past the end is cut by
    // erase.
    if (index < 0 || index >= GetLength() || count <= 0) return GetLength();
    s_.erase(static_cast<size_t>(index), static_cast<size_t>(count));
    return GetLength();
}

CString& CString::Trim() { return TrimRight().TrimLeft(); }
CString& CString::Trim(char c) { return TrimRight(c).TrimLeft(c); }
CString& CString::Trim(LPCTSTR chars) { return TrimRight(chars).TrimLeft(chars); }
CString& CString::TrimLeft() { return TrimLeft(kWhite); }
CString& CString::TrimLeft(char c) {
    // A one-character set; a zero character makes it empty, and nothing is trimmed.
    char set[2] = {c, 0};
    return TrimLeft(set);
}
CString& CString::TrimLeft(LPCTSTR chars) {
    size_t at = s_.find_first_not_of(chars ? chars : "");
    // No match means that only trimmed characters are present, so the whole string goes.
    s_.erase(0, at == std::string::npos ? s_.size() : at);
    return *this;
}
CString& CString::TrimRight() { return TrimRight(kWhite); }
CString& CString::TrimRight(char c) {
    char set[2] = {c, 0};
    return TrimRight(set);
}
CString& CString::TrimRight(LPCTSTR chars) {
    size_t at = s_.find_last_not_of(chars ? chars : "");
    // Keeps everything up to the last character outside the set: for "ab  " that is index 1, and
    // erasing starts at 2.
    s_.erase(at == std::string::npos ? 0 : at + 1);
    return *this;
}

// Returns the next token and moves start past it; start becomes -1 once none is left, so loop
// until then. Runs of delimiters are skipped, so no empty token is returned before the end. For
// "a,b" with "," the calls give "a" with start 2, "b" with start 3, then an empty string with
// start -1.
CString CString::Tokenize(LPCTSTR delimiters, int& start) const {
    std::string d = delimiters ? delimiters : "";
    if (start < 0 || start >= GetLength()) {
        start = -1;
        return CString();
    }
    size_t from = s_.find_first_not_of(d, static_cast<size_t>(start));
    if (from == std::string::npos) {
        start = -1;
        return CString();
    }
    size_t to = s_.find_first_of(d, from);
    if (to == std::string::npos) to = s_.size();
    start = static_cast<int>(to == s_.size() ? to : to + 1);
    return CString(s_.substr(from, to - from));
}

void CString::FormatV(LPCTSTR format, va_list args) {
    va_list copy;
    // A va_list can be walked only once, and a long result needs a second pass with args.
    va_copy(copy, args);
    char small[256];
    int n = platform::FormatV(small, sizeof small, format ? format : "", copy);
    va_end(copy);
    if (n < 0) {
        s_.clear();
        return;
    }
    // n is the full length without the terminator. At 255 the text fits in small; at 256 it needs
    // the second pass with 257 bytes.
    if (static_cast<size_t>(n) < sizeof small) {
        s_.assign(small, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    platform::FormatV(big.data(), big.size(), format, args);
    big.resize(static_cast<size_t>(n));
    // The text is replaced only after formatting, so an argument may point to this string's own
    // characters.
    s_ = std::move(big);
}

void CString::Format(LPCTSTR format, ...) {
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

void CString::AppendFormat(LPCTSTR format, ...) {
    // Formatted separately, so a formatting failure appends nothing and keeps the existing text.
    CString more;
    va_list args;
    va_start(args, format);
    more.FormatV(format, args);
    va_end(args);
    s_ += more.s_;
}

BOOL CString::LoadString(UINT id) {
    const char* s = platform::FindString(id);
    // An unknown id leaves the current text untouched.
    if (!s) return FALSE;
    s_ = s;
    return TRUE;
}

LPTSTR CString::GetBuffer(int minLength) {
    // Starts again from the stored text, so a second call before ReleaseBuffer drops edits made in
    // the first buffer.
    buffer_ = s_;
    // One extra byte holds the terminator: "abc" with minLength 10 gives 11 bytes.
    buffer_.resize(std::max<size_t>(buffer_.size(), static_cast<size_t>(std::max(0, minLength))) + 1, '\0');
    buffered_ = true;
    return buffer_.data();
}

LPTSTR CString::GetBufferSetLength(int length) {
    GetBuffer(length);
    buffer_[static_cast<size_t>(std::max(0, length))] = '\0';
    return buffer_.data();
}

void CString::ReleaseBuffer(int length) {
    // Without a GetBuffer before it this does nothing, so a stray call cannot empty the string.
    if (!buffered_) return;
    // A negative length means that the text ends at the first zero byte.
    size_t n = length < 0 ? std::strlen(buffer_.c_str()) : std::min<size_t>(static_cast<size_t>(length), buffer_.size());
    s_.assign(buffer_.data(), n);
    buffer_.clear();
    buffered_ = false;
}

void CRect::NormalizeRect() {
    if (left > right) std::swap(left, right);
    if (top > bottom) std::swap(top, bottom);
}

bool CRect::IntersectRect(LPCRECT a, LPCRECT b) {
    return ::IntersectRect(this, a, b) != FALSE;
}

bool CRect::UnionRect(LPCRECT a, LPCRECT b) { return ::UnionRect(this, a, b) != FALSE; }

CTime::CTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    // std::tm counts years from 1900 and months from 0; the getters add the same offsets back.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // Negative lets mktime work out whether daylight saving applies on that date.
    t.tm_isdst = -1;
    t_ = std::mktime(&t);
}

CTime::CTime(const SYSTEMTIME& st) : CTime(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond) {}

CTime CTime::GetCurrentTime() { return CTime(std::time(nullptr)); }

std::tm CTime::Local() const {
    std::tm t{};
    // Fills the caller's structure instead of the shared one that localtime returns.
    localtime_r(&t_, &t);
    return t;
}

int CTime::GetYear() const { return Local().tm_year + 1900; }
int CTime::GetMonth() const { return Local().tm_mon + 1; }
int CTime::GetDay() const { return Local().tm_mday; }
int CTime::GetHour() const { return Local().tm_hour; }
int CTime::GetMinute() const { return Local().tm_min; }
int CTime::GetSecond() const { return Local().tm_sec; }
// Counts from 1 for Sunday, whereas SYSTEMTIME below takes the weekday from 0 and so gets tm_wday
// unchanged.
int CTime::GetDayOfWeek() const { return Local().tm_wday + 1; }

bool CTime::GetAsSystemTime(SYSTEMTIME& st) const {
    std::tm t = Local();
    st = SYSTEMTIME{static_cast<WORD>(t.tm_year + 1900), static_cast<WORD>(t.tm_mon + 1), static_cast<WORD>(t.tm_wday),
                    static_cast<WORD>(t.tm_mday), static_cast<WORD>(t.tm_hour), static_cast<WORD>(t.tm_min),
                    static_cast<WORD>(t.tm_sec), 0};
    return true;
}

CString CTime::Format(LPCTSTR format) const {
    std::tm t = Local();
    char buffer[512];
    // strftime returns 0 when the result does not fit in 512 bytes, so text that is too long comes
    // back as an empty string.
    size_t n = std::strftime(buffer, sizeof buffer, format ? format : "", &t);
    return CString(buffer, static_cast<int>(n));
}
