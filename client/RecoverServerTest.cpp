/*
 * Runs the recover client task against a scripted server on loopback and checks which chunks it
 * asks for, which packets it hands on and how it ends when the service misbehaves. The fixture
 * fills a ten-packet job and shortens the waits; a test then clears bits in the job's bitmap, sets
 * the server's script and calls RunFor, which blocks until the manager is idle. After that the
 * server's request list and connection count show one side of the conversation, and Handed shows
 * the other. The last test checks the bitmap search by itself.
 */
#include "client/RecoverServer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "client/ClientStatus.h"
#include "client/ClientTaskTestSupport.h"
#include "platform/testing/LogCapture.h"

namespace {

using clienttest::Pattern;

// A recover service on the loopback address that serves one file's packets as scripted,
// one connection after the other, and records every request.
class ScriptedRecoverServer {
public:
    // A fault strikes on the first connection only. WrongOffset, TooLong and Extra spoil one
    // reply, Close drops the connection at a request for a later chunk, and Split cuts up every
    // reply of that connection.
    enum class Fault { None, WrongOffset, Close, TooLong, Split, Extra };

    // The thread starts in the body, not in the initialiser list, because stop_, connections_,
    // lock_ and requests_ are declared after thread_ and must exist before Loop uses them.
    ScriptedRecoverServer() {
        listener_ = clienttest::ListenOnLoopback(4, &port);
        thread_ = std::thread([this] { Loop(); });
    }
    // Loop and Read look at stop_ between waits of 20 ms, so the join ends soon. The listener is
    // closed after it because the thread waits on that socket until then.
    ~ScriptedRecoverServer() {
        stop_ = true;
        thread_.join();
        closesocket(listener_);
    }

    // The server thread reads these four script fields without lock_, so a test sets them before a
    // client connects.
    std::vector<std::vector<uint8_t>> packets;
    uint32_t fileResult = 0;
    Fault firstConnectionFault = Fault::None;
    bool silent = false;
    USHORT port = 0;  // network order

