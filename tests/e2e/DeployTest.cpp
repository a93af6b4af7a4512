// Deployments end to end: the server driver in host 1, client drivers in hosts 2 onwards,
// each a process with its own state folder (its disk map names its target) and working
// folder; images made by the image tool from the shared fixture disk and a folder tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/Hosts.h"
#include "platform/testing/TestSupport.h"
#include "server/ServerTestSupport.h"
#include "tests/fixtures/DiskFixtures.h"

namespace {

using platform::HostProcess;
using platform::Hosts;
using platform::RunCapture;
using platform::ShellQuote;

// mixed.img's table ends at this sector; the fitting's known answer is for twice as many.
constexpr uint64_t kTableEnd = 190464;
constexpr const char* kFittedTable =
    "1 2048 32768\n2 34816 32768\n3 100352 262144\n4 362496 16384\n5 102400 65536\n6 169984 147456\n7 319488 40960\n";

// "N start size type" per partition of a disk image, from sfdisk's dump.
std::string Layout(const std::string& image, bool withType = false) {
    std::string awk = withType ? "{print n, s, z, t}" : "{print n, s, z}";
    return RunCapture("sfdisk -d " + ShellQuote(image) +
                      " | sed -n 's/^.*img\\([0-9]*\\) *: *start= *\\([0-9]*\\), *size= *\\([0-9]*\\), *type=\\([0-9a-f]*\\).*/\\1 \\2 \\3 \\4/p'"
                      " | awk '{n=$1; s=$2; z=$3; t=$4} " + awk + "'");
}

struct Part {
    int number;
    uint64_t start, size;
    std::string type;
};
std::vector<Part> Parts(const std::string& image) {
    std::vector<Part> parts;
    std::istringstream in(Layout(image, true));
    Part p;
    while (in >> p.number >> p.start >> p.size >> p.type)
        if (p.type != "5") parts.push_back(p);
    return parts;
}

// The images, made once: the fixture disk by the image tool, a folder tree of two roots,
// and what the image tool's own recover writes onto a zeroed disk of the table's size.
struct Sources {
    platform::TempDir dir;
    std::string mixed, disk, folders, rootA, rootB, reference, error;
    Sources() {
        const fixtures::DiskFixtures& set = fixtures::DiskFixtures::Get();
        if (!set.ok()) {
            error = "no disk fixtures: " + set.error();
            return;
        }
        mixed = dir / "mixed.img";
        disk = dir / "disk.gim";
        folders = dir / "folders.gim";
        rootA = dir / "rootA";
        rootB = dir / "rootB";
        reference = dir / "reference.img";
        std::string state = dir / "state";
        std::string q = ShellQuote(dir.path());
        bool ok = fixtures::DiskFixtures::CopyImage(set.Image("mixed.img"), mixed) &&
                  platform::Run("mkdir -p " + ShellQuote(state) + " && truncate -s " + std::to_string(kTableEnd * 512) + " " +
                      ShellQuote(reference)) == 0 &&
                  platform::WriteWholeFile(state + "/disks", "0 " + mixed + "\n1 " + reference + "\n") &&
                  platform::Run("cd " + q + " && export DEPLOY_STATE_DIR=" + ShellQuote(state) + " && " GRELM_PATH
                      " create -d 0 -f disk.gim >/dev/null 2>&1 && " GRELM_PATH
                      " recover -d 1 -f disk.gim >/dev/null 2>&1") == 0;
        // Nested and empty folders, a file of several packets, a read-only file.
        ok = ok && platform::Run("cd " + q + " && mkdir -p rootA/nested/deeper rootA/empty rootB/b && head -c 3300000 /dev/urandom "
                       "> rootA/nested/big.bin && seq 1 100000 > rootA/nested/deeper/numbers.txt && echo ro > "
                       "rootA/readonly.txt && chmod 444 rootA/readonly.txt && echo b > rootB/b/one.txt && touch -d "
                       "'2011-02-03 04:05:06.7' rootA/nested/big.bin && " GRELM_PATH
                       " create -r rootA -r rootB -f folders.gim >/dev/null 2>&1") == 0;
        if (!ok) error = "the image tool did not make the images";
    }
};

const Sources& Images() {
    static Sources sources;
    return sources;
}

// Names, types and modification times to the 100 ns a file time holds, below a folder.
std::string TreeTimes(const std::string& folder) {
    return RunCapture("cd " + ShellQuote(folder) +
                      " && find . -mindepth 1 -type f -printf '%P %y %T@\\n' | sed 's/\\(\\.[0-9]\\{7\\}\\)[0-9]*$/\\1/' | sort");
}

class Deployment : public ::testing::Test {
protected:
    struct Client {
        HostProcess process;
        std::string dir, target;
        int host = 0;
    };

