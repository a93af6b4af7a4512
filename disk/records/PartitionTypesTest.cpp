/*
 * Checks the type name table row by row, then some names and the exact set of types called
 * "Unused". GetPartitionTypeName indexes the table directly, so a row out of place would give
 * wrong names.
 */
#include "disk/records/PartitionTypes.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(PartitionTypes, EveryRowHoldsItsOwnType) {
    // The counter is wider than a byte: a uint8_t would wrap from 255 to 0 and never end the loop.
    for (uint32_t t = 0; t < 256; ++t) {
        EXPECT_EQ(PartitionTypeName[t].type, t);
        ASSERT_NE(PartitionTypeName[t].name, nullptr);
        EXPECT_GT(std::strlen(PartitionTypeName[t].name), 0u) << t;
    }
}

TEST(PartitionTypes, NamesTypesAsListed) {
    struct Case {
        uint8_t type;
        const char* name;
    } cases[] = {
        {0x00, "Empty"},
        {0x05, "Extended"},
        {0x07, "NTFS"},
        {0x0C, "FAT32"},
        {0x0D, "Unused"},
        {0x0E, "FAT16"},
        {0x43, "Linux native "},
        {0x83, "Linux native partition"},
        {0x85, "Linux extended"},
        {0xA5, "BSD/386, 386BSD, NetBSD, FreeBSD"},
        {0xF8, "Unused"},
        {0xFF, "Xenix Bad Block Table"},
    };
    // Names are compared in full, the trailing space of type 0x43 included; int() prints the type
    // as a number.
    for (const Case& c : cases) EXPECT_STREQ(GetPartitionTypeName(c.type), c.name) << int(c.type);
}

TEST(PartitionTypes, UnlistedTypesAreUnused) {
    const uint8_t unused[] = {0x0D, 0x13, 0x15, 0x19, 0x1A, 0x1D, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x25, 0x26,
                              0x28, 0x29, 0x2C, 0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x33, 0x34, 0x36, 0x37, 0x3E,
                              0x3F, 0x49, 0x4B, 0x58, 0x59, 0x5A, 0x5B, 0x5D, 0x5E, 0x5F, 0x60, 0x62, 0x6A,
                              0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x71, 0x73, 0x76, 0x79, 0x7A, 0x7B, 0x7C, 0x7D,
                              0x7E, 0x7F, 0x89, 0x8F, 0x96, 0x9C, 0x9D, 0xA2, 0xAC, 0xAD, 0xB2, 0xB5, 0xB9,
                              0xBA, 0xBD, 0xD2, 0xD3, 0xD7, 0xD9, 0xDC, 0xE0, 0xE2, 0xE7, 0xE9, 0xEA, 0xED,
                              0xF3, 0xF7, 0xF8};
    int count = 0;
    for (uint32_t t = 0; t < 256; ++t)
        if (std::strcmp(PartitionTypeName[t].name, "Unused") == 0) ++count;
    // The count catches an "Unused" row that is not listed, the loop below a listed type with
    // another name. Elements are one byte each, so sizeof counts them.
    EXPECT_EQ(count, static_cast<int>(sizeof(unused)));
    for (uint8_t t : unused) EXPECT_STREQ(GetPartitionTypeName(t), "Unused") << int(t);
}
