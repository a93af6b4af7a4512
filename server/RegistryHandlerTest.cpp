// The registry service in a namespace of its own, with clients in other namespaces that
// write their own request bytes.
#include "server/RegistryHandler.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <set>
#include <sys/stat.h>

#include "platform/testing/LogCapture.h"
#include "server/ServerTestSupport.h"

namespace {

using namespace servertest;
using Answer = ControlStandIn::Answer;

// The port each TestConnection below connects to. It has to match the port the registry listens
// on, or Connect fails in every test.
constexpr USHORT kRegistry = 32654;

// Gives 0 when stat fails, so a missing file looks like an empty one. ExpectedEntry relies on the
// image being there already.
uint64_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The entry a client must receive for the image at path, whose meaningful header bytes
// are the first headLength of the file.
Bytes ExpectedEntry(const std::string& path, uint32_t headLength) {
    // The file must hold at least headLength bytes, since the slice below takes begin() +
    // headLength without a check.
    Bytes file = platform::ReadWholeFileBytes(path);
    uint64_t size = FileSize(path);
    // The first word is the entry's own length: its three words of 12 bytes plus the header, so
    // 119 header bytes give 131. The 64-bit size goes out low half first: a size of 0x140000000 is
    // sent as 0x40000000 and then 1.
    return Join({Be32(12 + headLength), Be32(static_cast<uint32_t>(size)), Be32(static_cast<uint32_t>(size >> 32)),
                 Bytes(file.begin(), file.begin() + headLength)});
}

// Each test gets a fresh ServerFront and three one-root images. The tests start the front
// themselves, because settings such as realSendControl or a refused MAC are put in place before
// Start.
class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = platform::Hosts::SkipReason();
        // Skipping returns from SetUp with front still null. The test body does not run then, and
        // TearDown's reset does nothing on a null pointer.
        if (!why.empty()) GTEST_SKIP() << why;
        front = std::make_unique<ServerFront>();
        // Each root name, such as root-a.img, is 10 characters long. That is the 10 in the header
        // length 48 + 61 + 10 used further down.
        for (const char* name : {"a.img", "b.img", "c.img"})
            ASSERT_TRUE(MakeFolderImage(Path(name), {std::string("root-") + name}));
    }
    void TearDown() override { front.reset(); }

    std::string Path(const std::string& name) const { return front->downloadDir() + "/" + name; }
    // A connection to the registry from client host.
    std::unique_ptr<TestConnection> Connect(int host) {
        std::unique_ptr<TestConnection> c;
        // The connection is constructed inside AsClient because a socket belongs to the network
        // namespace it was created in. Afterwards the test thread can use it from outside and it
        // still counts as that host's.
        front->AsClient(host, [&] { c = std::make_unique<TestConnection>(front->ServerIp(), kRegistry); });
        EXPECT_TRUE(c && c->connected());
        return c;
    }
    std::vector<ClientSessionView> Sessions() { return front->registry_->GetSessionPool()->Snapshot(); }
    // Releases are counted on a server worker, some time after the client sees its connection
    // close, so tests wait for the count. Asking for at least n keeps a release that comes early
    // from failing the wait.
    bool ReleasesReach(int n) {
        return WaitFor([&] { return front->sink.releases.load() >= n; });
    }

    std::unique_ptr<ServerFront> front;
};

TEST_F(Registry, RegistryInfoCarriesRuleGroupSpeedsAndMakesNoSession) {
    ASSERT_TRUE(front->Start());
    auto c = Connect(2);
    Bytes reply = c->Exchange(InfoRequest(Mac(1)));
    // Speed control and retry are off: four zeros, then write 30 and send 10 MB/s.
    Bytes expected = Join({Be32(14), Be32(0x12563467), Be32(36), Be32(0), Be32(0), Be32(0), Be32(0), Be32(30), Be32(10)});
    // Nine words of four bytes make the 36 that the third word states: type 14, the magic, the
    // length and six values.
    EXPECT_EQ(reply, expected);
    EXPECT_EQ(front->sink.registers.load(), 1);
    EXPECT_EQ(front->sink.lastSendSpeed.load(), 10);
    EXPECT_EQ(front->sink.lastMacByte.load(), 1);
    EXPECT_TRUE(Sessions().empty());
    // The connection stays usable; closing it writes no history row.
    EXPECT_EQ(c->Exchange(InfoRequest(Mac(1))).size(), 36u);
    c->Close();
    // A posted accept holds a context too, so an idle service never shows zero in use. Equal
    // counts mean that the closed connection's context came back. Waiting for that first gives the
    // two checks below their meaning, as an earlier look could find nothing merely because the
    // close was still under way.
    EXPECT_TRUE(WaitFor([&] { return front->registry_->ContextsInUse() == front->registry_->PostedAccepts(); }));
    EXPECT_EQ(front->sink.releases.load(), 0);
    EXPECT_TRUE(History().empty());
}