    void SetUp() override {
        std::string why = Hosts::SkipReason();
        if (!why.empty()) GTEST_SKIP() << why;
        if (!platform::HaveCommand("nft")) GTEST_SKIP() << "needs nftables (the nft command)";
        ASSERT_TRUE(Images().error.empty()) << Images().error;
    }
    void TearDown() override {
        clients.clear();
        server.reset();
        g_AdoConn.Close();
    }

    void MakeHosts(int clientCount) {
        hosts = std::make_unique<Hosts>(clientCount + 1);
        ASSERT_TRUE(hosts->ok()) << hosts->error();
    }

    // The server in host 1 over a folder holding both images.
    void StartServer(int sendSpeed = 40, int writeSpeed = 0) {
        serverDir = work / "server";
        std::string images = serverDir + "/images";
        ASSERT_EQ(platform::Run("mkdir -p " + ShellQuote(images) + " && cp " + ShellQuote(Images().disk) + " " +
                      ShellQuote(Images().folders) + " " + ShellQuote(images)),
                  0);
        server = std::make_unique<HostProcess>();
        ASSERT_TRUE(hosts->Start(1, "cd " + ShellQuote(serverDir) + " && exec " SERVER_DRIVER " " + ShellQuote(serverDir) +
                                        " " + ShellQuote(images) + " " + std::to_string(sendSpeed) + " " +
                                        std::to_string(writeSpeed),
                                 server.get()));
        ASSERT_TRUE(server->WaitForLine("ready", 30000)) << server->Output();
    }

    // The server stopped; its history rows.
    std::vector<servertest::HistoryRow> StopServer() {
        server->CloseStdin();
        EXPECT_EQ(server->Wait(30000), 0) << server->Output();
        g_AdoConn.Close();
        InitDatabaseConnection(serverDir);
        return servertest::History();
    }

    // A client in host with a disk image target of sectors (0: no disk), run with args.
    Client& StartClient(int host, const std::string& args, uint64_t sectors = 0, const std::string& name = "") {
        auto c = std::make_unique<Client>();
        c->host = host;
        c->dir = work / ("client" + std::to_string(host) + name);
        c->target = c->dir + "/target.img";
        std::string q = ShellQuote(c->dir);
        EXPECT_EQ(platform::Run("mkdir -p " + q + "/state"), 0);
        if (sectors != 0) {
            EXPECT_EQ(platform::Run("truncate -s " + std::to_string(sectors * 512) + " " + ShellQuote(c->target)), 0);
            platform::WriteWholeFile(c->dir + "/state/disks", "0 " + c->target + "\n");
        }
        EXPECT_TRUE(hosts->Start(host,
                                 "cd " + q + " && export DEPLOY_STATE_DIR=" + q + "/state E2E_CLIENT_BUFFERS=64 && exec " CLIENT_DRIVER " " + args,
                                 &c->process));
        clients.push_back(std::move(c));
        return *clients.back();
    }
    int Finish(Client& c, int ms = 120000) {
        int status = c.process.Wait(ms);
        EXPECT_NE(status, HostProcess::kRunning) << "client " << c.host << " still runs";
        return status;
    }

