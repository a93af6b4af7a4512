/*
 * Checks the record encoders and decoders against each other and against fixed byte offsets, then
 * the arithmetic that splits a file into chunks. FileRecordBytes builds a whole file record, which
 * the file tests decode as it stands or after a length field is patched. The refusal tests pass a
 * shortened bytesLeft or a damaged copy and expect ERROR_INVALID_DATA. The tests share no state:
 * each builds its own buffers, so they can run in any order.
 */
#include "disk/records/DeviceBase.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "disk/records/RecordTestSupport.h"
#include "platform/kernel/LittleEndian.h"

using platform::GetU32Le;
using platform::GetU64Le;
using platform::PutU32Le;

namespace {

// Splits a 64-bit value into the two words of a FILETIME: 0x01D0000000000002 gives the low word 2
// and the high word 0x01D00000.
FILETIME Time(uint64_t value) {
    return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

// Returns one whole file record: 60 header bytes, the name with its NUL, then the chunk. The
// encoder writes just the header and the name, so the chunk is copied in at the offset it
// returned. nameLength is left at 0; the size expected below is reached only when the encoder
// measures the name itself.
std::vector<uint8_t> FileRecordBytes(const char* name, uint64_t fileSize, uint64_t offset,
                                     const std::vector<uint8_t>& chunk) {
    FileRecord record;
    record.attributes = FILE_ATTRIBUTE_ARCHIVE;
    record.rootIndex = 2;
    // The three times differ in their low words, so two fields swapped in the layout would show in
    // the round trip.
    record.creationTime = Time(0x01D0000000000001ull);
    record.lastAccessTime = Time(0x01D0000000000002ull);
    record.lastWriteTime = Time(0x01D0000000000003ull);
    record.fileSize = fileSize;
    record.chunkOffset = offset;
    record.chunkLength = static_cast<uint32_t>(chunk.size());
    record.name = name;
    std::vector<uint8_t> bytes(60 + std::strlen(name) + 1 + chunk.size());
    uint32_t header = EncodeFileRecordHeader(bytes.data(), static_cast<uint32_t>(bytes.size()), record);
    EXPECT_EQ(header, 60 + std::strlen(name) + 1);
    std::copy(chunk.begin(), chunk.end(), bytes.begin() + header);
    return bytes;
}

TEST(RecordStreams, FileRecordRoundTripsWithSizesAbove4GB) {
    std::vector<uint8_t> chunk = {1, 2, 3, 4, 5};
    // Both values need more than 32 bits, and the chunk ends at 5 GB + 4101, inside the 6 GB file,
    // as the decoder demands.
    std::vector<uint8_t> bytes = FileRecordBytes("dir\\big.bin", 6ull << 30, (5ull << 30) + 4096, chunk);
    EXPECT_EQ(GetU32Le(bytes.data()), FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(GetU32Le(bytes.data() + 4), 0u);
    EXPECT_EQ(GetU32Le(bytes.data() + 8), 2u);
    EXPECT_EQ(GetU64Le(bytes.data() + 12), 0x01D0000000000001ull);
    EXPECT_EQ(GetU64Le(bytes.data() + 28), 0x01D0000000000003ull);
    EXPECT_EQ(GetU64Le(bytes.data() + 36), 6ull << 30);
    EXPECT_EQ(GetU64Le(bytes.data() + 44), (5ull << 30) + 4096);
    EXPECT_EQ(GetU32Le(bytes.data() + 52), 5u);
    // The stored name length counts the NUL: 11 characters and 1.
    EXPECT_EQ(GetU32Le(bytes.data() + 56), 12u);
    EXPECT_FALSE(IsFolderRecord(bytes.data()));

    FileRecord record;
    ASSERT_EQ(DecodeFileRecord(bytes.data(), static_cast<uint32_t>(bytes.size()), &record), 0);
    EXPECT_EQ(record.length, bytes.size());
    EXPECT_STREQ(record.name, "dir\\big.bin");
    EXPECT_EQ(record.fileSize, 6ull << 30);
    EXPECT_EQ(record.chunkOffset, (5ull << 30) + 4096);
    EXPECT_EQ(record.lastAccessTime.dwLowDateTime, 2u);
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), record.chunk));
}

TEST(RecordStreams, EmptyFileIsOneRecordWithoutChunk) {
    std::vector<uint8_t> bytes = FileRecordBytes("empty", 0, 0, {});
    FileRecord record;
    ASSERT_EQ(DecodeFileRecord(bytes.data(), static_cast<uint32_t>(bytes.size()), &record), 0);
    EXPECT_EQ(record.chunkLength, 0u);
    // 60 for the header, 5 for the name and 1 for its NUL.
    EXPECT_EQ(record.length, 66u);
}

