// CString: the printf dialect, trimming, searching and buffers.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/windows/AfxString.h"

namespace {

TEST(AfxStringTest, FormatSpeaksTheLayersDialectAtAnyLength) {
    CString s;
    s.Format("%s  %0.2f %s", "image.img", 1.0, "GB");
    EXPECT_EQ(s, CString("image.img  1.00 GB"));
    s.Format("Recv/Total CheckSum: %08X / %08X", 0xABCu, 0u);
    EXPECT_EQ(s, CString("Recv/Total CheckSum: 00000ABC / 00000000"));
    // 5000000000 does not fit in 32 bits, so an argument read at the wrong width would show here.
    s.Format("%I64d bytes, [%C: %s]", 5000000000LL, 'C', "NTFS");
    EXPECT_EQ(s, CString("5000000000 bytes, [C: NTFS]"));
    // 1000 characters plus one digit make 1001, which a fixed buffer of 1000 would cut.
    std::string big(1000, 'x');
    s.Format("%s%d", big.c_str(), 7);
    EXPECT_EQ(s.GetLength(), 1001);
    s.AppendFormat("%d%%", 37);
    EXPECT_EQ(s.Right(3), CString("37%"));
}

TEST(AfxStringTest, TrimSearchAndCompare) {
    struct Case {
        const char* in;
        const char* trimmed;
    } cases[] = {{"  64262 \t", "64262"}, {"\r\n", ""}, {"a b", "a b"}, {"", ""}};
    for (const Case& c : cases) {
        CString s(c.in);
        EXPECT_EQ(s.Trim(), CString(c.trimmed)) << c.in;
    }
    CString path("D:\\images\\boot\\pxelinux.0");
    int cut = path.ReverseFind('\\');
    EXPECT_EQ(path.Left(cut), CString("D:\\images\\boot"));
    EXPECT_EQ(path.Mid(cut + 1), CString("pxelinux.0"));
    EXPECT_EQ(path.Mid(100), CString(""));
    EXPECT_EQ(path.Left(-3), CString(""));
    EXPECT_EQ(CString("00:1A:2b").CompareNoCase("00:1a:2B"), 0);
    // The words differ only in bytes beyond ASCII, which ignoring letter case must not make equal.
    EXPECT_NE(CString("镜像").CompareNoCase("镜象"), 0);
    CString r("a.b.c");
    // The replacement contains the searched text, so the scan must go on behind each insertion or
    // it would not end.
    EXPECT_EQ(r.Replace(".", ".."), 2);
    EXPECT_EQ(r, CString("a..b..c"));
    int start = 0;
    CString parts("10.0.254.7");
    EXPECT_EQ(parts.Tokenize(".", start), CString("10"));
    EXPECT_EQ(parts.Tokenize(".", start), CString("0"));
}

TEST(AfxStringTest, BuffersTakeTheirTextBack) {
    CString s("old");
    char* b = s.GetBuffer(16);
    std::strcpy(b, "192.168.11.1");
    s.ReleaseBuffer();
    EXPECT_EQ(s, CString("192.168.11.1"));
    b = s.GetBuffer(4);
    b[2] = 0;
    s.ReleaseBuffer();
    EXPECT_EQ(s, CString("19"));
    s.GetBuffer(10);
    // An explicit length wins over the terminator: one character of "19" remains.
    s.ReleaseBuffer(1);
    EXPECT_EQ(s, CString("1"));
}

}  // namespace