    // A target of the table's size is what the image tool's recover writes.
    void ExpectLikeRecover(const Client& c) {
        EXPECT_EQ(platform::Run("cmp -s " + ShellQuote(c.target) + " " + ShellQuote(Images().reference)), 0) << c.target;
    }

    // A target of twice the table's size: the fitted table, and each file system as the
    // source's at its new start but for the boot sector fields the disk fix rewrites,
    // sound by its own checker.
    void ExpectFitted(const Client& c) {
        EXPECT_EQ(Layout(c.target), kFittedTable);
        std::map<int, Part> fitted;
        for (const Part& p : Parts(c.target)) fitted[p.number] = p;
        for (const Part& p : Parts(Images().mixed)) {
            ASSERT_TRUE(fitted.count(p.number));
            std::string a = c.dir + "/src" + std::to_string(p.number), b = c.dir + "/dst" + std::to_string(p.number);
            auto extract = [&](const std::string& image, uint64_t start, const std::string& out) {
                return platform::Run("dd if=" + ShellQuote(image) + " of=" + ShellQuote(out) + " bs=512 skip=" +
                           std::to_string(start) + " count=" + std::to_string(p.size) + " status=none");
            };
            ASSERT_EQ(extract(Images().mixed, p.start, a), 0);
            ASSERT_EQ(extract(c.target, fitted[p.number].start, b), 0);
            std::string checker = p.type == "83" ? "e2fsck -fn " : p.type == "7" ? "ntfsfix -n " : "fsck.fat -n ";
            EXPECT_EQ(platform::Run(checker + ShellQuote(b) + " >/dev/null 2>&1"), 0) << checker << "partition " << p.number;
            // Geometry and hidden sectors of the boot sector and of NTFS's copy at the end.
            for (const std::string& f : {a, b}) {
                for (uint64_t sector : {uint64_t(0), p.size - 1})
                    platform::Run("printf '\\0\\0\\0\\0\\0\\0\\0\\0' | dd of=" + ShellQuote(f) + " bs=1 seek=" +
                        std::to_string(sector * 512 + 24) + " conv=notrunc status=none");
            }
            EXPECT_EQ(platform::Run("cmp -s " + ShellQuote(a) + " " + ShellQuote(b)), 0) << "partition " << p.number;
            platform::Run("rm -f " + ShellQuote(a) + " " + ShellQuote(b));
        }
    }

    void ExpectHistory(const std::vector<servertest::HistoryRow>& rows, const std::map<std::string, std::vector<int>>& states) {
        std::map<std::string, std::vector<int>> seen;
        for (const auto& r : rows) seen[r.mac].push_back(r.state);
        for (auto& [mac, list] : seen) std::sort(list.begin(), list.end());
        EXPECT_EQ(seen, states);
    }
    static std::string MacOf(int host) {
        std::string m = Hosts::Mac(host);
        for (char& ch : m) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return m;
    }
    // In a client's namespace: an nft input rule on the data port.
    void FilterDataPort(int host, const std::string& rule) {
        ASSERT_EQ(hosts->Exec(host, "nft add table ip filter && nft add chain ip filter input '{ type filter hook "
                                    "input priority 0; }' && nft add rule ip filter input udp dport 32658 " + rule),
                  0);
    }

