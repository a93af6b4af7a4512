/*
 * Checks the shared test helpers against the real file system, shell and, where root and iproute2
 * allow, network namespaces. The clean-up tests share one shape: a name is copied out of an inner
 * scope, the object that owns the resource dies at the scope's end, and the name is then looked up
 * from outside. The folder scenario reports by return value instead of by assertion, so the same
 * code can run in this process and in a forked child whose only answer is its exit status.
 */
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/testing/Hosts.h"

namespace {

using platform::TempDir;

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// 0 when a folder holding read-only folders and files and a link to another folder goes
// whole and leaves the other folder's contents; else the step that failed.
int RemovesReadOnlyTree() {
    // Declared outside the inner scope so that it outlives the folder under test; its file can
    // then show whether the removal followed the link.
    TempDir outside;
    if (!platform::WriteWholeFile(outside / "kept", "kept")) return 1;
    std::string path;
    {
        TempDir dir;
        path = dir.path();
        if (path.empty()) return 2;
        if (mkdir((dir / "locked").c_str(), 0755) != 0 || mkdir((dir / "locked/deeper").c_str(), 0755) != 0) return 3;
        if (!platform::WriteWholeFile(dir / "locked/deeper/file", "x")) return 4;
        // The modes go on from the inside out: once "deeper" has mode 0, an ordinary user can no
        // longer reach the file in it. Removal then meets a folder it cannot list inside one it
        // cannot unlink from, and has to widen both.
        if (chmod((dir / "locked/deeper/file").c_str(), 0444) != 0 || chmod((dir / "locked/deeper").c_str(), 0) != 0 ||
            chmod((dir / "locked").c_str(), 0555) != 0)
            return 5;
        if (symlink(outside.path().c_str(), (dir / "link").c_str()) != 0) return 6;
    }
    if (Exists(path)) return 7;
    return platform::ReadWholeFile(outside / "kept") == "kept" ? 0 : 8;
}

TEST(TempDir, GoesWithReadOnlyFoldersAndFilesButLeavesLinkTargets) {
    EXPECT_EQ(RemovesReadOnlyTree(), 0);
    // Root ignores the modes; an ordinary user in a child meets them.
    if (geteuid() == 0) {
        // The identity is dropped in a child because the test process could not become root again.
        // The group goes first, since setgid would be refused after setuid. 99 lies outside the
        // scenario's own codes 1 to 8, so a failed drop is told apart from a failed step.
        EXPECT_EQ(platform::RunInChild([] {
                      if (setgid(65534) != 0 || setuid(65534) != 0) return 99;
                      return RemovesReadOnlyTree();
                  }),
                  0);
    }
}

TEST(TempDir, GoesAlsoWhenTheTestStopsEarly) {
    std::string path;
    // ASSERT_TRUE returns from the function around it, here the lambda, so the checks below still
    // run after an early stop.
    auto stopsEarly = [&] {
        TempDir dir;
        path = dir.path();
        ASSERT_TRUE(platform::WriteWholeFile(dir / "f", "x"));
        return;  // as a failed ASSERT does
    };
    stopsEarly();
    // Without this an empty path would pass the next check, as lstat finds nothing under an empty
    // name.
    ASSERT_FALSE(path.empty());
    EXPECT_FALSE(Exists(path));
}

TEST(WholeFile, RoundTripsTextAndBytesAndReadsMissingAsEmpty) {
    TempDir dir;
    // The length is given because the text holds a 0 byte; built from the literal alone, the
    // string would end after "a".
    std::string text("a\0b\nc", 5);
    ASSERT_TRUE(platform::WriteWholeFile(dir / "t", text));
    EXPECT_EQ(platform::ReadWholeFile(dir / "t"), text);
    // Larger than three of ReadWholeFile's 65536-byte buffers (196608 bytes), so its loop must
    // append at least four pieces.
    std::vector<uint8_t> bytes(200000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(platform::WriteWholeFile(dir / "b", bytes));
    EXPECT_EQ(platform::ReadWholeFileBytes(dir / "b"), bytes);
    // A shorter write over the 200000 bytes shows that the old tail is cut off.
    ASSERT_TRUE(platform::WriteWholeFile(dir / "b", std::string("short")));
    EXPECT_EQ(platform::ReadWholeFile(dir / "b"), "short");
    EXPECT_EQ(platform::ReadWholeFile(dir / "missing"), "");
    EXPECT_EQ(platform::ReadWholeFile(dir.path()), "");
    EXPECT_FALSE(platform::WriteWholeFile(dir / "no/such/folder", std::string("x")));
}

TEST(Commands, GiveStatusAndOutputAndQuoteAnyWord) {
    EXPECT_EQ(platform::Run("exit 3"), 3);
    // $$ is the shell's own pid, so the shell dies by a signal and has no exit status to give.
    EXPECT_EQ(platform::Run("kill -9 $$"), -1);
    platform::CommandResult r = platform::RunCommand("echo out; echo err >&2; exit 2");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "out\n");
    // "it's" travels as 'it'\''s', and the empty word as '', which still counts as an argument.
    // printf %s adds no newline, so the output must equal the word exactly.
    for (const std::string word : {"plain", "it's", "a b", "$HOME", "`x`", "\\", ""})
        EXPECT_EQ(platform::RunCapture("printf %s " + platform::ShellQuote(word)), word);
    EXPECT_TRUE(platform::HaveCommand("sh"));
    EXPECT_FALSE(platform::HaveCommand("no-such-command-here"));
    EXPECT_EQ(platform::RunInChild([] { return 7; }), 7);
}

TEST(ScopedStateDir, PointsTheStateAtItsFolderAndRestoresTheOldValue) {
    // A value set beforehand makes the destructor take its restoring branch and not the one that
    // unsets the variable.
    setenv("DEPLOY_STATE_DIR", "/before", 1);
    {
        platform::ScopedStateDir state;
        EXPECT_EQ(std::string(getenv("DEPLOY_STATE_DIR")), state.path());
        EXPECT_EQ(state.path(), state.dir() / "state");
    }
    EXPECT_EQ(std::string(getenv("DEPLOY_STATE_DIR")), "/before");
    unsetenv("DEPLOY_STATE_DIR");
}

TEST(Hosts, EachHostHasItsAddressAndEverythingGoesAfterwards) {
    std::string why = platform::Hosts::SkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string ns, bridge;
    {
        platform::Hosts hosts(2);
        ASSERT_TRUE(hosts.ok()) << hosts.error();
        ns = hosts.Namespace(2);
        bridge = hosts.Bridge();
        EXPECT_NE(ns.find(std::to_string(getpid())), std::string::npos);
        platform::CommandResult r = hosts.Capture(2, "ip -4 -o addr show dev " + platform::Hosts::Interface());
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("inet " + platform::Hosts::Address(2) + "/24 brd " + platform::Hosts::Broadcast()),
                  std::string::npos)
            << r.out;
        EXPECT_NE(hosts.Capture(1, "ip route").out.find("default dev eth0"), std::string::npos);
        if (platform::HaveCommand("busybox")) {
            EXPECT_EQ(hosts.Exec(1, "busybox ping -c 1 -W 2 " + platform::Hosts::Address(2) + " >/dev/null"), 0);
        }
        EXPECT_EQ(hosts.Exec(1, "exit 4"), 4);
        // In joins its thread before it returns, so the flag needs no locking.
        bool ran = false;
        EXPECT_TRUE(hosts.In(2, [&] { ran = true; }));
        EXPECT_TRUE(ran);
    }
    // ip gives 255 itself when it cannot open the namespace; had the namespace survived, true
    // would have given 0.
    EXPECT_EQ(platform::Run("ip netns exec " + ns + " true 2>/dev/null"), 255);
    EXPECT_NE(platform::Run("ip link show " + bridge + " >/dev/null 2>&1"), 0);
}

TEST(Hosts, ATapSitsOnTheBridgeAndGoesWithTheHosts) {
    std::string why = platform::Hosts::SkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string tap;
    {
        platform::Hosts hosts(1);
        ASSERT_TRUE(hosts.ok()) << hosts.error();
        tap = hosts.AddTap();
        ASSERT_FALSE(tap.empty()) << hosts.error();
        std::string shown = platform::RunCapture("ip -o link show " + tap);
        EXPECT_NE(shown.find("master " + hosts.Bridge()), std::string::npos) << shown;
    }
    EXPECT_NE(platform::Run("ip link show " + tap + " >/dev/null 2>&1"), 0);
}

}  // namespace
