/*
 * Checks the image file class from both sides: what it writes is decoded by a separate test
 * reader, and what it reads is compared with the packets that went in. Tests write a small image
 * into a temporary folder, through WriteImage or step by step as OpenWrite, WritePacket,
 * FinishImage and MarkComplete, then open it with OpenRead and ask for packets. Small directory
 * sizes bring block boundaries and full directories within reach of a few packets. Failure tests
 * patch or shrink the file's bytes and check the return code, often with the logged message.
 */
#include "imagestore/DataFile.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <memory>
#include <vector>

#include "imagestore/CompressCls.h"
#include "imagestore/FolderDataFile.h"
#include "imagestore/ImageTestSupport.h"
#include "platform/testing/LogCapture.h"

using imagetest::MakePackets;
using imagetest::ReadImage;
using imagetest::WriteImage;
using platform::LogCapture;

namespace {

// GoogleTest builds a new fixture for each test, so the file name a.img can be reused: every test
// has its own folder and its own device.
class DataFileTest : public ::testing::Test {
protected:
    // A folder image stores the device's roots in its header, so a single short root keeps the
    // header area to one unit of 4096 bytes.
    void SetUp() override { device.roots = {dir.path()}; }

    platform::TempDir dir;
    imagetest::FakeDevice device;
    CCompressCls codec;
};

// Comparing with ReadImage instead of the class's own OpenRead matters: a mistake made alike in
// writing and reading would cancel out in a round trip, but shows here.
TEST_F(DataFileTest, WritesTheFormatThatAnIndependentReaderDecodes) {
    std::string path = dir / "a.img";
    auto packets = MakePackets(8);
    ASSERT_EQ(WriteImage(path, &device, packets, 5, 3), 0);

    ReadImage file(path);
    EXPECT_EQ(file.magic, IMAGE_MAGIC);
    EXPECT_EQ(file.type, IMAGE_TYPE_FOLDER);
    EXPECT_EQ(file.unit, 4096u);
    EXPECT_EQ(file.headLength, 4096u);
    EXPECT_EQ(file.topDirMax, 5u);
    EXPECT_EQ(file.secDirMax, 3u);
    EXPECT_EQ(file.packetCount, 8u);
    ASSERT_EQ(file.packets, packets);
    // The check sum is the XOR of the packets' CRC-32 values, so it can be built up packet by
    // packet and does not depend on their order.
    EXPECT_EQ(file.checkSum, file.XorOfPacketCrcs());
    // The file size field counts packet bytes only. Header, directories and the padding between
    // blocks are left out, so it is smaller than the file's length on disk.
    EXPECT_EQ(file.fileSize, file.SumOfPacketLengths());

    // Three blocks of 3, 3 and 2 packets; block 0 right after the first-level directory,
    // each later one at the next multiple of 4096 after the previous block's last packet.
    ASSERT_EQ(file.blocks.size(), 3u);
    // The 5 first-level entries of 16 bytes take 80 bytes from 4096 and end at 4176; rounding up
    // to the next unit puts block 0 at 8192.
    EXPECT_EQ(file.blocks[0].position, 4096u + 4096u);
    for (size_t b = 0; b < file.blocks.size(); ++b) {
        const auto& block = file.blocks[b];
        EXPECT_EQ(block.count, b < 2 ? 3u : 2u);
        EXPECT_EQ(block.position % 4096, 0u);
        // A block's directory keeps room for all 3 entries of 8 bytes, even in the last block with
        // its 2 packets, so the first packet starts 24 bytes into the block whatever the count.
        EXPECT_EQ(block.distances[0], 3u * 8);
        for (size_t k = 1; k < block.count; ++k) {
            EXPECT_EQ(block.distances[k], block.distances[k - 1] + block.lengths[k - 1]);
        }
        if (b > 0) {
            const auto& prev = file.blocks[b - 1];
            // Distances count from the block start, so the block's position is added to get the
            // end of its last packet in the file.
            uint64_t end = prev.position + prev.distances.back() + prev.lengths.back();
            EXPECT_EQ(block.position, (end + 4095) / 4096 * 4096);
        }
    }
    // Unused entries are zero, the last first-level entry included.
    for (uint32_t i = 3; i < 5; ++i) {
        for (int k = 0; k < 16; ++k) EXPECT_EQ(file.bytes[4096 + 16 * i + k], 0);
    }
}

TEST_F(DataFileTest, FileIsNoImageUntilMarkedComplete) {
    auto packets = MakePackets(4);
    // The image object is destroyed when the lambda returns, so the checks below look at a file
    // its writer has let go of. A failed ASSERT in here leaves only the lambda, not the test.
    auto write = [&](const std::string& path, bool complete) {
        CFolderDataFile image(path.c_str());
        ASSERT_EQ(image.OpenWrite(&device), 0);
        // What OpenWrite leaves is no image: a create that dies here leaves nothing to deploy.
        EXPECT_EQ(ReadImage(path).magic, 0u);
        for (const auto& p : packets) ASSERT_EQ(image.WritePacket(p.data(), static_cast<uint32_t>(p.size())), 0);
        ASSERT_EQ(image.FinishImage(), 0);
        if (complete) {
            ASSERT_EQ(image.MarkComplete(), 0);
        }
    };
    std::string partial = dir / "partial.img", whole = dir / "whole.img";
    write(partial, false);
    write(whole, true);

    EXPECT_EQ(ReadImage(partial).magic, 0u);
    {
        LogCapture log;
        CFolderDataFile reader(partial.c_str());
        // By now FinishImage has written the packets, directories and final header of this file.
        // The magic that MarkComplete would have set is the one thing it lacks, and that is enough
        // for OpenRead to refuse it.
        EXPECT_EQ(reader.OpenRead(), -1);
        EXPECT_NE(log.Text().find("is not vaild."), std::string::npos);
    }
    ReadImage file(whole);
    EXPECT_EQ(file.magic, IMAGE_MAGIC);
    EXPECT_EQ(file.packets, packets);
    CFolderDataFile reader(whole.c_str());
    EXPECT_EQ(reader.OpenRead(), 0);
}

TEST_F(DataFileTest, ReadsBackEveryPacketInAnyOrder) {
    std::string path = dir / "a.img";
    auto packets = MakePackets(10);
    ASSERT_EQ(WriteImage(path, &device, packets, 6, 4), 0);

    CFolderDataFile image(path.c_str());
    ASSERT_EQ(image.OpenRead(), 0);
    std::vector<uint8_t> buffer(PACKET_MAX_SIZE);
    // With 4 packets a block, packets 0 to 3, 4 to 7 and 8 to 9 share a directory. The order jumps
    // between blocks (0, 9, 4), stays inside one (4, 5) and returns to one loaded before (0
    // again), so both reloading and reusing a directory are exercised.
    for (uint32_t index : {0u, 9u, 4u, 5u, 0u, 8u, 3u, 1u, 2u, 6u, 7u}) {
        uint32_t length = 0;
        ASSERT_EQ(image.ReadPacket(index, buffer.data(), PACKET_MAX_SIZE, &length), 0);
        ASSERT_EQ(length, packets[index].size());
        EXPECT_TRUE(std::equal(packets[index].begin(), packets[index].end(), buffer.begin()));
        uint32_t expanded = 0;
        std::vector<uint8_t> out(PACKET_MAX_SIZE);
        // Expanding with the length that ReadPacket reported shows that the bytes form a whole
        // packet and not just a matching prefix.
        EXPECT_EQ(codec.ExpandPacket(buffer.data(), out.data(), PACKET_MAX_SIZE, &expanded, length), 0);
    }
    EXPECT_EQ(image.GetHeaderField(HEADER_PACKET_COUNT), 10u);
}

TEST_F(DataFileTest, ExpandedBytesAreTheSumOfThePacketsOriginalLengths) {
    std::string path = dir / "a.img";
    auto packets = MakePackets(10);
    ASSERT_EQ(WriteImage(path, &device, packets, 6, 4), 0);  // three blocks
    uint64_t expected = 0;
    // A packet's header holds its original length as 32 bits at byte 12; the sum of these is what
    // GetExpandedBytes must arrive at.
    for (const auto& p : packets) expected += ReadImage::U32(p, 12);

    CFolderDataFile image(path.c_str());
    // The start value is not 0, so a sum that were added to the caller's variable instead of
    // replacing it would fail the comparison below.
    uint64_t bytes = 7;
    EXPECT_EQ(image.GetExpandedBytes(&bytes), -1) << "no directory read yet";
    ASSERT_EQ(image.OpenRead(), 0);
    ASSERT_EQ(image.GetExpandedBytes(&bytes), 0);
    EXPECT_EQ(bytes, expected);
    // The packets still read afterwards, whatever block was loaded last.
    std::vector<uint8_t> buffer(PACKET_MAX_SIZE);
    uint32_t length = 0;
    ASSERT_EQ(image.ReadPacket(0, buffer.data(), PACKET_MAX_SIZE, &length), 0);
    EXPECT_EQ(length, packets[0].size());

    // An image built from header bytes alone has no file behind it and no directory, so the call
    // fails even though the header states the packet count.
    std::vector<uint8_t> header(image.GetHeader(), image.GetHeader() + image.GetHeaderSize());
    CFolderDataFile received(static_cast<uint32_t>(header.size()), header.data());
    EXPECT_EQ(received.GetExpandedBytes(&bytes), -1);
}

TEST_F(DataFileTest, ReadPacketAtPacketCountFails) {
    std::string path = dir / "a.img";
    ASSERT_EQ(WriteImage(path, &device, MakePackets(3)), 0);
    CFolderDataFile image(path.c_str());
    ASSERT_EQ(image.OpenRead(), 0);
    std::vector<uint8_t> buffer(PACKET_MAX_SIZE);
    uint32_t length = 0;
    LogCapture log;
    // Indexes run from 0 to 2 here, so 3, equal to the packet count, is the first one outside.
    EXPECT_EQ(image.ReadPacket(3, buffer.data(), PACKET_MAX_SIZE, &length), -1);
    EXPECT_NE(log.Text().find("read packet 3 error ."), std::string::npos);
}

TEST_F(DataFileTest, ReadPacketWithSmallMaxReadsMaxBytes) {
    std::string path = dir / "a.img";
    auto packets = MakePackets(2);
    ASSERT_EQ(WriteImage(path, &device, packets), 0);
    CFolderDataFile image(path.c_str());
    ASSERT_EQ(image.OpenRead(), 0);
    // The 0xEE filling shows how far the read wrote: with a max of 40, byte 40 must still hold it
    // although the buffer has room for 100.
    std::vector<uint8_t> buffer(100, 0xEE);
    uint32_t length = 0;
    // A max below the packet's length is not an error: the read is cut and length tells the bytes
    // delivered, so a caller needing the whole packet must compare it with GetPacketLength.
    ASSERT_EQ(image.ReadPacket(1, buffer.data(), 40, &length), 0);
    EXPECT_EQ(length, 40u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 40, packets[1].begin()));
    EXPECT_EQ(buffer[40], 0xEE);
}