TEST_F(Registry, RefusedMacsGetNoReplyToInfoOrDownload) {
    front->AddRefusedMac("02:00:5e:10:20:0a");  // stored in lower case, compared without regard to it
    ASSERT_TRUE(front->Start());
    platform::LogCapture log;
    const Bytes noAdapter = {0, 0, 0, 0, 0, 0};  // the default row
    struct Case {
        const char* what;
        Bytes request;
    } cases[] = {
        {"info, no adapter", InfoRequest(noAdapter)},
        {"download, no adapter", DownloadRequest(noAdapter, {"a.img"})},
        {"info, listed in lower case", InfoRequest(Mac(0x0A))},
        {"download, listed in lower case", DownloadRequest(Mac(0x0A), {"a.img"})},
    };
    for (const Case& c : cases) {
        auto conn = Connect(2);
        ASSERT_TRUE(conn->Send(c.request)) << c.what;
        EXPECT_TRUE(conn->ClosedByServer()) << c.what;
    }
    EXPECT_NE(log.Text().find("refused client 00:00:00:00:00:00"), std::string::npos);
    EXPECT_NE(log.Text().find("refused client 02:00:5E:10:20:0A"), std::string::npos);
    // A refused client is turned away before the console hears of it and before a send group is
    // asked for.
    EXPECT_EQ(front->sink.registers.load(), 0);
    EXPECT_EQ(front->control_.starts(), 0);
    // Another adapter is served.
    auto ok = Connect(3);
    EXPECT_EQ(ok->Exchange(InfoRequest(Mac(0x0B))).size(), 36u);
    EXPECT_TRUE(History().empty());
}

// The file list, order included, decides the group: a, b and b, a get different addresses, while
// the client's host plays no part. Six connections from four hosts end up in three groups.
TEST_F(Registry, ClientsOfTheSameFilesInTheSameOrderShareOneGroup) {
    front->realSendControl = true;
    ASSERT_TRUE(front->Start());
    struct Client {
        int host;
        std::vector<std::string> files;
        const char* group;  // expected address
    } clients[] = {
        {2, {"a.img", "b.img"}, "224.10.10.10"},
        {3, {"a.img", "b.img"}, "224.10.10.10"},
        {4, {"b.img", "a.img"}, "224.10.10.11"},
        {2, {"a.img", "b.img", "c.img"}, "224.10.10.12"},
        {3, {"a.img", "b.img", "c.img"}, "224.10.10.12"},
        {5, {"a.img", "b.img", "c.img"}, "224.10.10.12"},
    };
    // Keeps the connections open past their loop pass. A closed connection leaves its group, and
    // the shared groups counted below would shrink or vanish.
    std::vector<std::unique_ptr<TestConnection>> conns;
    for (size_t i = 0; i < std::size(clients); ++i) {
        const Client& c = clients[i];
        conns.push_back(Connect(c.host));
        Bytes reply = conns.back()->Exchange(DownloadRequest(Mac(static_cast<uint8_t>(i)), c.files));
        ASSERT_GE(reply.size(), 22u) << i;
        EXPECT_EQ(ReadBe32(reply, 0), 15u);
        // The reply has a 12-byte header, the group address at 12, its port at 16 and the file
        // count at 18. 12 + 4 + 2 + 4 puts the first entry at 22.
        EXPECT_EQ(LeAddressAt(reply, 12), c.group) << i;
        EXPECT_EQ(LePortAt(reply, 16), 32658u);
        EXPECT_EQ(ReadBe32(reply, 18), c.files.size());
        // One entry per file, in the request's order.
        Bytes info;
        // These images have one root, whose header takes 48 + 61 bytes plus the length of the root
        // name.
        for (const auto& f : c.files) info = Join({info, ExpectedEntry(Path(f), 48 + 61 + 10)});
        EXPECT_EQ(Bytes(reply.begin() + 22, reply.end()), info) << i;
    }
    EXPECT_EQ(front->RunningSendGroups(), 3u);
    EXPECT_EQ(front->registry_->GroupCount(), 3u);
    auto sessions = Sessions();
    // Sessions are counted by connection: hosts 2 and 3 each hold two.
    ASSERT_EQ(sessions.size(), 6u);
    for (const auto& s : sessions) EXPECT_EQ(s.state, SESSION_RECEIVING);

    // The three-file group's send group stops only when its third member leaves.
    conns[3]->Close();
    conns[4]->Close();
    ASSERT_TRUE(ReleasesReach(2));
    EXPECT_EQ(front->RunningSendGroups(), 3u);
    conns[5]->Close();
    ASSERT_TRUE(ReleasesReach(3));
    // Needs a wait even after the release was seen, because the stop of the send group follows the
    // release notification.
    EXPECT_TRUE(WaitFor([&] { return front->RunningSendGroups() == 2; }));
    // A later request for those files forms a new group with a new address.
    auto again = Connect(4);
    Bytes reply = again->Exchange(DownloadRequest(Mac(9), {"a.img", "b.img", "c.img"}));
    ASSERT_GE(reply.size(), 22u);
    // The new group takes the next address in line, although the old three-file group's address is
    // free again.
    EXPECT_EQ(LeAddressAt(reply, 12), "224.10.10.13");
    conns.clear();
    again->Close();
    // Three releases came before; the three connections still open in conns and the one in again
    // bring the count to seven.
    ASSERT_TRUE(ReleasesReach(7));
    EXPECT_TRUE(WaitFor([&] { return front->RunningSendGroups() == 0; }));
    EXPECT_EQ(front->registry_->GroupCount(), 0u);
}