    std::vector<std::pair<uint32_t, uint32_t>> Requests() {
        std::lock_guard<std::mutex> g(lock_);
        return requests_;
    }
    int connections() const { return connections_.load(); }

private:
    void Loop() {
        while (!stop_) {
            if (WaitReadable(listener_, 20) != 0) continue;
            SOCKET c = accept(listener_, nullptr, nullptr);
            if (c == INVALID_SOCKET) continue;
            Fault fault = connections_++ == 0 ? firstConnectionFault : Fault::None;
            Serve(c, fault);
            closesocket(c);
        }
    }
    bool Read(SOCKET c, uint8_t* out, size_t n) {
        for (size_t have = 0; have < n;) {
            if (stop_) return false;
            int w = WaitReadable(c, 20);
            if (w == -1) continue;
            if (w != 0) return false;
            int r = recv(c, reinterpret_cast<char*>(out + have), static_cast<int>(n - have), 0);
            if (r <= 0) return false;
            have += static_cast<size_t>(r);
        }
        return true;
    }
    void Send(SOCKET c, const std::vector<uint8_t>& m, bool split) {
        if (!split) {
            SendAll(c, reinterpret_cast<const char*>(m.data()), static_cast<DWORD>(m.size()));
            return;
        }
        // Seven bytes end inside the 12-byte head, before the length at byte 8, and the pause lets
        // them arrive alone, so the client has to join a head from two reads.
        SendAll(c, reinterpret_cast<const char*>(m.data()), 7);
        Sleep(30);
        SendAll(c, reinterpret_cast<const char*>(m.data()) + 7, static_cast<DWORD>(m.size() - 7));
    }
    void Serve(SOCKET c, Fault fault) {
        bool faulted = false;
        for (;;) {
            uint8_t head[12];
            if (!Read(c, head, 12)) return;
            uint32_t length = GetU32Be(head + 8);
            // The length counts the head too. Under 12, the subtraction below would wrap round to
            // a huge read.
            if (length < 12 || length > 1024) return;
            std::vector<uint8_t> m(head, head + 12);
            m.resize(length);
            if (!Read(c, m.data() + 12, length - 12)) return;
            const bool split = fault == Fault::Split;
            // A file request is answered but not recorded, so Requests() stays empty when the
            // client gets no further than this.
            if (GetU32Be(head) == VELTA_MSG_RECOVER_FILE_REQ) {
                std::vector<uint8_t> reply(RECOVER_FILE_RES_LENGTH);
                BuildRecoverFileRes(reply.data(), fileResult);
                Send(c, reply, split);
                continue;
            }
            RecoverReq req;
            if (!DecodeRecoverReq(m.data(), length, &req)) return;
            {
                std::lock_guard<std::mutex> g(lock_);
                requests_.push_back({req.packet, req.offset});
            }
            if (silent) continue;
            if (req.packet >= packets.size()) return;
            const auto& packet = packets[req.packet];
            uint32_t offset = req.offset;
            // The request for packet 7 at 0 is answered with the chunk at 4062. That still lies
            // inside its 10000 bytes; a 300-byte packet would have no data there.
            if (fault == Fault::WrongOffset && !faulted) offset += RECOVER_CHUNK_MAX, faulted = true;
            if (fault == Fault::Close && !faulted && req.offset != 0) return;
            // For 10000 bytes the chunks are 4062, 4062 and 1876 long, the last being what remains
            // from 8124.
            uint32_t chunk = ChunkLengthAt(static_cast<uint32_t>(packet.size()), offset, RECOVER_CHUNK_MAX);
            std::vector<uint8_t> reply(DATA_HEAD_LENGTH + chunk);
            BuildDataMsg(reply.data(), req.packet, static_cast<uint32_t>(packet.size()), offset, chunk,
                         packet.data() + offset, 0, 0);
            if (fault == Fault::TooLong && !faulted) {
                PutU32Be(reply.data() + 8, 5000);
                faulted = true;
            }
            if (fault == Fault::Extra && !faulted) {
                // The spare zero byte becomes the first byte of what the client takes for the next
                // head. It shifts the big-endian type by one byte, which is why the expected log
                // line names type 0.
                reply.push_back(0);
                faulted = true;
            }
            Send(c, reply, split);
        }
    }

    SOCKET listener_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex lock_;
    std::vector<std::pair<uint32_t, uint32_t>> requests_;
};

class RecoverClient : public ::testing::Test {
protected:
    void SetUp() override {
        clienttest::AddBareJob(rig.config, "a.img", 10);
        for (uint32_t i = 0; i < 10; ++i) {
            Job().bitmap->Set(i);
            server.packets.push_back(Pattern(i == 7 ? 10000 : 300, static_cast<uint8_t>(i)));
        }
        rig.mgr.State().recover.ip = htonl(INADDR_LOOPBACK);
        rig.mgr.State().recover.port = server.port;
        rig.mgr.m_waits.recoverRetryMs = 100;
        rig.mgr.m_waits.recoverWaitMs = 200;
        rig.mgr.m_waits.connectPauseUnitMs = 10;
        rig.mgr.m_waits.connectTries = 3;
        rig.mgr.m_waits.recoverTimeoutLimit = 3;
    }
    DownloadJob& Job() { return *rig.config.state->jobs[0]; }
    // Runs the task for the job; its result.
    int RunFor(DWORD ms = 20000) {
        // The result stays at -99 if the task never reports, which tells that case from a real
        // result code.
        struct Listener : CNotifyInterface {
            std::atomic<int> result{-99};
            void Finished(CTask*, int r) override { result = r; }
        } listener;
        rig.mgr.m_listener = &listener;
        task.PointAt(0, &Job());
        EXPECT_EQ(rig.mgr.AssignTask(&task), 0);
        EXPECT_TRUE(rig.WaitIdle(ms));
        // The listener lives on this stack frame, so the manager must drop its pointer before the
        // return.
        rig.mgr.m_listener = nullptr;
        EXPECT_TRUE(task.m_stop) << "a run ends with its own stop flag set";
        return listener.result;
    }
    // The packets handed on, in order, with the end of the stream as 0xFFFFFFFF.
    std::vector<uint32_t> Handed(std::vector<std::vector<uint8_t>>* bytes = nullptr) {
        std::vector<uint32_t> numbers;
        auto got = rig.TakeReceived(&numbers);
        if (bytes) *bytes = got;
        return numbers;
    }