TEST_F(DataFileTest, PacketLengthAndPositionAreTheDirectorysAcrossBlocks) {
    std::string path = dir / "a.img";
    auto packets = MakePackets(10);
    ASSERT_EQ(WriteImage(path, &device, packets, 6, 4), 0);
    ReadImage file(path);
    ASSERT_EQ(file.packetOffsets.size(), 10u);
    CFolderDataFile image(path.c_str());
    ASSERT_EQ(image.OpenRead(), 0);
    // Out of order, so that each call may have to load another block's directory.
    for (uint32_t index : {9u, 0u, 5u, 4u, 8u, 1u}) {
        EXPECT_EQ(image.GetPacketLength(index), packets[index].size()) << index;
        EXPECT_EQ(image.GetPacketPosition(index), file.packetOffsets[index]) << index;
    }
    // For an index past the last packet both calls return 0. That cannot be mistaken for a real
    // position, since offset 0 belongs to the header.
    EXPECT_EQ(image.GetPacketLength(10), 0u);
    EXPECT_EQ(image.GetPacketPosition(10), 0u);
}

TEST_F(DataFileTest, ReadPacketAtGivesChunksFromAnOffsetAndRefusesOutsideThePacket) {
    std::string path = dir / "a.img";
    auto packets = MakePackets(4);
    ASSERT_EQ(WriteImage(path, &device, packets, 6, 2), 0);
    CFolderDataFile image(path.c_str());
    ASSERT_EQ(image.OpenRead(), 0);
    const auto& p = packets[3];
    ASSERT_GT(p.size(), 600u);
    // Each row is a request and its expected outcome. The limits are the point: a start 7 bytes
    // before the end yields 7 of the 500 bytes asked for, while a start exactly at the end is
    // refused. Offset 0xFFFFFFFF plus 500 wraps to 499 in 32 bits, so a check on that sum would
    // wrongly accept it. A max of 0xFFFFFFFF is cut to the packet's size.
    struct Case {
        uint32_t index, offset, max;
        int result;
        uint32_t length;
    } cases[] = {
        {3, 0, 500, 0, 500},
        {3, 500, 500, 0, 500},
        {3, static_cast<uint32_t>(p.size()) - 7, 500, 0, 7},
        {3, 0, 0xFFFFFFFF, 0, static_cast<uint32_t>(p.size())},
        {3, static_cast<uint32_t>(p.size()), 500, -1, 0},
        {3, 0xFFFFFFFF, 500, -1, 0},
        {3, 0, 0, -1, 0},
        {4, 0, 500, -1, 0},
        {0, 1, 2, 0, 2},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buffer(PACKET_MAX_SIZE, 0xEE);
        uint32_t length = 0;
        EXPECT_EQ(image.ReadPacketAt(c.index, c.offset, buffer.data(), c.max, &length), c.result)
            << c.index << " " << c.offset << " " << c.max;
        // Only the return code is specified for refused requests, so length and buffer are not
        // compared for them.
        if (c.result != 0) continue;
        EXPECT_EQ(length, c.length);
        const auto& packet = packets[c.index];
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + length, packet.begin() + c.offset));
        // The byte after the delivered ones must be untouched, also where max is far larger than
        // what is left of the packet.
        EXPECT_EQ(buffer[length], 0xEE);
    }
}

