/*
 * Pins the wire protocol down to single bytes: hand-written hex strings are the reference, builder
 * output is turned into hex text and compared with them, and decoders are fed the same kind of
 * bytes. A mistake made alike in a builder and its decoder therefore still shows, which a plain
 * round trip would hide. The framing check is tested on its own and then in front of a decoder, in
 * the order a stream receiver uses them. The tests share no changing state, only the small byte
 * helpers and one fixed MAC, so they can run in any order.
 */
#include "server/messages/Messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// "00 1A 2B" to bytes; the vectors below are written out by hand, not by the builders.
Bytes Hex(const std::string& text) {
    // Splitting is on whitespace alone, so a literal continued on the next source line needs a
    // space before its closing quote. Without it "02" and "AA" would join into 02AA, which the
    // cast cuts to the single byte AA, leaving the message one byte short. Text that is not hex
    // makes stoul throw.
    Bytes out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

// The first argument is taken by value and grown, so the caller's vector stays as it was;
// Cat(finish, finish) can use the same bytes twice.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Adds no NUL. The messages that need one append Hex("00") themselves, which lets the cases also
// build names that lack it.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string HexOf(const uint8_t* p, size_t n) {
    std::string out;
    // Room for the longest piece: a space, two digits and the NUL.
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        // The space goes before every byte but the first, so the result has none at either end and
        // equals a literal such as "0A 01" exactly. For n of 0 the result is empty.
        std::snprintf(b, sizeof(b), i ? " %02X" : "%02X", p[i]);
        out += b;
    }
    return out;
}

// The result is in network order, the form the address builders take and the decoders give back,
// so tests compare it without swapping. Ports need htons for the same reason.
ULONG Ip(const char* text) { return inet_addr(text); }

// The same six bytes are spelled out in the hex messages below, so a change here must be made
// there too. They all differ, so a shifted or reordered copy shows.
const uint8_t kMac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};

TEST(Messages, BuildersWriteTheReferenceBytes) {
    uint8_t buf[64];
    struct Case {
        const char* what;
        uint32_t length;
        const char* hex;
    } cases[] = {
        {"address query reply for 192.168.1.10:32654",
         BuildAddressRes(buf, VELTA_MSG_ADDR_QUERY_RES, Ip("192.168.1.10"), htons(32654)),
         "00 00 00 0D 12 56 34 67 00 00 00 12 0A 01 A8 C0 8E 7F"},
    };
    // The builder runs while the table is being initialised and leaves its bytes in the shared
    // buf. The table can therefore hold only one row: a second would overwrite the first message
    // before this loop compares it.
    for (const Case& c : cases) EXPECT_EQ(HexOf(buf, c.length), c.hex) << c.what;

    // The nested builder call is an argument, so it has filled buf and returned its length before
    // HexOf starts to read. The lines below rely on the same order.
    EXPECT_EQ(HexOf(buf, BuildAddrQueryReq(buf, kMac)), "00 00 00 01 12 56 34 67 00 00 00 12 00 1A 2B 3C 4D 5E");

    // With no files and no info block only the 22-byte head remains. Its bytes 12 to 17 are the
    // group address reversed, then port 32658, which is 7F92 in hex and travels as 92 7F.
    uint32_t n = BuildDownloadRes(buf, sizeof(buf), Ip("224.10.10.10"), htons(32658), 0, nullptr, 0);
    ASSERT_EQ(n, 22u);
    EXPECT_EQ(HexOf(buf + 12, 6), "0A 0A 0A E0 92 7F");

    // A null chunk means that only the 34-byte head is written, which is why a message of 1034
    // bytes can be built in a buffer of 64. Passing a real chunk of this length would overrun buf.
    n = BuildDataMsg(buf, 5, 1000, 0, 1000, nullptr, 1, 2);
    EXPECT_EQ(n, 1034u);
    // Only the head is compared, as nothing was put behind it. The 04 0A in the length field is
    // 1034, and 03 E8 appears twice because the single chunk is the whole packet of 1000 bytes.
    EXPECT_EQ(HexOf(buf, 34),
              "00 00 00 17 12 56 34 67 00 00 04 0A 00 00 00 02 00 01 00 00 00 05 00 00 03 E8 00 00 00 00 00 00 03 E8");

    // All six values differ, so two fields written in each other's place would change the text.
    // The last two, 30 and 10, appear as 1E and 0A.
    EXPECT_EQ(HexOf(buf, BuildRegistryInfoRes(buf, 1, 2, 3, 4, 30, 10)),
              "00 00 00 0E 12 56 34 67 00 00 00 24 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 "
              "00 00 00 1E 00 00 00 0A");
    EXPECT_EQ(HexOf(buf, BuildHeaderOnlyRes(buf, VELTA_MSG_PROGRESS_RES)), "00 00 00 13 12 56 34 67 00 00 00 0C");
    EXPECT_EQ(HexOf(buf, BuildRecoverFileRes(buf, 0xFFFFFFFFu)),
              "00 00 00 16 12 56 34 67 00 00 00 10 FF FF FF FF");
    // The finish request carries the result before the MAC, a report the MAC first.
    EXPECT_EQ(HexOf(buf, BuildFinishReq(buf, 7, kMac)),
              "00 00 00 05 12 56 34 67 00 00 00 16 00 00 00 07 00 1A 2B 3C 4D 5E");
    // The value 57 is 39 in hex and stands after the MAC at +18.
    EXPECT_EQ(HexOf(buf, BuildReportReq(buf, VELTA_MSG_PROGRESS_REPORT, kMac, 57)),
              "00 00 00 07 12 56 34 67 00 00 00 16 00 1A 2B 3C 4D 5E 00 00 00 39");
}