TEST(RecordStreams, FolderAndDiskBlockRecordsRoundTrip) {
    FolderRecord folder;
    // The directory bit is left out on purpose: the encoder adds it, and without it the record
    // would not be taken for a folder.
    folder.attributes = FILE_ATTRIBUTE_HIDDEN;
    folder.rootIndex = 1;
    folder.lastWriteTime = Time(77);
    folder.name = "a\\b";
    uint8_t bytes[64] = {};
    ASSERT_EQ(EncodeFolderRecord(bytes, sizeof bytes, folder), 44u);
    // One byte less than the 40 + 4 needed. The refused call must leave the buffer alone, because
    // the record encoded before it is decoded below.
    EXPECT_EQ(EncodeFolderRecord(bytes, 43, folder), 0u);
    EXPECT_TRUE(IsFolderRecord(bytes));
    FolderRecord decoded;
    ASSERT_EQ(DecodeFolderRecord(bytes, 44, &decoded), 0);
    EXPECT_EQ(decoded.attributes, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(decoded.rootIndex, 1u);
    EXPECT_EQ(decoded.lastWriteTime.dwLowDateTime, 77u);
    EXPECT_STREQ(decoded.name, "a\\b");
    EXPECT_EQ(decoded.length, 44u);

    std::vector<uint8_t> block(12 + 1024);
    ASSERT_EQ(EncodeDiskBlockHeader(block.data(), static_cast<uint32_t>(block.size()), 5, 100, 2), 12u);
    // The room has to cover the sectors too, 12 + 2 x 512 = 1036 bytes, although the call writes
    // just the 12 bytes of the header.
    EXPECT_EQ(EncodeDiskBlockHeader(block.data(), static_cast<uint32_t>(block.size()) - 1, 5, 100, 2), 0u);
    DiskBlockRecord record;
    // One record whose length is the whole payload is consumed at once.
    ASSERT_EQ(DecodeDiskBlockRecord(block.data(), static_cast<uint32_t>(block.size()), &record), 0);
    EXPECT_EQ(record.partition, 5u);
    EXPECT_EQ(record.firstSector, 100u);
    EXPECT_EQ(record.sectorCount, 2u);
    EXPECT_EQ(record.length, block.size());
    // The decoded record points into the payload instead of holding a copy, so the payload must
    // outlive it.
    EXPECT_EQ(record.sectors, block.data() + 12);
}

TEST(RecordStreams, RefusesRecordsThatReachPastThePayload) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t bytesLeft;
        int (*decode)(const uint8_t*, uint32_t);
    };
    // The three decoders fill different record types. These lambdas capture nothing, so they
    // convert to the one function pointer type that the table stores.
    auto disk = [](const uint8_t* p, uint32_t n) {
        DiskBlockRecord r;
        return DecodeDiskBlockRecord(p, n, &r);
    };
    auto folder = [](const uint8_t* p, uint32_t n) {
        FolderRecord r;
        return DecodeFolderRecord(p, n, &r);
    };
    auto file = [](const uint8_t* p, uint32_t n) {
        FileRecord r;
        return DecodeFileRecord(p, n, &r);
    };
    std::vector<uint8_t> block(12 + 512);
    EncodeDiskBlockHeader(block.data(), 524, 1, 0, 1);
    std::vector<uint8_t> hugeBlock = block;
    PutU32Le(hugeBlock.data() + 8, 0xFFFFFFFFu);
    std::vector<uint8_t> folderBytes(44);
    FolderRecord f;
    f.name = "abc";
    EncodeFolderRecord(folderBytes.data(), 44, f);
    std::vector<uint8_t> folderLong = folderBytes;
    // In 32 bits 40 + 0xFFFFFFFF wraps to 39, which would seem to fit into 44 bytes; the length
    // check must not wrap.
    PutU32Le(folderLong.data() + 36, 0xFFFFFFFFu);
    std::vector<uint8_t> folderNoZero = folderBytes;
    // Byte 43 is the name's NUL: the name starts at 40 and "abc" takes three bytes.
    folderNoZero[43] = 'x';
    std::vector<uint8_t> folderAsFile = folderBytes;
    PutU32Le(folderAsFile.data(), 0);
    std::vector<uint8_t> fileBytes = FileRecordBytes("f", 100, 0, {9, 9, 9});
    std::vector<uint8_t> fileChunkLong = fileBytes;
    // The record has 60 + 2 + 3 = 65 bytes. With this chunk length a 32-bit sum would wrap to 46
    // and pass; with the name length patched below it would wrap to 47.
    PutU32Le(fileChunkLong.data() + 52, 0xFFFFFFF0u);
    std::vector<uint8_t> fileNameLong = fileBytes;
    PutU32Le(fileNameLong.data() + 56, 0xFFFFFFF0u);
    // The chunk would end at 98 + 3 = 101 in a file of 100 bytes. In the next record the end, 2^64
    // - 2 + 3, wraps to 1 in 64 bits and would look as if it lay inside the file.
    std::vector<uint8_t> fileBeyondSize = FileRecordBytes("f", 100, 98, {9, 9, 9});
    std::vector<uint8_t> fileOffsetNear2to64 = FileRecordBytes("f", ~0ull, ~0ull - 1, {9, 9, 9});
    const Case cases[] = {
        {"disk block header cut", block, 11, disk},
        {"disk block sectors cut", block, 523, disk},
        {"disk block count near 2^32", hugeBlock, 524, disk},
        {"folder header cut", folderBytes, 39, folder},
        {"folder name cut", folderBytes, 43, folder},
        {"folder name length near 2^32", folderLong, 44, folder},
        {"folder name without zero", folderNoZero, 44, folder},
        {"folder without the directory bit", folderAsFile, 44, folder},
        {"file header cut", fileBytes, 59, file},
        {"file chunk cut", fileBytes, static_cast<uint32_t>(fileBytes.size() - 1), file},
        {"file chunk length near 2^32", fileChunkLong, static_cast<uint32_t>(fileChunkLong.size()), file},
        {"file name length near 2^32", fileNameLong, static_cast<uint32_t>(fileNameLong.size()), file},
        {"chunk beyond the file size", fileBeyondSize, static_cast<uint32_t>(fileBeyondSize.size()), file},
        {"chunk offset near 2^64", fileOffsetNear2to64, static_cast<uint32_t>(fileOffsetNear2to64.size()), file},
        {"file with the directory bit", folderBytes, 44, file},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.decode(c.bytes.data(), c.bytesLeft), ERROR_INVALID_DATA);
    }
}