    // Members are destroyed in reverse: the task goes first, then the server joins its thread, and
    // the manager that the task points to goes last.
    clienttest::TaskRig rig;
    ScriptedRecoverServer server;
    CRecoverServer task{&rig.mgr};
};

TEST_F(RecoverClient, MissingPacketsComeChunkByChunkInPacketOrder) {
    server.firstConnectionFault = ScriptedRecoverServer::Fault::Split;  // every reply in two pieces
    Job().bitmap->bits[0] = 0xFF;
    Job().bitmap->bits[1] = 0;  // packets 8 and 9 missing too
    // Packet i is bit i % 8 of byte i / 8, lowest bit first: clearing bit 7 of byte 0 opens packet
    // 7, and setting 8 leaves 9 as the only packet missing in byte 1.
    Job().bitmap->bits[0] &= static_cast<uint8_t>(~(1u << 7));
    Job().bitmap->Set(8);
    EXPECT_EQ(RunFor(), 0);
    using R = std::pair<uint32_t, uint32_t>;
    EXPECT_EQ(server.Requests(), (std::vector<R>{{7, 0}, {7, 4062}, {7, 8124}, {9, 0}}));
    std::vector<std::vector<uint8_t>> bytes;
    EXPECT_EQ(Handed(&bytes), (std::vector<uint32_t>{7, 9, 0xFFFFFFFF}));
    ASSERT_EQ(bytes.size(), 3u);
    EXPECT_EQ(bytes[0], server.packets[7]);
    EXPECT_EQ(bytes[1], server.packets[9]);
    EXPECT_EQ(server.connections(), 1);
}

// A reply that is not the one asked for, or that breaks its framing, ends the
// conversation; the next connection asks the packet again from its start.
TEST_F(RecoverClient, FaultyConversationReconnectsAndAsksThePacketAgain) {
    struct Case {
        ScriptedRecoverServer::Fault fault;
        const char* line;
    } cases[] = {
        {ScriptedRecoverServer::Fault::WrongOffset, "recv packet 7[4062] need 7[0] ."},
        {ScriptedRecoverServer::Fault::Close, "connect close by server, exit."},
        {ScriptedRecoverServer::Fault::TooLong, "recover recv error length"},
        {ScriptedRecoverServer::Fault::Extra, "recover recv error message type 0 flag"},
    };
    for (const Case& c : cases) {
        // A new server for each case starts its connection count at zero, so the fault strikes
        // again on its first connection.
        ScriptedRecoverServer scripted;
        scripted.packets = server.packets;
        scripted.firstConnectionFault = c.fault;
        rig.mgr.State().recover.port = scripted.port;
        for (uint32_t i = 0; i < 10; ++i) Job().bitmap->Set(i);
        Job().bitmap->bits[0] &= static_cast<uint8_t>(~(1u << 7));
        platform::LogCapture log;
        EXPECT_EQ(RunFor(), 0) << c.line;
        EXPECT_EQ(Handed(), (std::vector<uint32_t>{7, 0xFFFFFFFF})) << c.line;
        EXPECT_EQ(scripted.connections(), 2) << c.line;
        auto requests = scripted.Requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back(), std::make_pair(7u, 8124u)) << c.line;
        EXPECT_NE(log.Text().find(c.line), std::string::npos) << c.line << "\n" << log.Text();
        EXPECT_NE(log.Text().find("request file failed("), std::string::npos) << c.line;
    }
}

