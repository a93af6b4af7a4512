// The resource decoders: the tree's 8-bit bitmaps and icons, and every refusal of a file
// that does not hold what its headers say.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/TestSupport.h"
#include "platform/windows/Resources.h"
#include "platform/windows/WinGdi.h"
#include "platform/windows/WinUser.h"

namespace platform {
namespace {

std::vector<unsigned char> Read(const std::string& name) {
    return ReadWholeFileBytes(std::string(WINDOWS_TESTDATA) + "/" + name);
}

// Writes in place, low byte first as the decoders read, so the four bytes at that offset must
// already exist.
void Put32(std::vector<unsigned char>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
void Put16(std::vector<unsigned char>& b, size_t at, uint16_t v) {
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
}

TEST(ResourcesTest, AnEightBitBitmapDecodesBottomUpWithItsPalette) {
    std::vector<unsigned char> bmp = Read("bands8.bmp");
    ASSERT_FALSE(bmp.empty());
    DecodedImage image;
    ASSERT_TRUE(DecodeBmp(bmp.data(), bmp.size(), &image));
    EXPECT_EQ(image.width, 24);
    EXPECT_EQ(image.height, 16);
    EXPECT_EQ(image.bitsPerPixel, 8);
    const COLORREF bands[] = {RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 0, 255), RGB(255, 255, 255)};
    // Each band is six pixels wide. The check takes its first pixel in the top row and its last in
    // the bottom row: for k = 1 these are indices 6 and 15 * 24 + 11 = 371. A wrong stride or a
    // shifted column would show up here.
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(image.pixels[static_cast<size_t>(k) * 6], bands[k]);
        EXPECT_EQ(image.pixels[15 * 24 + static_cast<size_t>(k) * 6 + 5], bands[k]);
    }
}

TEST(ResourcesTest, AnIconKeepsItsMaskAsTransparency) {
    std::vector<unsigned char> ico = Read("square.ico");
    DecodedImage image;
    ASSERT_TRUE(DecodeIco(ico.data(), ico.size(), 32, 32, &image));
    EXPECT_EQ(image.width, 32);
    EXPECT_EQ(image.height, 32);
    // The corner is masked out and the centre is not. Index 16 * 32 + 16 is row 16, column 16.
    EXPECT_EQ(image.alpha[0], 0);
    EXPECT_EQ(image.alpha[16 * 32 + 16], 255);
    EXPECT_EQ(image.pixels[16 * 32 + 16], RGB(0, 0, 255));
}

TEST(ResourcesTest, FilesThatDoNotHoldWhatTheirHeadersSayAreRefused) {
    std::vector<unsigned char> good = Read("bands8.bmp");
    // Each case spoils one thing in a good file. The offsets count from the start of the file, so
    // the info header begins at 14: width is at 18, height at 22, planes at 26, bits a pixel at
    // 28, compression at 30 and colours used at 46.
    struct Case {
        const char* what;
        std::function<void(std::vector<unsigned char>&)> spoil;
    } cases[] = {
        {"empty", [](auto& b) { b.clear(); }},
        {"no BM", [](auto& b) { b[0] = 'X'; }},
        {"cut inside the info header", [](auto& b) { b.resize(30); }},
        {"pixels past the end", [](auto& b) { b.resize(b.size() - 10); }},
        {"pixel offset past the end", [](auto& b) { Put32(b, 10, 0xFFFFFFF0u); }},
        {"header size past the end", [](auto& b) { Put32(b, 14, 0x7FFFFFFFu); }},
        {"zero width", [](auto& b) { Put32(b, 18, 0); }},
        {"negative width", [](auto& b) { Put32(b, 18, 0xFFFFFFFFu); }},
        {"too many pixels", [](auto& b) { Put32(b, 18, 0x10000); Put32(b, 22, 0x10000); }},
        {"two planes", [](auto& b) { Put16(b, 26, 2); }},
        {"7 bits a pixel", [](auto& b) { Put16(b, 28, 7); }},
        {"unknown compression", [](auto& b) { Put32(b, 30, 9); }},
        {"palette of 300 colours", [](auto& b) { Put32(b, 46, 300); }},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> bad = good;
        c.spoil(bad);
        DecodedImage image;
        EXPECT_FALSE(DecodeBmp(bad.data(), bad.size(), &image)) << c.what;
        // A refusal must also leave the image reset, not half filled.
        EXPECT_EQ(image.width, 0) << c.what;
    }
    std::vector<unsigned char> ico = Read("square.ico");
    // The directory entry starts at 6, with its byte count at 14 and its offset at 18, and the
    // image is taken to start at 22. The cut-off mask case rewrites the byte count to match the
    // shorter file; otherwise the entry would be skipped for its bounds and the mask check never
    // reached.
    struct IconCase {
        const char* what;
        std::function<void(std::vector<unsigned char>&)> spoil;
    } icons[] = {
        {"not an icon file", [](auto& b) { Put16(b, 2, 2); }},
        {"no entries", [](auto& b) { Put16(b, 4, 0); }},
        {"entries past the end", [](auto& b) { Put16(b, 4, 5000); }},
        {"image past the end", [](auto& b) { Put32(b, 6 + 12, 0xFFFFFF00u); }},
        {"odd height", [](auto& b) { Put32(b, 22 + 8, 63); }},
        {"mask cut off", [](auto& b) { b.resize(b.size() - 100); Put32(b, 6 + 8, static_cast<uint32_t>(b.size() - 22)); }},
    };
    for (const IconCase& c : icons) {
        std::vector<unsigned char> bad = ico;
        c.spoil(bad);
        DecodedImage image;
        EXPECT_FALSE(DecodeIco(bad.data(), bad.size(), 32, 32, &image)) << c.what;
    }
}

TEST(ResourcesTest, TablesAreFoundByIdTheLatestFirst) {
    // Static, because the registry keeps pointers to the tables after this test returns.
    static const StringResource first[] = {{101, "&About Nesto..."}, {102, "old"}};
    static const StringResource second[] = {{102, "new"}};
    static const ResourceTable a{{}, first, nullptr}, b{{}, second, nullptr};
    AddResources(&a);
    AddResources(&b);
    // If this call moved the first table to the end, id 102 below would give "old".
    AddResources(&a);  // once only
    // Only the older table has 101, so the search must go on past the newer one.
    EXPECT_STREQ(FindString(101), "&About Nesto...");
    EXPECT_STREQ(FindString(102), "new");
    EXPECT_EQ(FindString(103), nullptr);
    char buffer[8];
    // The count leaves out the terminator: a buffer of 8 holds 7 characters and the closing zero.
    EXPECT_EQ(LoadStringA(nullptr, 101, buffer, sizeof buffer), 7);
    EXPECT_STREQ(buffer, "&About ");
    EXPECT_EQ(LoadStringA(nullptr, 999, buffer, sizeof buffer), 0);
}

}  // namespace
}  // namespace platform