// The decoder applies the record name rule (its own test is RecordNameTest.cpp).
TEST(RecordStreams, RefusesFileRecordsWhoseNamesLeaveTheirRoot) {
    for (const recordtest::NameCase& c : recordtest::kRecordNames) {
        // File size and chunk are empty, so the name alone decides the result. FileRecordBytes
        // expects the encoder to write every one of these names, which leaves the refusal to the
        // decoder.
        std::vector<uint8_t> bytes = FileRecordBytes(c.name, 0, 0, {});
        FileRecord record;
        EXPECT_EQ(DecodeFileRecord(bytes.data(), static_cast<uint32_t>(bytes.size()), &record) == 0, c.safe) << c.name;
    }
}

TEST(RecordStreams, FileChunksFollowTheReadersRule) {
    struct Case {
        uint32_t freeRoom;
        uint32_t header;
        uint64_t remaining;
        FileChunkPlan plan;
    };
    // The plans list newBuffer, chunkLength and last. The rest of the file is taken whenever it
    // fits behind the header; otherwise the chunk is the largest multiple of 4096 that fits, and a
    // new buffer is asked for when not even 4096 bytes do. For 10000 and 100, 9900 bytes are free
    // and 8192 are used; a full payload gives 255 x 4096 = 1044480. The low 32 bits of 1 << 33 are
    // 0, so a remaining size cut to 32 bits would pass for an empty file.
    const Case cases[] = {
        {70, 71, 0, {true, 0, false}},              // header does not fit
        {71, 71, 0, {false, 0, true}},              // empty file: header alone
        {582, 71, 513, {true, 0, false}},           // more than 512 left, room for less than 512
        {582, 71, 511, {false, 511, true}},         // the rest fits although the room is small
        {600, 71, 513, {false, 513, true}},
        {583, 71, 512, {false, 512, true}},         // exactly the rest fits
        {3000, 71, 2929, {false, 2929, true}},      // the rest fits below 4096
        {3000, 71, 2930, {true, 0, false}},         // not the rest and less than 4096 of room
        {10000, 100, 1ull << 33, {false, 8192, false}},
        {RECORD_PAYLOAD_MAX, 100, 1ull << 33, {false, (RECORD_PAYLOAD_MAX - 100) / 4096 * 4096, false}},
    };
    for (const Case& c : cases) {
        FileChunkPlan plan = PlanFileChunk(c.freeRoom, c.header, c.remaining);
        SCOPED_TRACE(testing::Message() << c.freeRoom << " " << c.header << " " << c.remaining);
        EXPECT_EQ(plan.newBuffer, c.plan.newBuffer);
        EXPECT_EQ(plan.chunkLength, c.plan.chunkLength);
        EXPECT_EQ(plan.last, c.plan.last);
    }
}

}  // namespace