TEST(Messages, LeFormsReverseTheAddressAndPortBytes) {
    struct Case {
        const char* address;
        USHORT port;
        const char* hex;
    } cases[] = {
        {"192.168.1.10", 32654, "0A 01 A8 C0 8E 7F"},
        {"224.10.10.10", 32658, "0A 0A 0A E0 92 7F"},
        {"192.168.1.1", 32656, "01 01 A8 C0 90 7F"},
    };
    // Each row is checked both ways: values to bytes with the Put functions, then the hand-written
    // bytes back to values with the Get functions. The decoding half reads wire and not b, so it
    // does not depend on what was just encoded.
    for (const Case& c : cases) {
        uint8_t b[6];
        PutLeAddress(b, Ip(c.address));
        PutLePort(b + 4, htons(c.port));
        EXPECT_EQ(HexOf(b, 6), c.hex) << c.address;
        Bytes wire = Hex(c.hex);
        EXPECT_EQ(GetLeAddress(wire.data()), Ip(c.address));
        EXPECT_EQ(GetLePort(wire.data() + 4), htons(c.port));
    }
}

// The sizes are worked out by hand: 10000 is 2 x 4096 + 1808 on the multicast channel and 2 x 4062
// + 1876 on the recover channel. The row of 4096 is the edge where the packet ends exactly with a
// chunk, and no empty chunk may follow.
TEST(Messages, PacketsSplitIntoChunksOfTheirChannel) {
    struct Case {
        uint32_t packet;
        uint32_t maxChunk;
        std::vector<uint32_t> chunks;
    } cases[] = {
        {10000, MULTICAST_CHUNK_MAX, {4096, 4096, 1808}},
        {10000, RECOVER_CHUNK_MAX, {4062, 4062, 1876}},
        {4096, MULTICAST_CHUNK_MAX, {4096}},
        {16, RECOVER_CHUNK_MAX, {16}},
    };
    // 4096 less the 34-byte head, so that a recover chunk and its head together fill one recover
    // buffer. The multicast limit adds the head on top instead: 34 + 4096 is 4130.
    EXPECT_EQ(RECOVER_CHUNK_MAX, 4062u);
    EXPECT_EQ(MULTICAST_DATAGRAM_MAX, 4130u);
    for (const Case& c : cases) {
        std::vector<uint32_t> got;
        uint32_t offset = 0;
        // The loop ends on the 0 that ChunkLengthAt gives at the end of the packet, so a function
        // that never returned 0 there would keep it running. Offset must move on by exactly n for
        // the next chunk to join up.
        while (uint32_t n = ChunkLengthAt(c.packet, offset, c.maxChunk)) {
            got.push_back(n);
            // Each chunk makes a data message its receiver accepts.
            std::vector<uint8_t> msg(DATA_HEAD_LENGTH + n);
            // The null chunk leaves the zeros of msg as the payload. The returned length must
            // equal the head plus n, or the decoder would refuse the message because its chunk
            // does not fill it.
            ASSERT_EQ(BuildDataMsg(msg.data(), 9, c.packet, offset, n, nullptr, 0, 0), msg.size());
            DataMsg d;
            ASSERT_TRUE(DecodeDataMsg(msg.data(), static_cast<uint32_t>(msg.size()), &d));
            EXPECT_EQ(d.offset, offset);
            offset += n;
        }
        EXPECT_EQ(got, c.chunks) << c.packet << "/" << c.maxChunk;
        // The chunks cover the packet with no gap or excess.
        EXPECT_EQ(offset, c.packet);
    }
}