TEST_F(DataFileTest, ImageWithoutPacketsOpensAndHasNoPacket) {
    std::string path = dir / "empty.img";
    ASSERT_EQ(WriteImage(path, &device, {}), 0);
    CFolderDataFile image(path.c_str());
    ASSERT_EQ(image.OpenRead(), 0);
    uint8_t buffer[16];
    uint32_t length = 0;
    // An image with no packets is still a valid image; even index 0 then equals the packet count
    // and is refused.
    EXPECT_EQ(image.ReadPacket(0, buffer, sizeof buffer, &length), -1);
}

// The last first-level entry is kept unused, so 4 entries give 3 blocks and (4 - 1) * 2 = 6
// packets. The seventh must be refused without touching the packet count, check sum or size,
// because the image is then finished and has to be consistent for the six.
TEST_F(DataFileTest, FullDirectoryRefusesThePacketAndCountsNothing) {
    std::string path = dir / "full.img";
    auto packets = MakePackets(7);
    CFolderDataFile image(path.c_str());
    image.SetDirectorySizes(4, 2);  // 3 blocks of 2 packets
    ASSERT_EQ(image.OpenWrite(&device), 0);
    for (size_t i = 0; i < 6; ++i) ASSERT_EQ(image.WritePacket(packets[i].data(), packets[i].size()), 0);
    EXPECT_EQ(image.WritePacket(packets[6].data(), packets[6].size()), -1);
    ASSERT_EQ(image.FinishImage(), 0);
    ASSERT_EQ(image.MarkComplete(), 0);

    ReadImage file(path);
    EXPECT_EQ(file.packetCount, 6u);
    EXPECT_EQ(file.packets.size(), 6u);
    EXPECT_EQ(file.checkSum, file.XorOfPacketCrcs());
    EXPECT_EQ(file.fileSize, file.SumOfPacketLengths());
}