    platform::TempDir work;
    std::unique_ptr<Hosts> hosts;
    std::unique_ptr<HostProcess> server;
    std::string serverDir;
    std::vector<std::unique_ptr<Client>> clients;
};

TEST_F(Deployment, OneClientGetsTheFittedTableAndSoundFileSystems) {
    MakeHosts(1);
    StartServer();
    Client& c = StartClient(2, "-G disk.gim:0", 2 * kTableEnd);
    EXPECT_EQ(Finish(c), 0) << c.process.Output();
    EXPECT_NE(c.process.Output().find("status 11"), std::string::npos);
    ExpectFitted(c);
    ExpectHistory(StopServer(), {{MacOf(2), {5}}});
}

TEST_F(Deployment, EightClientsAtOnceEachEndEqual) {
    MakeHosts(8);
    StartServer();
    for (int host = 2; host <= 9; ++host) StartClient(host, "-G disk.gim:0", host % 2 ? 2 * kTableEnd : kTableEnd);
    std::map<std::string, std::vector<int>> states;
    for (auto& c : clients) {
        EXPECT_EQ(Finish(*c), 0) << c->process.Output();
        if (c->host % 2) ExpectFitted(*c);
        else ExpectLikeRecover(*c);
        states[MacOf(c->host)] = {5};
    }
    ExpectHistory(StopServer(), states);
}

TEST_F(Deployment, FolderImageToTwoClientsTwoFoldersEach) {
    MakeHosts(2);
    StartServer();
    Client& a = StartClient(2, "-G folders.gim:outA/outB");
    Client& b = StartClient(3, "-G folders.gim:outA/outB");
    for (Client* c : {&a, &b}) {
        EXPECT_EQ(Finish(*c), 0) << c->process.Output();
        EXPECT_EQ(platform::Run("diff -r " + ShellQuote(Images().rootA) + " " + ShellQuote(c->dir + "/outA")), 0);
        EXPECT_EQ(platform::Run("diff -r " + ShellQuote(Images().rootB) + " " + ShellQuote(c->dir + "/outB")), 0);
        EXPECT_EQ(TreeTimes(c->dir + "/outA"), TreeTimes(Images().rootA));
        EXPECT_EQ(TreeTimes(c->dir + "/outB"), TreeTimes(Images().rootB));
        EXPECT_EQ(platform::Run("test -d " + ShellQuote(c->dir + "/outA/empty")), 0);
        EXPECT_NE(platform::Run("test -w " + ShellQuote(c->dir + "/outA/readonly.txt") + " && test $(id -u) -ne 0"), 0);
    }
    ExpectHistory(StopServer(), {{MacOf(2), {5}}, {MacOf(3), {5}}});
}

// Lost, corrupted and duplicated datagrams: whatever the multicast phase lacks comes over
// the recover service, and every target ends as the image tool would write it.
TEST_F(Deployment, LossCorruptionAndDuplicatesEndEqual) {
    MakeHosts(3);
    ASSERT_TRUE(hosts->SetMtu(9000));
    FilterDataPort(2, "numgen random mod 1000 '<' 5 drop");
    FilterDataPort(3, "numgen random mod 200 '<' 1 @th,400,8 set 0x5a udp checksum set 0");
    // Copies of 5 % of the server's data datagrams, to host 4's port of the bridge.
    ASSERT_EQ(platform::Run("nft add table netdev dupe" + std::to_string(getpid()) + " && nft add chain netdev dupe" +
                  std::to_string(getpid()) + " ingress '{ type filter hook ingress device " + hosts->OuterInterface(1) +
                  " priority 0; }' && nft add rule netdev dupe" + std::to_string(getpid()) +
                  " ingress udp dport 32658 numgen random mod 100 '<' 5 dup to " + hosts->OuterInterface(4)),
              0);
    StartServer();
    for (int host = 2; host <= 4; ++host) StartClient(host, "-G disk.gim:0", kTableEnd);
    for (auto& c : clients) {
        EXPECT_EQ(Finish(*c), 0) << c->process.Output();
        ExpectLikeRecover(*c);
    }
    platform::Run("nft delete table netdev dupe" + std::to_string(getpid()));
    EXPECT_NE(platform::ReadWholeFile(clients[0]->dir + "/client.log").find("recover data ...........................start."),
              std::string::npos)
        << "the lost datagrams were fetched again";
    ExpectHistory(StopServer(), {{MacOf(2), {5}}, {MacOf(3), {5}}, {MacOf(4), {5}}});
}

// Two images in one group, both missing packets after the multicast phase: the recover
// phase fetches each job's in turn, and the expander and the writer run again for each.
TEST_F(Deployment, TwoImagesRecoveredOneAfterTheOther) {
    MakeHosts(1);
    FilterDataPort(2, "numgen random mod 100 '<' 5 drop");
    StartServer();
    Client& c = StartClient(2, "-G disk.gim:0 -G folders.gim:outA/outB", kTableEnd);
    EXPECT_EQ(Finish(c), 0) << c.process.Output();
    ExpectLikeRecover(c);
    EXPECT_EQ(platform::Run("diff -r " + ShellQuote(Images().rootA) + " " + ShellQuote(c.dir + "/outA")), 0);
    EXPECT_EQ(platform::Run("diff -r " + ShellQuote(Images().rootB) + " " + ShellQuote(c.dir + "/outB")), 0);
    std::string log = platform::ReadWholeFile(c.dir + "/client.log");
    size_t runs = 0;
    for (size_t at = log.find("connect to recover server"); at != std::string::npos;
         at = log.find("connect to recover server", at + 1))
        ++runs;
    EXPECT_EQ(runs, 2u) << "one recover run per job";
    ExpectHistory(StopServer(), {{MacOf(2), {5}}});
}

TEST_F(Deployment, LateJoinerGetsTheSameGroupAndEndsEqual) {
    MakeHosts(2);
    StartServer(2);
    Client& first = StartClient(2, "-G disk.gim:0", kTableEnd);
    ASSERT_TRUE(first.process.WaitForLine("status 6", 30000)) << first.process.Output();
    Sleep(700);
    Client& late = StartClient(3, "-G disk.gim:0", kTableEnd);
    for (Client* c : {&first, &late}) {
        EXPECT_EQ(Finish(*c), 0) << c->process.Output();
        ExpectLikeRecover(*c);
        EXPECT_NE(platform::ReadWholeFile(c->dir + "/client.log").find("server address[224.10.10.10 : 32658]"),
                  std::string::npos);
    }
    ExpectHistory(StopServer(), {{MacOf(2), {5}}, {MacOf(3), {5}}});
}

TEST_F(Deployment, KilledClientLeavesTheOthersEqualAndEndsEqualWhenRestarted) {
    MakeHosts(3);
    StartServer(2);
    for (int host = 2; host <= 4; ++host) StartClient(host, "-G disk.gim:0", kTableEnd);
    ASSERT_TRUE(clients[1]->process.WaitForLine("status 6", 30000)) << clients[1]->process.Output();
    Sleep(500);
    clients[1]->process.Kill(SIGKILL);
    clients[1]->process.Wait(5000);
    for (int i : {0, 2}) {
        EXPECT_EQ(Finish(*clients[i]), 0) << clients[i]->process.Output();
        ExpectLikeRecover(*clients[i]);
    }
    Client& again = StartClient(3, "-G disk.gim:0", kTableEnd, "again");
    EXPECT_EQ(Finish(again), 0) << again.process.Output();
    ExpectLikeRecover(again);
    ExpectHistory(StopServer(), {{MacOf(2), {5}}, {MacOf(3), {5, 6}}, {MacOf(4), {5}}});
}

TEST_F(Deployment, TargetBelowTheTableEndFailsAndNothingIsWritten) {
    MakeHosts(1);
    StartServer();
    Client& c = StartClient(2, "-G disk.gim:0", kTableEnd - 2048);
    EXPECT_NE(Finish(c, 60000), 0) << c.process.Output();
    EXPECT_EQ(platform::Run("cmp -s -n " + std::to_string((kTableEnd - 2048) * 512) + " " + ShellQuote(c.target) + " /dev/zero"), 0)
        << "nothing is written to a disk that is too small";
    StopServer();
}

}  // namespace