// A bad name, a missing file or a file that is no image ends the request before a send group is
// started. The session exists by then, so the console still gets a release and a history row for
// each case.
TEST_F(Registry, RequestsThatFormNoGroupCloseTheConnectionAndRecordAFailure) {
    ASSERT_TRUE(front->Start());
    platform::LogCapture log;
    struct Case {
        const char* what;
        std::vector<std::string> files;
    } cases[] = {
        {"parent folder", {"..\\secret.img"}},
        {"drive", {"c:\\x.img"}},
        {"root", {"\\x.img"}},
        {"slash root", {"/etc/passwd"}},
        {"three dots", {"..."}},
        {"climbing in the middle", {"a.img", "sub/../../b.img"}},
        {"empty name", {""}},
        {"missing second file", {"a.img", "missing.img"}},
        {"not an image", {"a.img", "text.img"}},
    };
    // Exists and can be read, so this case gets past the lookup that stops missing.img and fails
    // on the content.
    ASSERT_TRUE(platform::WriteWholeFile(Path("text.img"), std::string(5000, 't')));
    int released = 0;
    for (const Case& c : cases) {
        auto conn = Connect(2);
        ASSERT_TRUE(conn->Send(DownloadRequest(Mac(7), c.files))) << c.what;
        EXPECT_TRUE(conn->ClosedByServer()) << c.what;
        // Waiting for each case's release before the next one starts makes sure that all the rows
        // are written when History is read below.
        ASSERT_TRUE(ReleasesReach(++released)) << c.what;
    }
    EXPECT_EQ(front->control_.starts(), 0);
    EXPECT_EQ(front->registry_->GroupCount(), 0u);
    EXPECT_NE(log.Text().find("refused file name [..\\secret.img]"), std::string::npos);
    // Every such request leaves a whole row that reads failed.
    std::vector<HistoryRow> rows = History();
    ASSERT_EQ(rows.size(), std::size(cases));
    // A multiset, because three of the cases begin with a.img and their rows must be counted
    // separately. Comparing this way also leaves the order of the rows open.
    std::multiset<std::string> files;
    for (const auto& r : rows) {
        EXPECT_EQ(r.state, 6);
        EXPECT_EQ(r.progress, 0);
        EXPECT_EQ(r.mac, "02:00:5E:10:20:07");
        EXPECT_EQ(r.ip, platform::Hosts::Address(2));
        files.insert(r.file);
    }
    std::multiset<std::string> expected;
    for (const Case& c : cases) expected.insert(c.files[0]);
    EXPECT_EQ(files, expected);
    // The first file's object was closed again: a writer that shares nothing gets it.
    HANDLE h = CreateFileA(Path("a.img").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

TEST_F(Registry, DownloadReplyCarriesEachFilesSizeAndMeaningfulHeader) {
    ASSERT_TRUE(MakeDiskImage(Path("disk.img"),
                              {{0x07, 2048, 4096}, {0x0B, 8192, 4096}, {0x83, 16384, 4096}, {0x0C, 32768, 4096}}));
    ASSERT_TRUE(MakeFolderImage(Path("data.img"), {"data"}, 3));
    ASSERT_TRUE(front->Start());
    auto c = Connect(3);
    Bytes reply = c->Exchange(DownloadRequest(Mac(3), {"disk.img", "data.img"}));
    // 12 + 632 for the disk image of one MBR and four partitions, 12 + 113 for the folder.
    Bytes info = Join({ExpectedEntry(Path("disk.img"), 56 + 512 + 4 * 16), ExpectedEntry(Path("data.img"), 48 + 61 + 4)});
    // 56 + 512 + 4 * 16 is 632, and 12 more make the first entry 644 bytes. 48 + 61 + 4 is 113,
    // and 12 more make the second 125. With the 22 bytes in front the reply is 791 bytes long.
    ASSERT_EQ(reply.size(), 22u + 644 + 125);
    EXPECT_EQ(ReadBe32(reply, 8), 22u + 644 + 125);
    EXPECT_EQ(Bytes(reply.begin() + 22, reply.end()), info);
    // The file is far longer than the 113 header bytes in its entry, so the exact match above also
    // shows that the reply stops at the header's end.
    EXPECT_GT(FileSize(Path("data.img")), 4096u);
}

TEST_F(Registry, GroupWhoseReplyWouldNotFitOneClientReadIsNotFormed) {
    // Roots long enough that the entry alone passes the 4096 bytes a client reads at once.
    ASSERT_TRUE(MakeFolderImage(Path("wide.img"), {std::string(2000, 'r'), std::string(2000, 's')}));
    // The root name is sized by working backwards: 4096 less 22 for the reply's fixed part, 12 for
    // the entry and 48 + 61 for the header leaves 3953 characters.
    ASSERT_TRUE(MakeFolderImage(Path("fits.img"), {std::string(4096 - 22 - 12 - 48 - 61, 'f')}));
    ASSERT_TRUE(front->Start());
    platform::LogCapture log;
    auto wide = Connect(2);
    ASSERT_TRUE(wide->Send(DownloadRequest(Mac(1), {"wide.img"})));
    EXPECT_TRUE(wide->ClosedByServer());
    // The size is checked before the control service is asked, so there is no send group to take
    // back.
    EXPECT_EQ(front->control_.starts(), 0);
    EXPECT_NE(log.Text().find("group of"), std::string::npos);
    // One that fills the 4096 bytes exactly is served.
    auto fits = Connect(2);
    EXPECT_EQ(fits->Exchange(DownloadRequest(Mac(2), {"fits.img"})).size(), 4096u);
}

// Walks one session through its states on a single connection. The session is read straight after
// each reply without waiting, so a handler has to update the session before it posts its answer.
TEST_F(Registry, ReportsUpdateTheSessionAndAreAnswered) {
    front->realSendControl = true;
    ASSERT_TRUE(front->Start());
    auto c = Connect(2);
    const Bytes mac = Mac(0x21);
    ASSERT_EQ(ReadBe32(c->Exchange(DownloadRequest(mac, {"a.img"})), 0), 15u);
    auto s = Sessions();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].mac, "02:00:5E:10:20:21");
    EXPECT_EQ(s[0].ip, platform::Hosts::Address(2));
    EXPECT_EQ(s[0].firstFile, "a.img");

    EXPECT_EQ(c->Exchange(Report(7, mac, 57)), Join({Be32(19), Be32(0x12563467), Be32(12)}));
    EXPECT_EQ(Sessions()[0].progress, 57u);
    // Speed requests are only taken while speed control is off; the connection stays usable.
    for (uint32_t type : {8u, 9u}) {
        ASSERT_TRUE(c->Send(Report(type, mac, 80)));
        // Silence and an answer to the next report together show a drop: the connection was
        // neither answered nor closed.
        EXPECT_TRUE(c->Silent(300)) << type;
    }
    EXPECT_EQ(ReadBe32(c->Exchange(Report(7, mac, 60)), 0), 19u);
    // A finish of 12 bytes holds no result: the stale bytes behind it are never read as 0.
    ASSERT_TRUE(c->Send(Message(5, {})));
    EXPECT_TRUE(c->Silent(300));
    EXPECT_EQ(Sessions()[0].state, SESSION_RECEIVING);
    EXPECT_EQ(front->sink.finishes.load(), 0);

    Bytes recover = c->Exchange(RecoverServerRequest(mac, "a.img"));
    // 12 header bytes, a 4-byte address and a 2-byte port, laid out as at the start of the
    // download reply but without a file count.
    ASSERT_EQ(recover.size(), 18u);
    EXPECT_EQ(ReadBe32(recover, 0), 16u);
    EXPECT_EQ(LeAddressAt(recover, 12), platform::Hosts::Address(1));
    EXPECT_EQ(LePortAt(recover, 16), 32656u);
    EXPECT_EQ(Sessions()[0].state, SESSION_RECOVERING);
    EXPECT_EQ(front->sink.recoverStarts.load(), 1);

    EXPECT_EQ(c->Exchange(Report(6, mac, 0)), Join({Be32(18), Be32(0x12563467), Be32(12)}));
    EXPECT_EQ(Sessions()[0].state, SESSION_RECEIVE_END);
    // The member left its group on the receive-done report; the finish leaves nothing more.
    EXPECT_TRUE(WaitFor([&] { return front->RunningSendGroups() == 0; }));
    EXPECT_EQ(c->Exchange(Finish(0, mac)), Join({Be32(17), Be32(0x12563467), Be32(12)}));
    EXPECT_EQ(Sessions()[0].state, SESSION_SUCCEEDED);
    // A successful finish sets the progress to 100 by itself; the last value the client reported
    // was 60.
    EXPECT_EQ(Sessions()[0].progress, 100u);
    c->Close();
    ASSERT_TRUE(ReleasesReach(1));
    // The member had already left on the receive-done report, so neither the finish nor the close
    // may take it out of the group again.
    EXPECT_EQ(front->RunningSendGroups(), 0u);
    std::vector<HistoryRow> rows = History();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, 5);
    EXPECT_EQ(rows[0].progress, 100);
    EXPECT_EQ(rows[0].file, "a.img");
}

