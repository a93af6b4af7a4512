/*
 * Runs the formatter over a table of Windows formats and over texts longer than the buffers it
 * writes to.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "platform/Win32.h"

using platform::FormatString;

// The rows are formatted while the table is built, so the loop only compares. The 64-bit limits
// would expose a conversion that reads just 32 bits of its argument.
TEST(Format, WindowsDialectTable) {
    struct Case {
        std::string got;
        const char* expected;
    };
    const Case cases[] = {
        {FormatString("%I64d", INT64_MIN), "-9223372036854775808"},
        {FormatString("%I64d", INT64_MAX), "9223372036854775807"},
        {FormatString("%I64u", UINT64_MAX), "18446744073709551615"},
        {FormatString("%I64X", static_cast<uint64_t>(INT64_MIN)), "8000000000000000"},
        {FormatString("%I64X", UINT64_MAX), "FFFFFFFFFFFFFFFF"},
        {FormatString("%I64x", 0xABCDEF0123ULL), "abcdef0123"},
        {FormatString("%10I64d|", 42LL), "        42|"},
        {FormatString("%C", 'Z'), "Z"},
        {FormatString("[%C%C]", 'o', 'k'), "[ok]"},
        {FormatString("%ld", static_cast<LONG>(-5)), "-5"},
        {FormatString("%lu", static_cast<DWORD>(0xFFFFFFFFu)), "4294967295"},
        {FormatString("%ld %d", static_cast<LONG>(7), 8), "7 8"},  // 32-bit long keeps later arguments in place
        {FormatString("%0.3f", 2.0 / 3.0), "0.667"},
        {FormatString("%.2f%%", 12.345), "12.35%"},
        {FormatString("%s", "text"), "text"},
        {FormatString("%-6s|", "ab"), "ab    |"},
        {FormatString("%%"), "%"},
        {FormatString("100%% of %I64u", 5ULL), "100% of 5"},
        {FormatString("%I32d", -1), "-1"},
        {FormatString("%08X", 0xBEEFu), "0000BEEF"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Format, LongTextsAreNotCut) {
    std::string big(2000, 'x');
    // With its brackets the text has 2002 characters, more than FormatString's 512-byte buffer, so
    // this goes through the second pass.
    EXPECT_EQ(FormatString("<%s>", big.c_str()), "<" + big + ">");
    char small[8];
    // 123456789012 has 12 digits: the call returns that full length, while the 8-byte buffer takes
    // 7 digits and the terminator.
    EXPECT_EQ(platform::Format(small, sizeof(small), "%I64d", 123456789012LL), 12);
    EXPECT_STREQ(small, "1234567");
}