// Uses the default directory sizes, so the block limit itself is tested. Very small packets keep
// the file manageable while 102401 of them are written.
TEST_F(DataFileTest, FullSizeBlockFillsAndTheNextPacketOpensABlock) {
    std::string path = dir / "big.img";
    std::vector<uint8_t> packet(16 + 3);
    uint8_t data[3] = {1, 2, 3};
    // BuildPacket returns the length of the finished packet; the buffer is cut to it because
    // WritePacket below is given the vector's size as the packet length.
    packet.resize(codec.BuildPacket(packet.data(), 3, data, 20));
    {
        CFolderDataFile image(path.c_str());
        ASSERT_EQ(image.OpenWrite(&device), 0);
        for (uint32_t i = 0; i < SEC_DIR_MAX + 1; ++i) {
            ASSERT_EQ(image.WritePacket(packet.data(), packet.size()), 0);
        }
        ASSERT_EQ(image.FinishImage(), 0);
        ASSERT_EQ(image.MarkComplete(), 0);
    }
    ReadImage file(path);
    ASSERT_EQ(file.blocks.size(), 2u);
    EXPECT_EQ(file.blocks[0].count, SEC_DIR_MAX);
    EXPECT_EQ(file.blocks[1].count, 1u);
    uint64_t end = file.blocks[0].position + file.blocks[0].distances.back() + packet.size();
    EXPECT_EQ(file.blocks[1].position, (end + 4095) / 4096 * 4096);
    // The directory of block 1 is full size although the block holds one packet: 102400 entries of
    // 8 bytes put that packet 819200 bytes into the block.
    EXPECT_EQ(file.blocks[1].distances[0], SEC_DIR_MAX * 8ull);
    // An odd count of equal packets: all but one cancel out.
    EXPECT_EQ(file.checkSum, static_cast<uint32_t>(crc32(0, packet.data(), static_cast<uInt>(packet.size()))));
    EXPECT_EQ(file.packetCount, SEC_DIR_MAX + 1);

    CFolderDataFile image(path.c_str());
    ASSERT_EQ(image.OpenRead(), 0);
    std::vector<uint8_t> buffer(64);
    uint32_t length = 0;
    // SEC_DIR_MAX used as an index is the first packet of block 1, so this read has to go past the
    // directory of block 0.
    ASSERT_EQ(image.ReadPacket(SEC_DIR_MAX, buffer.data(), 64, &length), 0);
    EXPECT_EQ(length, packet.size());
}