// A message is put together from as many receives as it takes, while bytes that form no valid
// request are thrown away as a whole and the connection lives on.
TEST_F(Registry, RequestsAreJoinedFromSegmentsAndBadHeadersAreDropped) {
    ASSERT_TRUE(front->Start());
    auto c = Connect(2);
    const Bytes mac = Mac(0x31);
    // A download request in three segments.
    Bytes request = DownloadRequest(mac, {"a.img", "b.img"});
    // Five bytes end in the middle of the magic, so the server cannot even read the length yet.
    // The next cut, at 25, falls in the body behind the 12-byte header. The pauses keep TCP from
    // merging the pieces into one receive.
    ASSERT_TRUE(c->Send(Bytes(request.begin(), request.begin() + 5)));
    Sleep(50);
    ASSERT_TRUE(c->Send(Bytes(request.begin() + 5, request.begin() + 25)));
    Sleep(50);
    Bytes reply = c->Exchange(Bytes(request.begin() + 25, request.end()));
    ASSERT_GE(reply.size(), 22u);
    EXPECT_EQ(ReadBe32(reply, 0), 15u);

    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"magic 12 56 34 66", Join({Be32(7), Be32(0x12563466), Be32(22), mac, Be32(5)})},
        {"length 11", Join({Be32(7), Be32(0x12563467), Be32(11), mac, Be32(5)})},
        {"longer than the buffer", Join({Be32(7), Be32(0x12563467), Be32(12289), mac, Be32(5)})},
        {"two requests in one send", Join({Report(7, mac, 5), Report(7, mac, 6)})},
        {"a report of 18 bytes", Message(7, mac)},
        {"type 1", Message(1, mac)},
        {"type 23", Message(23, Bytes(22, 0))},
    };
    for (const Case& k : cases) {
        ASSERT_TRUE(c->Send(k.bytes)) << k.what;
        EXPECT_TRUE(c->Silent(200)) << k.what;
        // What arrived was dropped whole: the next request is answered.
        EXPECT_EQ(ReadBe32(c->Exchange(Report(7, mac, 40)), 0), 19u) << k.what;
    }
    EXPECT_EQ(Sessions()[0].progress, 40u);
}