// A file the service cannot open fails every conversation: each counts against the job's
// limit, and the job ends incomplete instead of being retried for ever.
TEST_F(RecoverClient, FileTheServiceCannotOpenEndsTheJobIncomplete) {
    server.fileResult = 2;
    Job().bitmap->bits[0] = 0;
    platform::LogCapture log;
    EXPECT_EQ(RunFor(), 0);
    // Three connections match the recoverTimeoutLimit of 3 from SetUp. The run still returns 0 and
    // hands on the end of the stream, so the result alone does not show that packets are missing.
    EXPECT_EQ(server.connections(), 3);
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(Handed(), (std::vector<uint32_t>{0xFFFFFFFF}));
    EXPECT_NE(log.Text().find("recover server not read file error(2)."), std::string::npos);
    EXPECT_NE(log.Text().find("exhaust to retry count(3), exit recover recv flow."), std::string::npos);
}

TEST_F(RecoverClient, WaitsWithoutDataEndTheJobIncomplete) {
    server.silent = true;
    Job().bitmap->bits[0] = 0;
    ULONGLONG start = GetTickCount64();
    EXPECT_EQ(RunFor(), 0);
    EXPECT_LT(GetTickCount64() - start, 3000u);
    EXPECT_EQ(server.Requests().size(), 1u) << "nothing is asked again after a wait";
    EXPECT_EQ(Handed(), (std::vector<uint32_t>{0xFFFFFFFF}));
}

TEST_F(RecoverClient, UnreachableServiceEndsWithTheConnectErrorAfterItsTries) {
    Job().bitmap->bits[0] = 0;
    rig.mgr.State().recover.port = htons(1);  // nothing listens there
    ULONGLONG start = GetTickCount64();
    EXPECT_EQ(RunFor(), WSAECONNREFUSED);
    // Waits of 2, 4 and 8 units of 10 ms after the three tries.
    EXPECT_GE(GetTickCount64() - start, 140u);
    EXPECT_EQ(Handed(), (std::vector<uint32_t>{0xFFFFFFFF}));
}

TEST_F(RecoverClient, StopEndsTheRunInItsPauses) {
    Job().bitmap->bits[0] = 0;
    rig.mgr.State().recover.port = htons(1);
    // The first pause is now 2 units, or 120 seconds, so the run can be idle within 3 seconds only
    // if the stop breaks into the pause.
    rig.mgr.m_waits.connectPauseUnitMs = 60000;
    task.PointAt(0, &Job());
    ASSERT_EQ(rig.mgr.AssignTask(&task), 0);
    Sleep(300);
    ULONGLONG start = GetTickCount64();
    rig.mgr.StopAll();
    EXPECT_TRUE(rig.WaitIdle(3000));
    EXPECT_LT(GetTickCount64() - start, 2500u);
    EXPECT_EQ(Handed(), std::vector<uint32_t>{}) << "a stopped run sends no end of stream";
}

TEST(FindNextMissingPacket, FirstClearBitFromAPacketOnAndNoBitPastTheLast) {
    PacketBitmap b;
    b.bitCount = 10;
    b.byteCount = 2;
    b.bits.reset(new uint8_t[2]{0xFF, 0xFD});  // bits 8..15 set but 9; 10..15 lie past the end
    EXPECT_EQ(FindNextMissingPacket(b, 0), 9u);
    // A search from the end on returns bitCount, the same answer as for a bitmap without gaps.
    EXPECT_EQ(FindNextMissingPacket(b, 10), 10u);
    b.bits[1] = 0xFF;
    EXPECT_EQ(FindNextMissingPacket(b, 0), 10u);
    b.bits[0] = 0x7F;
    EXPECT_EQ(FindNextMissingPacket(b, 3), 7u);
}

}  // namespace
