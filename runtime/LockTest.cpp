#include "runtime/Lock.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Whether another thread finds the section taken.
bool TakenForOthers(LPCRITICAL_SECTION cs) {
    bool taken = false;
    std::thread([&] {
        taken = !TryEnterCriticalSection(cs);
        if (!taken) LeaveCriticalSection(cs);
    }).join();
    return taken;
}

class ScopedLockTest : public testing::Test {
protected:
    void SetUp() override { InitializeCriticalSection(&cs); }
    void TearDown() override { DeleteCriticalSection(&cs); }

    // Returns from inside the locked scope, as the runtime's early returns do.
    int FirstOrNone(bool early, bool* takenInside) {
        ScopedLock lock(&cs);
        *takenInside = TakenForOthers(&cs);
        if (early) return 1;
        return 2;
    }

    CRITICAL_SECTION cs;
};

TEST_F(ScopedLockTest, HoldsTheSectionUntilItsScopeEndsAlsoOnAnEarlyReturn) {
    for (bool early : {true, false}) {
        bool takenInside = false;
        EXPECT_EQ(FirstOrNone(early, &takenInside), early ? 1 : 2);
        EXPECT_TRUE(takenInside) << "early " << early;
        EXPECT_FALSE(TakenForOthers(&cs)) << "early " << early;
    }
}

TEST_F(ScopedLockTest, NestedScopesOnOneThreadLeaveTheSectionOnlyWhenTheOuterEnds) {
    {
        ScopedLock outer(&cs);
        {
            ScopedLock inner(&cs);  // a critical section is recursive, as on Windows
            EXPECT_TRUE(TakenForOthers(&cs));
        }
        EXPECT_TRUE(TakenForOthers(&cs));
    }
    EXPECT_FALSE(TakenForOthers(&cs));
}

}  // namespace