// A session that ends without a successful finish is recorded as failed with the progress it last
// had; one that succeeded keeps its state and 100, however the connection ends.
TEST_F(Registry, AClosedConnectionEndsItsSessionAsFailedUnlessItFinished) {
    front->realSendControl = true;
    ASSERT_TRUE(front->Start());
    struct Case {
        const char* what;
        std::vector<Bytes> after;  // requests after the download
        bool reset;                // the client resets the connection instead of closing it
        uint32_t state;            // in the history row
        uint32_t progress;
    } cases[] = {
        {"receiving", {}, false, 6, 0},
        {"progress reported", {Report(7, Mac(2), 35)}, false, 6, 35},
        {"reception ended", {Report(6, Mac(3), 0)}, false, 6, 0},
        {"recovering", {RecoverServerRequest(Mac(4), "a.img")}, false, 6, 0},
        {"succeeded", {Finish(0, Mac(5))}, false, 5, 100},
        {"failed", {Report(7, Mac(6), 70), Finish(3, Mac(6))}, false, 6, 70},
        {"reset while receiving", {Report(7, Mac(7), 20)}, true, 6, 20},
        {"reset after success", {Finish(0, Mac(8))}, true, 5, 100},
    };
    int n = 0;
    for (const Case& c : cases) {
        auto conn = Connect(2 + n % 4);
        ASSERT_EQ(ReadBe32(conn->Exchange(DownloadRequest(Mac(static_cast<uint8_t>(n + 1)), {"b.img"})), 0), 15u);
        // The recover request, type 4, is answered with 18 bytes and the other types used here
        // with a bare 12-byte header. Reading each reply makes sure the request took effect before
        // the connection ends.
        for (const Bytes& r : c.after)
            ASSERT_EQ(conn->Exchange(r).size(), ReadBe32(r, 0) == 4 ? 18u : 12u) << c.what;
        if (c.reset)
            conn->Reset();
        else
            conn->Close();
        // Raises n for the checks below: the first case downloads with n at 0 as Mac(0 + 1), and
        // its row is then looked up as Mac(1).
        ASSERT_TRUE(ReleasesReach(++n)) << c.what;
        std::vector<HistoryRow> rows = History();
        ASSERT_EQ(rows.size(), static_cast<size_t>(n)) << c.what;
        bool found = false;
        for (const auto& r : rows) {
            // History also holds the rows of the earlier cases, so this case's row is found by its
            // MAC and not by its position.
            if (r.mac != FormatMac(Mac(static_cast<uint8_t>(n)).data())) continue;
            found = true;
            EXPECT_EQ(r.state, static_cast<int>(c.state)) << c.what;
            EXPECT_EQ(r.progress, static_cast<int>(c.progress)) << c.what;
        }
        EXPECT_TRUE(found) << c.what;
    }
    // A finish before any download: closed, no reply, no row.
    auto early = Connect(3);
    ASSERT_TRUE(early->Send(Finish(0, Mac(0x40))));
    EXPECT_TRUE(early->ClosedByServer());
    EXPECT_EQ(History().size(), std::size(cases));
    EXPECT_TRUE(WaitFor([&] { return front->RunningSendGroups() == 0; }));
}