// The table walks the limits of each state. 12288 is 3000 in hex, so a length field of 00 00 30 00
// still fits and only waits for more bytes, while 00 00 30 01 can never fit. Two whole requests in
// one buffer count as an overrun: the first is not split off and kept.
TEST(Messages, FramingJoinsSplitMessagesAndDropsBadOnes) {
    const Bytes finish = Hex("00 00 00 05 12 56 34 67 00 00 00 16 00 00 00 00 00 1A 2B 3C 4D 5E");
    struct Case {
        const char* what;
        Bytes data;
        uint32_t capacity;
        FrameState state;
    } cases[] = {
        {"nothing", {}, 12288, FrameState::Short},
        {"11 bytes", Bytes(finish.begin(), finish.begin() + 11), 12288, FrameState::Short},
        {"the header only", Bytes(finish.begin(), finish.begin() + 12), 12288, FrameState::Partial},
        {"all but one byte", Bytes(finish.begin(), finish.end() - 1), 12288, FrameState::Partial},
        {"whole", finish, 12288, FrameState::Complete},
        {"one byte more", Cat(finish, Hex("00")), 12288, FrameState::Overrun},
        {"two requests", Cat(finish, finish), 12288, FrameState::Overrun},
        {"magic 12 56 34 66", Hex("00 00 00 05 12 56 34 66 00 00 00 16"), 12288, FrameState::BadHeader},
        {"length 11", Hex("00 00 00 05 12 56 34 67 00 00 00 0B"), 12288, FrameState::BadHeader},
        {"length 0", Hex("00 00 00 05 12 56 34 67 00 00 00 00"), 12288, FrameState::BadHeader},
        {"length beyond the buffer", Hex("00 00 00 03 12 56 34 67 00 00 30 01"), 12288, FrameState::TooLong},
        {"length 4097 in a recover buffer", Hex("00 00 00 0A 12 56 34 67 00 00 10 01"), 4096, FrameState::TooLong},
        {"length at the buffer's size", Hex("00 00 00 03 12 56 34 67 00 00 30 00"), 12288, FrameState::Partial},
        {"length 0xFFFFFFFF", Hex("00 00 00 03 12 56 34 67 FF FF FF FF"), 12288, FrameState::TooLong},
    };
    for (const Case& c : cases) {
        MsgHeader h;
        // The row with no bytes may pass a null data pointer, so CheckFrame must look at the count
        // before it reads anything.
        EXPECT_EQ(CheckFrame(c.data.data(), static_cast<uint32_t>(c.data.size()), c.capacity, &h), c.state)
            << c.what;
    }

    // A download request arriving a few bytes at a time is whole once its length is in.
    Bytes download = Cat(Hex("00 00 00 03 12 56 34 67 00 00 00 22 00 1A 2B 3C 4D 5E 00 00 00 02"),
                         Cat(Text("a.img"), Cat(Hex("00"), Cat(Text("b.img"), Hex("00")))));
    ASSERT_EQ(download.size(), 34u);
    Bytes joined;
    int completes = 0;
    // The 34 bytes arrive in seven steps. After 5 and 10 bytes the header is still short, from 15
    // to 30 the message is partial, and the last step brings only 4 bytes, which is why the end of
    // the slice is held to the size.
    for (size_t i = 0; i < download.size(); i += 5) {
        joined.insert(joined.end(), download.begin() + i, download.begin() + std::min(download.size(), i + 5));
        // The header argument is null here although 12 bytes are there from the third step on, so
        // callers who want only the state may leave it out.
        FrameState s = CheckFrame(joined.data(), static_cast<uint32_t>(joined.size()), 12288, nullptr);
        if (joined.size() < download.size()) {
            EXPECT_TRUE(FrameWantsMore(s)) << joined.size();
        } else {
            EXPECT_EQ(s, FrameState::Complete);
            ++completes;
        }
    }
    // Guards against a loop that never reaches the last step, where the checks inside would pass
    // without having seen a whole message.
    EXPECT_EQ(completes, 1);
    DownloadReq r;
    // The names and the MAC in r are views and a pointer, not copies, so joined must stay alive
    // and unchanged until the last check on them.
    ASSERT_TRUE(DecodeDownloadReq(joined.data(), static_cast<uint32_t>(joined.size()), &r));
    ASSERT_EQ(r.names.size(), 2u);
    EXPECT_EQ(r.names[0], "a.img");
    EXPECT_EQ(r.names[1], "b.img");
    // The block length counts the NULs that the names leave out: 2 x (5 + 1).
    EXPECT_EQ(r.blockLength, 12u);
    EXPECT_EQ(std::memcmp(r.mac, kMac, 6), 0);
}

