#include "server/RegistrySession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(RegistrySession, SessionsComeAndGoBackReset) {
    CRegistrySession pool;
    ClientSession* s = pool.GetIdleNode();
    ASSERT_NE(s, nullptr);
    pool.Update(s, [](ClientSession& x) {
        x.state = SESSION_SUCCEEDED;
        x.progress = 100;
        x.firstFile = "a.img";
        std::snprintf(x.macText, sizeof(x.macText), "%s", "02:00:5E:10:20:01");
    });
    std::vector<ClientSessionView> shown = pool.Snapshot();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].state, SESSION_SUCCEEDED);
    EXPECT_EQ(shown[0].mac, "02:00:5E:10:20:01");
    EXPECT_EQ(shown[0].firstFile, "a.img");
    pool.ReleaseSession(s);
    EXPECT_TRUE(pool.Snapshot().empty());
    // The same record again, with nothing of its last client left.
    ClientSession* again = pool.GetIdleNode();
    EXPECT_EQ(again, s);
    EXPECT_EQ(again->state, 0u);
    EXPECT_EQ(again->progress, 0u);
    EXPECT_TRUE(again->firstFile.empty());
    EXPECT_EQ(again->macText[0], 0);
    EXPECT_EQ(again->group, nullptr);
    pool.ReleaseSession(again);
    pool.ReleaseSession(again);  // a second release changes nothing
    EXPECT_EQ(pool.m_idle.count.load(), 1u);
}

// The console reads every shown field under the busy lock every 2 seconds while the
// registry's workers write them; the writes, resets included, take the same lock, so a
// reader never meets a name in the middle of its change.
TEST(RegistrySession, TheConsoleReadsWhileWorkersWriteAndRecycle) {
    CRegistrySession pool;
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::thread console([&] {
        while (!stop) {
            for (const ClientSessionView& v : pool.Snapshot()) {
                // A torn name would break this: every name is one letter repeated.
                if (!v.firstFile.empty()) {
                    EXPECT_EQ(v.firstFile.find_first_not_of(v.firstFile[0]), std::string::npos);
                }
            }
            ++reads;
        }
    });
    std::vector<std::thread> workers;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
                ClientSession* s = pool.GetIdleNode();
                ASSERT_NE(s, nullptr);
                std::string name(static_cast<size_t>(10 + (i * 37 + t) % 400), static_cast<char>('a' + (i + t) % 26));
                pool.Update(s, [&](ClientSession& x) {
                    x.firstFile = name;
                    x.state = SESSION_RECEIVING;
                });
                pool.Update(s, [&](ClientSession& x) { x.progress = static_cast<DWORD>(i % 101); });
                pool.ReleaseSession(s);
            }
        });
    for (auto& w : workers) w.join();
    stop = true;
    console.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(pool.BusyCount(), 0u);
}

}  // namespace