// Two members share one group. If the refused request took its connection out of the group twice,
// the group would be gone although the other member is still receiving.
TEST_F(Registry, SecondDownloadOnOneConnectionIsRefusedAndLeavesTheGroupOnce) {
    front->realSendControl = true;
    ASSERT_TRUE(front->Start());
    auto other = Connect(3);
    ASSERT_EQ(ReadBe32(other->Exchange(DownloadRequest(Mac(1), {"a.img"})), 0), 15u);
    auto c = Connect(2);
    ASSERT_EQ(ReadBe32(c->Exchange(DownloadRequest(Mac(2), {"a.img"})), 0), 15u);
    ASSERT_TRUE(c->Send(DownloadRequest(Mac(2), {"c.img"})));
    EXPECT_TRUE(c->ClosedByServer());
    ASSERT_TRUE(ReleasesReach(1));
    // The other member keeps the group and its send group.
    EXPECT_EQ(front->RunningSendGroups(), 1u);
    EXPECT_EQ(front->registry_->GroupCount(), 1u);
    // The remaining member is still served after the refusal.
    EXPECT_EQ(ReadBe32(other->Exchange(Report(7, Mac(1), 10)), 0), 19u);
    other->Close();
    ASSERT_TRUE(ReleasesReach(2));
    EXPECT_TRUE(WaitFor([&] { return front->RunningSendGroups() == 0; }));
    std::vector<HistoryRow> rows = History();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) EXPECT_EQ(r.state, 6);
}