TEST_F(DataFileTest, LongHeaderIsReadWhole) {
    std::string path = dir / "long.img";
    // A root of 5000 characters cannot fit in one unit of 4096, so the header area grows to the
    // next multiple, 8192.
    device.roots = {dir.path(), std::string(5000, 'x')};
    ASSERT_EQ(WriteImage(path, &device, MakePackets(1)), 0);
    ReadImage file(path);
    EXPECT_EQ(file.headLength, 8192u);

    CFolderDataFile image(path.c_str());
    ASSERT_EQ(image.OpenRead(), 0);
    EXPECT_EQ(image.GetHeaderSize(), 8192u);
    ASSERT_EQ(image.GetRoots()->size(), 2u);
    // The root runs across the 4096 boundary, so comparing the whole string shows that the second
    // unit was read as well.
    EXPECT_EQ((*image.GetRoots())[1], std::string(5000, 'x'));
}

// GetImageType has three kinds of answer: 0 with the type for an image, -1 for a file that is read
// but is no image, and the system's error code when the file cannot be opened or read far enough.
TEST_F(DataFileTest, GetImageTypeTellsImagesFromOtherFiles) {
    std::string image = dir / "a.img";
    ASSERT_EQ(WriteImage(image, &device, MakePackets(1)), 0);
    uint32_t type = 0;
    EXPECT_EQ(CKESPDataFile::GetImageType(image.c_str(), &type), 0);
    EXPECT_EQ(type, IMAGE_TYPE_FOLDER);

    std::string text = dir / "text.txt";
    // The text is longer than the 4096 bytes that are read first, so it gets as far as being
    // judged as an image. The 100-byte file below fails earlier, with the end-of-file error 38.
    platform::WriteWholeFile(text, imagetest::TextLike(5000));
    LogCapture textLog;
    EXPECT_EQ(CKESPDataFile::GetImageType(text.c_str(), &type), -1);
    EXPECT_NE(textLog.Text().find("[WRN]"), std::string::npos);
    EXPECT_NE(textLog.Text().find("is not vaild."), std::string::npos);

    std::string shortFile = dir / "short.txt";
    platform::WriteWholeFile(shortFile, imagetest::TextLike(100));
    LogCapture shortLog;
    EXPECT_EQ(CKESPDataFile::GetImageType(shortFile.c_str(), &type), ERROR_HANDLE_EOF);
    EXPECT_NE(shortLog.Text().find("pos 0 length 4096 error(38)"), std::string::npos);

    std::string missing = dir / "missing.img";
    LogCapture missingLog;
    EXPECT_EQ(CKESPDataFile::GetImageType(missing.c_str(), &type), ERROR_FILE_NOT_FOUND);
    EXPECT_NE(missingLog.Text().find("failed(2)."), std::string::npos);
}