// Each decoder refuses what does not hold its type's layout, and never looks past the
// bytes it was given (the sanitizer build reads each case from a buffer of exactly its
// size).
TEST(Messages, DecodersRefuseWhatDoesNotHoldTheirLayout) {
    const Bytes head3 = Hex("00 00 00 03 12 56 34 67");
    // Builds a download request whose length field and count are given apart from the block, so a
    // row can state a count its names do not bear out. The caller has to work out the length: 22
    // for the head plus the block, such as 22 + 12 = 34 for two names of five characters.
    auto download = [&](uint32_t length, uint32_t count, const Bytes& block) {
        Bytes m = Cat(head3, Hex("00 00 00 00"));
        // Overwrites the four zero bytes put in as a placeholder, high byte first. It is done by
        // hand, and not with PutU32Be, so that the input does not rest on the code under test.
        m[8] = static_cast<uint8_t>(length >> 24), m[9] = static_cast<uint8_t>(length >> 16);
        m[10] = static_cast<uint8_t>(length >> 8), m[11] = static_cast<uint8_t>(length);
        m = Cat(m, Hex("00 1A 2B 3C 4D 5E"));
        Bytes c = {static_cast<uint8_t>(count >> 24), static_cast<uint8_t>(count >> 16),
                   static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
        return Cat(Cat(m, c), block);
    };
    const Bytes two = Cat(Text("a.img"), Cat(Hex("00"), Cat(Text("b.img"), Hex("00"))));
    enum Kind { AddrQuery, RegistryInfo, Download, Report, Finish, RecoverServer, RecoverFile, Recover, Data };
    // Rows come in pairs around a limit, such as names of 511 and 512 characters. In the data row
    // with offset FFFFFFFF and chunk length 2, a 32-bit sum would wrap round to 1 and seem to lie
    // inside the packet of 9 bytes, so a decoder must compare without that overflow. The finish
    // message offered as a report has the right length and is refused for its type alone.
    struct Case {
        const char* what;
        Kind kind;
        Bytes msg;
        bool accepted;
    } cases[] = {
        {"query", AddrQuery, Hex("00 00 00 01 12 56 34 67 00 00 00 12 00 1A 2B 3C 4D 5E"), true},
        {"query of 12 bytes", AddrQuery, Hex("00 00 00 01 12 56 34 67 00 00 00 0C"), false},
        {"query of 19 bytes", AddrQuery, Hex("00 00 00 01 12 56 34 67 00 00 00 13 00 1A 2B 3C 4D 5E 00"), false},
        {"query whose length field is 18 in 13 bytes", AddrQuery, Hex("00 00 00 01 12 56 34 67 00 00 00 12 00"),
         false},
        {"registry info as a query", AddrQuery, Hex("00 00 00 02 12 56 34 67 00 00 00 12 00 1A 2B 3C 4D 5E"), false},
        {"registry info", RegistryInfo, Hex("00 00 00 02 12 56 34 67 00 00 00 12 00 1A 2B 3C 4D 5E"), true},
        {"registry info of 12 bytes", RegistryInfo, Hex("00 00 00 02 12 56 34 67 00 00 00 0C"), false},
        {"registry info, magic 12 56 34 66", RegistryInfo,
         Hex("00 00 00 02 12 56 34 66 00 00 00 12 00 1A 2B 3C 4D 5E"), false},
        {"download of two", Download, download(34, 2, two), true},
        {"download of one", Download, download(22 + 6, 1, Cat(Text("a.img"), Hex("00"))), true},
        {"download naming 2 with a count of 3", Download, download(34, 3, two), false},
        {"download naming 2 with a count of 1", Download, download(34, 1, two), false},
        {"download with a count of 0", Download, download(22, 0, {}), false},
        {"download of 22 bytes with a count of 1", Download, download(22, 1, {}), false},
        {"download whose last name has no NUL", Download, download(33, 2, Bytes(two.begin(), two.end() - 1)), false},
        {"download of a count 0xFFFFFFFF", Download, download(34, 0xFFFFFFFFu, two), false},
        {"download of 21 bytes", Download, Hex("00 00 00 03 12 56 34 67 00 00 00 15 00 1A 2B 3C 4D 5E 00 00 00"),
         false},
        {"progress report", Report, Hex("00 00 00 07 12 56 34 67 00 00 00 16 00 1A 2B 3C 4D 5E 00 00 00 39"), true},
        {"speed up", Report, Hex("00 00 00 09 12 56 34 67 00 00 00 16 00 1A 2B 3C 4D 5E 00 00 00 39"), true},
        {"progress report of 18 bytes", Report, Hex("00 00 00 07 12 56 34 67 00 00 00 12 00 1A 2B 3C 4D 5E"), false},
        {"progress report of 12 bytes", Report, Hex("00 00 00 07 12 56 34 67 00 00 00 0C"), false},
        {"finish as a report", Report, Hex("00 00 00 05 12 56 34 67 00 00 00 16 00 00 00 00 00 1A 2B 3C 4D 5E"),
         false},
        {"finish", Finish, Hex("00 00 00 05 12 56 34 67 00 00 00 16 00 00 00 00 00 1A 2B 3C 4D 5E"), true},
        // The stale bytes of a longer buffer must never be read as a result of 0.
        {"finish of 12 bytes", Finish, Hex("00 00 00 05 12 56 34 67 00 00 00 0C"), false},
        {"finish of 16 bytes", Finish, Hex("00 00 00 05 12 56 34 67 00 00 00 10 00 00 00 00"), false},
        {"recover server", RecoverServer, Cat(Hex("00 00 00 04 12 56 34 67 00 00 00 18 00 1A 2B 3C 4D 5E"),
                                              Cat(Text("a.img"), Hex("00"))),
         true},
        {"recover server, empty name", RecoverServer,
         Hex("00 00 00 04 12 56 34 67 00 00 00 13 00 1A 2B 3C 4D 5E 00"), true},
        {"recover server of 18 bytes", RecoverServer, Hex("00 00 00 04 12 56 34 67 00 00 00 12 00 1A 2B 3C 4D 5E"),
         false},
        {"recover server, name without NUL", RecoverServer,
         Cat(Hex("00 00 00 04 12 56 34 67 00 00 00 17 00 1A 2B 3C 4D 5E"), Text("a.img")), false},
        {"recover file", RecoverFile, Cat(Hex("00 00 00 0A 12 56 34 67 00 00 00 12"), Cat(Text("a.img"), Hex("00"))),
         true},
        {"recover file of 12 bytes", RecoverFile, Hex("00 00 00 0A 12 56 34 67 00 00 00 0C"), false},
        {"recover file, NUL inside", RecoverFile,
         Cat(Cat(Hex("00 00 00 0A 12 56 34 67 00 00 00 12"), Cat(Text("a"), Hex("00"))), Cat(Text("img"), Hex("00"))),
         false},
        {"recover file, 512 characters", RecoverFile,
         Cat(Cat(Hex("00 00 00 0A 12 56 34 67 00 00 02 0D"), Bytes(512, 'x')), Hex("00")), false},
        {"recover file, 511 characters", RecoverFile,
         Cat(Cat(Hex("00 00 00 0A 12 56 34 67 00 00 02 0C"), Bytes(511, 'x')), Hex("00")), true},
        {"recover", Recover, Hex("00 00 00 0B 12 56 34 67 00 00 00 14 00 00 00 05 00 00 0F DE"), true},
        {"recover of 16 bytes", Recover, Hex("00 00 00 0B 12 56 34 67 00 00 00 10 00 00 00 05"), false},
        {"data, 2 bytes", Data,
         Hex("00 00 00 17 12 56 34 67 00 00 00 24 00 00 00 00 00 00 00 00 00 01 00 00 00 02 00 00 00 00 00 00 00 02 "
             "AA BB"),
         true},
        {"data whose chunk passes its packet", Data,
         Hex("00 00 00 17 12 56 34 67 00 00 00 24 00 00 00 00 00 00 00 00 00 01 00 00 00 02 00 00 00 01 00 00 00 02 "
             "AA BB"),
         false},
        {"data whose chunk length disagrees", Data,
         Hex("00 00 00 17 12 56 34 67 00 00 00 24 00 00 00 00 00 00 00 00 00 01 00 00 00 09 00 00 00 00 00 00 00 03 "
             "AA BB"),
         false},
        {"data, offset near 2^32", Data,
         Hex("00 00 00 17 12 56 34 67 00 00 00 24 00 00 00 00 00 00 00 00 00 01 00 00 00 09 FF FF FF FF 00 00 00 02 "
             "AA BB"),
         false},
        {"data head of 33 bytes", Data,
         Hex("00 00 00 17 12 56 34 67 00 00 00 21 00 00 00 00 00 00 00 00 00 01 00 00 00 09 00 00 00 00 00 00 00"),
         false},
    };
    for (const Case& c : cases) {
        // A buffer of exactly the message's size, so that any read beyond it is caught.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.msg.size() ? c.msg.size() : 1]);
        std::memcpy(exact.get(), c.msg.data(), c.msg.size());
        const uint8_t* m = exact.get();
        uint32_t n = static_cast<uint32_t>(c.msg.size());
        // Reset for each case, so a pointer into the freed buffer of the case before cannot reach
        // the MAC check below.
        const uint8_t* mac = nullptr;
        std::string_view name;
        bool ok = false;
        switch (c.kind) {
            case AddrQuery: ok = DecodeAddrQueryReq(m, n, &mac); break;
            case RegistryInfo: ok = DecodeRegistryInfoReq(m, n, &mac); break;
            case Download: {
                DownloadReq r;
                ok = DecodeDownloadReq(m, n, &r);
                break;
            }
            case Report: {
                ReportReq r;
                ok = DecodeReportReq(m, n, &r);
                if (ok) {
                    // The accepted reports all carry 39 in hex, which is 57. A new accepted row of
                    // this kind has to carry the same value, as a recover row has to carry offset
                    // 4062 (0F DE).
                    EXPECT_EQ(r.value, 57u) << c.what;
                }
                break;
            }
            case Finish: {
                FinishReq r;
                ok = DecodeFinishReq(m, n, &r);
                break;
            }
            case RecoverServer: ok = DecodeRecoverServerReq(m, n, &mac, &name); break;
            case RecoverFile: ok = DecodeRecoverFileReq(m, n, &name); break;
            case Recover: {
                RecoverReq r;
                ok = DecodeRecoverReq(m, n, &r);
                if (ok) {
                    EXPECT_EQ(r.offset, 4062u) << c.what;
                }
                break;
            }
            case Data: {
                DataMsg d;
                ok = DecodeDataMsg(m, n, &d);
                break;
            }
        }
        EXPECT_EQ(ok, c.accepted) << c.what;
        // Only the decoders that hand out the MAC directly set this pointer: address query,
        // registry info and recover server. For the other kinds it stays null and the check is
        // skipped.
        if (ok && mac) {
            EXPECT_EQ(std::memcmp(mac, kMac, 6), 0) << c.what;
        }
    }
}

TEST(Messages, ClientBuildersMatchTheirLayouts) {
    // The recover builders zero a name field of 512 bytes whatever the length of the name, so the
    // buffer must hold 19 + 512 = 531 bytes even for "a.img".
    uint8_t buf[600];
    // Two names of five characters: 22 + 2 x 6 bytes.
    uint32_t n = BuildDownloadReq(buf, sizeof(buf), kMac, {"a.img", "b.img"});
    EXPECT_EQ(HexOf(buf, n),
              "00 00 00 03 12 56 34 67 00 00 00 22 00 1A 2B 3C 4D 5E 00 00 00 02 61 2E 69 6D 67 00 62 2E 69 6D 67 00");
    // One byte less than the 34 needed: the builder gives 0 and not a message with a name cut off.
    EXPECT_EQ(BuildDownloadReq(buf, 33, kMac, {"a.img", "b.img"}), 0u);

    n = BuildRecoverServerReq(buf, kMac, "a.img");
    EXPECT_EQ(HexOf(buf, n), "00 00 00 04 12 56 34 67 00 00 00 18 00 1A 2B 3C 4D 5E 61 2E 69 6D 67 00");
    std::string longName(600, 'n');
    n = BuildRecoverFileReq(buf, longName.c_str());
    // The name of 600 characters is cut to 511. The 13 already include the NUL, so the message has
    // 524 bytes and its last one, checked next, is that NUL.
    EXPECT_EQ(n, 13u + 511u);
    EXPECT_EQ(buf[n - 1], 0);
    std::string_view name;
    // The cut name must still pass the decoder's own limit, so the two have to agree on 511. The
    // view in name looks into buf and is used before the next builder overwrites it.
    ASSERT_TRUE(DecodeRecoverFileReq(buf, n, &name));
    EXPECT_EQ(name.size(), 511u);

    EXPECT_EQ(HexOf(buf, BuildRecoverReq(buf, 5, 4062)),
              "00 00 00 0B 12 56 34 67 00 00 00 14 00 00 00 05 00 00 0F DE");
    EXPECT_EQ(HexOf(buf, BuildRegistryInfoReq(buf, kMac)), "00 00 00 02 12 56 34 67 00 00 00 12 00 1A 2B 3C 4D 5E");
}

TEST(Messages, RepliesDecodeAsTheClientReadsThem) {
    Bytes query = Hex("00 00 00 0D 12 56 34 67 00 00 00 12 0A 01 A8 C0 8E 7F");
    AddressRes a;
    ASSERT_TRUE(DecodeAddressRes(query.data(), 18, VELTA_MSG_ADDR_QUERY_RES, &a));
    EXPECT_EQ(a.address, Ip("192.168.1.10"));
    EXPECT_EQ(a.port, htons(32654));
    // Types 13 and 16 share one layout, so only the type the caller asks for tells them apart. A
    // decoder that skipped it would take an address query reply for a recover server reply.
    EXPECT_FALSE(DecodeAddressRes(query.data(), 18, VELTA_MSG_RECOVER_SERVER_RES, &a));
    EXPECT_FALSE(DecodeAddressRes(query.data(), 17, VELTA_MSG_ADDR_QUERY_RES, &a));

    Bytes info = Hex("00 00 00 0E 12 56 34 67 00 00 00 24 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                     "00 00 00 1E 00 00 00 0A");
    RegistryInfoRes r;
    ASSERT_TRUE(DecodeRegistryInfoRes(info.data(), 36, &r));
    EXPECT_EQ(r.maxWrite, 30u);
    EXPECT_EQ(r.maxSend, 10u);
    // A length field of 36 with 30 bytes received.
    EXPECT_FALSE(DecodeRegistryInfoRes(info.data(), 30, &r));

    // Two entries: a 3-byte header and a file of 2^32 + 5 bytes with a 1-byte header.
    Bytes download = Hex("00 00 00 0F 12 56 34 67 00 00 00 32 0A 0A 0A E0 92 7F 00 00 00 02 "
                         "00 00 00 0F 00 00 10 00 00 00 00 00 AA BB CC "
                         "00 00 00 0D 00 00 00 05 00 00 00 01 DD");
    // 50 bytes: the head of 22, then entries of 15 and 13.
    ASSERT_EQ(download.size(), 0x32u);
    DownloadRes d;
    ASSERT_TRUE(DecodeDownloadRes(download.data(), 0x32, &d));
    EXPECT_EQ(d.address, Ip("224.10.10.10"));
    EXPECT_EQ(d.port, htons(32658));
    FileInfo e;
    ASSERT_TRUE(DecodeFileInfoEntry(d.info, d.infoLength, 0, &e));
    EXPECT_EQ(e.fileSize, 4096u);
    EXPECT_EQ(HexOf(e.header, e.headerLength), "AA BB CC");
    // The first entry's length, 15, is the offset of the second. It is passed by value before the
    // call refills e, so the same variable can serve as source and target.
    ASSERT_TRUE(DecodeFileInfoEntry(d.info, d.infoLength, e.entryLength, &e));
    // The size travels as two halves, low first: 00 00 00 05 and then 00 00 00 01 give 2^32 + 5.
    // Halves read in the wrong order, or a size cut to 32 bits, would fail here.
    EXPECT_EQ(e.fileSize, 0x100000005ull);
    EXPECT_EQ(HexOf(e.header, e.headerLength), "DD");

    // Each row changes one byte of the good reply. Byte 21 is the low byte of the file count: with
    // 3 the walk runs out of block, with 1 it leaves 13 bytes over. Byte 25 is the low byte of the
    // first entry's length: 11 is shorter than the entry's own head of 12, and 30 in hex, 48,
    // reaches past the block of 28 bytes.
    struct Bad {
        const char* what;
        size_t at;
        uint8_t value;
    } bads[] = {
        {"a count of 3", 21, 3},
        {"a count of 1", 21, 1},
        {"an entry length of 11", 25, 0x0B},
        {"an entry past the block", 25, 0x30},
    };
    for (const Bad& b : bads) {
        Bytes copy = download;
        copy[b.at] = b.value;
        EXPECT_FALSE(DecodeDownloadRes(copy.data(), 0x32, &d)) << b.what;
    }

    uint8_t buf[64];
    uint8_t header[3] = {0xAA, 0xBB, 0xCC};
    // Room for exactly 12 + 3 bytes is enough; one byte less, below, gives 0.
    EXPECT_EQ(EncodeFileInfoEntry(buf, 15, 4096, header, 3), 15u);
    EXPECT_EQ(HexOf(buf, 15), "00 00 00 0F 00 00 10 00 00 00 00 00 AA BB CC");
    EXPECT_EQ(EncodeFileInfoEntry(buf, 14, 4096, header, 3), 0u);
    // A reply that would not fit its buffer is not written.
    std::vector<uint8_t> big(CLIENT_REPLY_MAX);
    // 22 + 43 is 65, one more than buf holds. Here big serves only as the source of the info
    // bytes.
    EXPECT_EQ(BuildDownloadRes(buf, sizeof(buf), Ip("224.10.10.10"), htons(32658), 1, big.data(), 43), 0u);
    std::vector<uint8_t> fullInfo(CLIENT_REPLY_MAX - 22, 0xAB);
    // A reply that fills the capacity exactly is still built. The AB bytes are no valid entries,
    // so this also shows that the builder copies the block without walking it; only the decoder
    // checks its entries.
    EXPECT_EQ(BuildDownloadRes(big.data(), CLIENT_REPLY_MAX, 0, 0, 1, fullInfo.data(), CLIENT_REPLY_MAX - 22),
              CLIENT_REPLY_MAX);

    Bytes recoverFile = Hex("00 00 00 16 12 56 34 67 00 00 00 10 00 00 00 02");
    uint32_t result = 0;
    ASSERT_TRUE(DecodeRecoverFileRes(recoverFile.data(), 16, &result));
    EXPECT_EQ(result, 2u);
}

TEST(Messages, MacTextIsUpperCaseHexWithColons) {
    EXPECT_EQ(FormatMac(kMac), "00:1A:2B:3C:4D:5E");
    // Values below 10 in hex show that the leading zero is kept, and the letters in both digits
    // show the upper case.
    const uint8_t ff[6] = {0xFF, 0xFE, 0x0A, 0x00, 0x01, 0xB0};
    EXPECT_EQ(FormatMac(ff), "FF:FE:0A:00:01:B0");
}

}  // namespace