TEST_F(Registry, AConsoleThatThrowsEndsNoWorker) {
    ASSERT_TRUE(front->Start());
    front->sink.throwOnRelease = true;
    platform::LogCapture log;
    // More releases than workers: a worker that an exception ended would not come back.
    for (int i = 0; i < 3 * ServerFront::kWorkers; ++i) {
        auto c = Connect(2 + i % 4);
        ASSERT_EQ(ReadBe32(c->Exchange(DownloadRequest(Mac(static_cast<uint8_t>(i)), {"a.img"})), 0), 15u) << i;
        c->Close();
        ASSERT_TRUE(ReleasesReach(i + 1)) << i;
    }
    EXPECT_NE(log.Text().find("notify session release failed: history table is locked"), std::string::npos);
    auto last = Connect(5);
    EXPECT_EQ(last->Exchange(InfoRequest(Mac(1))).size(), 36u);
    // The same number of busy workers as with none lost, after three rounds' worth of exceptions.
    EXPECT_EQ(front->pool_->BusyCount(), 2u * ServerFront::kWorkers);
    // The member must leave its group even when the console's release call throws, or the group
    // would stay for good.
    EXPECT_TRUE(WaitFor([&] { return front->registry_->GroupCount() == 0; }));
}

// However the control service answers, a send group runs exactly while its download
// group exists.
TEST_F(Registry, ControlAnswersWholeInPiecesLateOrNeverLeaveNoStraySendGroup) {
    front->controlTimeoutMs = 300;
    // A late answer comes after 600 ms, twice the 300 ms the registry waits, so it arrives when
    // the exchange has already been given up.
    front->control_.lateMs = 600;
    ASSERT_TRUE(front->Start());
    struct Case {
        const char* what;
        std::vector<Answer> answers;
        bool served;
    } cases[] = {
        {"whole", {Answer::Whole}, true},
        {"in pieces", {Answer::Pieces}, true},
        {"late, then whole", {Answer::Late, Answer::Whole, Answer::Whole}, true},
        {"never, twice", {Answer::Never, Answer::Whole, Answer::Never}, false},
        {"no send group formed", {Answer::NoGroup}, false},
    };
    int releases = 0;
    for (const Case& c : cases) {
        front->control_.Script(c.answers);
        auto conn = Connect(2);
        ASSERT_TRUE(conn->Send(DownloadRequest(Mac(1), {"a.img", "c.img"}))) << c.what;
        if (c.served) {
            Bytes reply = conn->ReadMessage();
            ASSERT_GE(reply.size(), 22u) << c.what;
            EXPECT_EQ(ReadBe32(reply, 0), 15u) << c.what;
            // Exactly one: a start that was given up and then repeated must not leave a second
            // send group behind.
            EXPECT_EQ(front->control_.running(), 1u) << c.what;
            conn->Close();
        } else {
            // The 5000 ms leave room for several control waits of 300 ms before the registry gives
            // up and closes.
            EXPECT_TRUE(conn->ClosedByServer(5000)) << c.what;
        }
        ASSERT_TRUE(ReleasesReach(++releases)) << c.what;
        EXPECT_TRUE(WaitFor([&] { return front->control_.running() == 0; })) << c.what;
        EXPECT_EQ(front->registry_->GroupCount(), 0u) << c.what;
    }
    std::vector<HistoryRow> rows = History();
    int failed = 0;
    for (const auto& r : rows) failed += r.state == 6;
    // The served cases count as failed too, because their clients close without sending a finish.
    EXPECT_EQ(failed, static_cast<int>(rows.size()));
}