// Guards the bookkeeping of the loaded directory. Packets 2 and 3 share block 1, so after the load
// for packet 2 fails, packet 3 must not find block 1 taken as loaded. Packet 1 must then load
// block 0 again and not rely on a buffer that the failed read may have partly overwritten.
TEST_F(DataFileTest, FailedBlockDirectoryReadIsNotUsedLater) {
    std::string path = dir / "two.img";
    auto packets = MakePackets(4);
    ASSERT_EQ(WriteImage(path, &device, packets, 4, 2), 0);
    ReadImage file(path);
    ASSERT_EQ(file.blocks.size(), 2u);

    CFolderDataFile image(path.c_str());
    ASSERT_EQ(image.OpenRead(), 0);
    // The file shrinks under the reader to the middle of block 1's directory.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(file.blocks[1].position + 8)), 0);
    std::vector<uint8_t> buffer(PACKET_MAX_SIZE);
    uint32_t length = 0;
    // The image still holds the file length it found on opening, so the position of block 1 passes
    // the extent check and it is the read of its 16-byte directory that fails, after 8 bytes.
    EXPECT_EQ(image.ReadPacket(2, buffer.data(), PACKET_MAX_SIZE, &length), -1);
    EXPECT_EQ(image.ReadPacket(3, buffer.data(), PACKET_MAX_SIZE, &length), -1);
    ASSERT_EQ(image.ReadPacket(1, buffer.data(), PACKET_MAX_SIZE, &length), 0);
    EXPECT_TRUE(std::equal(packets[1].begin(), packets[1].end(), buffer.begin()));
}

TEST_F(DataFileTest, OwnersDeleteImagesThroughTheBaseType) {
    std::string path = dir / "a.img";
    ASSERT_EQ(WriteImage(path, &device, MakePackets(1)), 0);
    // CreateDataFile returns an object the caller must delete. Deleting it through a base pointer,
    // as unique_ptr does here, relies on the virtual destructor of CKESPDataFile.
    std::unique_ptr<CKESPDataFile> image(CreateDataFile(IMAGE_TYPE_FOLDER, path.c_str()));
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(image->OpenRead(), 0);
    EXPECT_EQ(image->GetRoots()->size(), 1u);
    EXPECT_EQ(CreateDataFile(0x12345678, path.c_str()), nullptr);
}

TEST_F(DataFileTest, HeaderOnlyImageNeedsFortyBytesAndTheMagic) {
    std::string path = dir / "a.img";
    ASSERT_EQ(WriteImage(path, &device, MakePackets(1)), 0);
    std::vector<uint8_t> bytes = platform::ReadWholeFileBytes(path);
    EXPECT_TRUE(CKESPDataFile(4096, bytes.data()).IsValid());
    // The base header fields end at byte 40, so 40 bytes are enough to judge an image and 39 are
    // not, even with the magic intact.
    EXPECT_TRUE(CKESPDataFile(40, bytes.data()).IsValid());
    EXPECT_FALSE(CKESPDataFile(39, bytes.data()).IsValid());
    bytes[0] ^= 1;
    EXPECT_FALSE(CKESPDataFile(4096, bytes.data()).IsValid());
    CKESPDataFile few(3, bytes.data());
    EXPECT_FALSE(few.IsValid());
    // Nothing is checked on the output; the call has to return without reading beyond the 3 bytes
    // held. The type field at offset 8 lies outside them, so it reads as 0.
    few.PrintInfo();
    EXPECT_EQ(few.GetHeaderField(HEADER_TYPE), 0u);
}

// Corrupted files: each is refused by opening or reading with its own message, and never
// reads or allocates past what the file holds.
struct Corruption {
    const char* name;
    // Damages a copy of the good image's bytes; file is the decoded good image and supplies the
    // positions to patch.
    void (*apply)(std::vector<uint8_t>& bytes, const ReadImage& file);
    // Text that the log must contain, so that a file refused for some other reason does not pass.
    const char* message;
};

TEST_F(DataFileTest, RefusesCorruptedFilesEachWithItsMessage) {
    using imagetest::PutU32At;
    // The good image has its header at 0, four first-level entries from 4096 and block 0 at 8192.
    // A first-level entry has its count at byte 0 and its unit at byte 8. A second-level entry has
    // the distance in its first 5 bytes and the length in the last 3, which is why writing
    // 0xFFFFFF00 at byte 4 makes the length 0xFFFFFF and leaves the distance's top byte 0. Opening
    // loads only block 0's directory, so the second-level cases all damage that one.
    const Corruption cases[] = {
        {"magic", [](auto& b, const auto&) { b[0] ^= 0xFF; }, "is not vaild."},
        {"head length 0", [](auto& b, const auto&) { PutU32At(b, 16, 0); }, "head length 0 error."},
        {"head length not a multiple of 4096", [](auto& b, const auto&) { PutU32At(b, 16, 4097); },
         "head length 4097 error."},
        {"head length beyond the file", [](auto& b, const auto&) { PutU32At(b, 16, 4096 * 1000); },
         "head length 4096000 error."},
        {"head length near 2^32", [](auto& b, const auto&) { PutU32At(b, 16, 0xFFFFF000u); },
         "head length 4294963200 error."},
        {"top dir max 0", [](auto& b, const auto&) { PutU32At(b, 32, 0); }, "top dir max 0 error."},
        {"top dir max 1025", [](auto& b, const auto&) { PutU32At(b, 32, 1025); }, "top dir max 1025 error."},
        {"top dir max near 2^32", [](auto& b, const auto&) { PutU32At(b, 32, 0xFFFFFFFFu); },
         "top dir max 4294967295 error."},
        {"sec dir max 0", [](auto& b, const auto&) { PutU32At(b, 36, 0); }, "sec dir max 0 error."},
        {"sec dir max 102401", [](auto& b, const auto&) { PutU32At(b, 36, 102401); }, "sec dir max 102401 error."},
        {"first-level directory past the file end",
         [](auto& b, const auto& f) { b.resize(f.headLength + 16 * f.topDirMax - 1); }, "first dir beyond"},
        {"first-level count above sec dir max", [](auto& b, const auto& f) { PutU32At(b, f.headLength, 4); },
         "first dir index[0]"},
        {"first-level count near 2^32",
         [](auto& b, const auto& f) { PutU32At(b, f.headLength + 16, 0xFFFFFFFFu); }, "first dir index[1]"},
        {"block inside the header", [](auto& b, const auto& f) { PutU32At(b, f.headLength + 8, 0); },
         "first dir index[0]"},
        {"block inside the first-level directory",
         [](auto& b, const auto& f) { PutU32At(b, f.headLength + 8, f.headLength / 4096); }, "first dir index[0]"},
        {"block directory past the file end",
         [](auto& b, const auto& f) { PutU32At(b, f.headLength + 16 + 8, static_cast<uint32_t>((b.size() + 4095) / 4096)); },
         "first dir index[1]"},
        {"block position near 2^64",
         [](auto& b, const auto& f) {
             // Both halves together make the unit 2^64 - 1. Multiplied by 4096 it no longer fits
             // in 64 bits, so the limit has to hold before the product is used as a position.
             PutU32At(b, f.headLength + 8, 0xFFFFFFFFu);
             PutU32At(b, f.headLength + 12, 0xFFFFFFFFu);
         },
         "first dir index[0]"},
        {"packet distance inside its directory",
         [](auto& b, const auto& f) { PutU32At(b, f.blocks[0].position, 8); }, "second dir 0 index[0]"},
        {"packet past the file end",
         [](auto& b, const auto& f) { PutU32At(b, f.blocks[0].position + 8, static_cast<uint32_t>(b.size())); },
         "second dir 0 index[1]"},
        {"packet length past the file end",
         [](auto& b, const auto& f) { PutU32At(b, f.blocks[0].position + 8 * 2 + 4, 0xFFFFFF00u); },
         "second dir 0 index[2]"},
        {"distance above 32 bits",
         [](auto& b, const auto& f) { b.at(f.blocks[0].position + 4) = 0x01; }, "second dir 0 index[0]"},
    };
    std::string good = dir / "good.img";
    ASSERT_EQ(WriteImage(good, &device, MakePackets(5), 4, 3), 0);
    ReadImage file(good);
    ASSERT_EQ(file.blocks.size(), 2u);
    for (const Corruption& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the good bytes again, so that one damage never adds to another.
        std::vector<uint8_t> bytes = file.bytes;
        c.apply(bytes, file);
        std::string path = dir / "bad.img";
        platform::WriteWholeFile(path, bytes);
        LogCapture log;
        CFolderDataFile image(path.c_str());
        EXPECT_NE(image.OpenRead(), 0);
        EXPECT_NE(log.Text().find(c.message), std::string::npos) << log.Text();
        std::vector<uint8_t> buffer(PACKET_MAX_SIZE);
        uint32_t length = 0;
        // A refused image must also stay unusable: a caller that ignores the result of OpenRead
        // gets -1 and no data.
        EXPECT_EQ(image.ReadPacket(0, buffer.data(), PACKET_MAX_SIZE, &length), -1);
    }
}