// A worker waiting in a control exchange holds the group list lock; the service's stop
// ends the exchange at once, so no worker is left parked holding it.
TEST_F(Registry, StopEndsAControlExchangeInProgress) {
    front->controlTimeoutMs = SEND_CONTROL_REPLY_TIMEOUT;
    ASSERT_TRUE(front->Start());
    front->control_.Script({Answer::Never});
    auto conn = Connect(2);
    ASSERT_TRUE(conn->Send(DownloadRequest(Mac(1), {"a.img"})));
    ASSERT_TRUE(WaitFor([&] { return front->control_.types().size() == 1; }));
    auto begin = std::chrono::steady_clock::now();
    front->pool_->StopAll();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_LT(ms, 2000);
    EXPECT_EQ(front->pool_->BusyCount(), 0u) << "a worker had to be terminated";
    EXPECT_TRUE(conn->ClosedByServer());
    // No reconnect followed the shutdown.
    Sleep(100);
    // Still the one connection and the one request from before the stop; the pause gives a wrong
    // retry time to show itself.
    EXPECT_EQ(front->control_.connections(), 1);
    EXPECT_EQ(front->control_.types().size(), 1u);
}

// Two hundred clients on four hosts, all at once: every reply right, every context and
// session back in its pool, every send group stopped.
TEST_F(Registry, TwoHundredClientsFromFourHostsAtOnce) {
    front->realSendControl = true;
    ASSERT_TRUE(front->Start());
    const int kPerHost = 50;
    const std::vector<std::vector<std::string>> sets = {{"a.img"}, {"a.img", "b.img"}, {"c.img"}};
    std::atomic<int> failures{0};
    std::mutex mutex;
    std::map<size_t, std::set<std::string>> addresses;  // per file set
    // Holds every client until all 200 have had their download reply. Without it a group could
    // empty and form again under a new address, and the check for one address per set would fail.
    std::barrier allIn(4 * kPerHost);
    auto client = [&](int host, int index) {
        TestConnection c(front->ServerIp(), kRegistry);
        // Host and index together make each MAC unique.
        const Bytes mac = {0x02, 0x01, static_cast<uint8_t>(host), 0, static_cast<uint8_t>(index >> 8),
                           static_cast<uint8_t>(index)};
        size_t set = static_cast<size_t>(index) % sets.size();
        bool ok = c.connected() && c.Exchange(InfoRequest(mac), 20000).size() == 36;
        Bytes reply = ok ? c.Exchange(DownloadRequest(mac, sets[set]), 20000) : Bytes();
        ok = ok && reply.size() >= 22 && ReadBe32(reply, 0) == 15 && ReadBe32(reply, 18) == sets[set].size();
        if (ok) {
            std::lock_guard<std::mutex> g(mutex);
            addresses[set].insert(LeAddressAt(reply, 12));
        }
        // Reached by failed clients as well: the barrier counts 200 arrivals, and one that stayed
        // away would leave the others waiting forever.
        allIn.arrive_and_wait();
        ok = ok && c.Exchange(Report(7, mac, 99), 20000).size() == 12;
        ok = ok && c.Exchange(Finish(0, mac), 20000).size() == 12;
        if (!ok) ++failures;
    };
    std::vector<std::thread> hostThreads;
    for (int host = 2; host <= 5; ++host)
        hostThreads.emplace_back([&, host] {
            front->AsClient(host, [&] {
                // A new thread starts in the network namespace of the thread that creates it, so
                // the clients are started inside AsClient. Joining them there keeps the host's
                // thread in place until they are done.
                std::vector<std::thread> clients;
                for (int i = 0; i < kPerHost; ++i) clients.emplace_back(client, host, i);
                for (auto& t : clients) t.join();
            });
        });
    for (auto& t : hostThreads) t.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(addresses.size(), sets.size());
    std::set<std::string> all;
    for (const auto& [set, seen] : addresses) {
        EXPECT_EQ(seen.size(), 1u) << "set " << set;
        all.insert(seen.begin(), seen.end());
    }
    // As many different addresses as sets, so no two groups share one.
    EXPECT_EQ(all.size(), sets.size());
    ASSERT_TRUE(ReleasesReach(4 * kPerHost));
    EXPECT_TRUE(WaitFor([&] { return front->registry_->ContextsInUse() == front->registry_->PostedAccepts(); }))
        << front->registry_->ContextsInUse() << " in use, " << front->registry_->PostedAccepts() << " posted";
    // The last member's stop request follows its release.
    EXPECT_TRUE(WaitFor([&] { return front->RunningSendGroups() == 0; })) << front->RunningSendGroups();
    EXPECT_EQ(front->registry_->GetSessionPool()->BusyCount(), 0u);
    std::vector<HistoryRow> rows = History();
    EXPECT_EQ(rows.size(), static_cast<size_t>(4 * kPerHost));
    for (const auto& r : rows) EXPECT_EQ(r.state, 5);
}

}  // namespace