TEST_F(DataFileTest, RefusesABadEntryOfALaterBlockWhenItIsRead) {
    std::string path = dir / "a.img";
    ASSERT_EQ(WriteImage(path, &device, MakePackets(5), 4, 3), 0);
    ReadImage file(path);
    std::vector<uint8_t> bytes = file.bytes;
    // Entry 1 of block 1, which is packet 4, now starts a whole file length after the block and so
    // lies past the end.
    imagetest::PutU32At(bytes, file.blocks[1].position + 8, static_cast<uint32_t>(bytes.size()));
    platform::WriteWholeFile(path, bytes);

    CFolderDataFile image(path.c_str());
    // Opening succeeds because block 1's directory is not looked at until one of its packets is
    // asked for.
    ASSERT_EQ(image.OpenRead(), 0);
    std::vector<uint8_t> buffer(PACKET_MAX_SIZE);
    uint32_t length = 0;
    LogCapture log;
    // Packet 3 has a good entry of its own, yet it is refused: the directory is checked as a whole
    // when it is loaded, and entry 1 fails. Packet 2 in block 0 still reads afterwards.
    EXPECT_EQ(image.ReadPacket(3, buffer.data(), PACKET_MAX_SIZE, &length), -1);
    EXPECT_NE(log.Text().find("second dir 1 index[1]"), std::string::npos);
    EXPECT_NE(log.Text().find("read packet 3 error ."), std::string::npos);
    EXPECT_EQ(image.ReadPacket(2, buffer.data(), PACKET_MAX_SIZE, &length), 0);
}

TEST_F(DataFileTest, AnyChangedPacketByteIsFoundWhenThePacketsAreExpanded) {
    std::string path = dir / "a.img";
    auto packets = MakePackets(2);
    ASSERT_EQ(WriteImage(path, &device, packets, 2, 2), 0);
    ReadImage file(path);
    // Every header byte, and payload bytes spread over the packet (the codec's own tests
    // change every byte).
    for (size_t i = 0; i < packets[1].size(); i += i < 16 ? 1 : 29) {
        std::vector<uint8_t> bytes = file.bytes;
        bytes[file.packetOffsets[1] + i] ^= 0x01;
        platform::WriteWholeFile(path, bytes);
        CFolderDataFile image(path.c_str());
        ASSERT_EQ(image.OpenRead(), 0);
        std::vector<uint8_t> buffer(PACKET_MAX_SIZE), out(PACKET_MAX_SIZE);
        uint32_t length = 0, expanded = 0;
        // Neither opening nor reading compares packet contents with a check sum, so both succeed
        // on the changed byte. Detecting it is left to ExpandPacket, and a caller that skips
        // expanding would not notice.
        ASSERT_EQ(image.ReadPacket(1, buffer.data(), PACKET_MAX_SIZE, &length), 0);
        EXPECT_EQ(codec.ExpandPacket(buffer.data(), out.data(), PACKET_MAX_SIZE, &expanded, length), -1) << i;
    }
}

TEST_F(DataFileTest, OpenWriteReportsAFileThatCannotBeCreated) {
    std::string path = dir / "no-such-folder/a.img";
    CFolderDataFile image(path.c_str());
    LogCapture log;
    // The folder does not exist, so creating the file fails with the Windows code 3, which
    // OpenWrite returns and also logs.
    EXPECT_EQ(image.OpenWrite(&device), ERROR_PATH_NOT_FOUND);
    EXPECT_NE(log.Text().find("failed(3)."), std::string::npos);
    // The device is asked once even though the file could not be created.
    EXPECT_EQ(device.openWriteCalls, 1);
    uint8_t packet[16] = {};
    // Without an open file each later step of the writing sequence must fail by itself, since a
    // caller may go on after a failed OpenWrite.
    EXPECT_EQ(image.WritePacket(packet, 16), -1);
    EXPECT_EQ(image.FinishImage(), -1);
    EXPECT_EQ(image.MarkComplete(), -1);
}

}  // namespace
