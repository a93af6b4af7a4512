#include "disk/records/RecordName.h"

#include <gtest/gtest.h>

#include <cstring>

#include "disk/records/RecordTestSupport.h"

namespace {

TEST(RecordName, RefusesNamesThatLeaveTheirRoot) {
    for (const recordtest::NameCase& c : recordtest::kRecordNames)
        EXPECT_EQ(IsSafeRecordName(c.name, std::strlen(c.name)), c.safe) << c.name;
}

// Only the given length counts: a name cut before its bad part is safe, one cut inside a
// component of dots is not.
TEST(RecordName, LooksOnlyAtTheGivenLength) {
    EXPECT_TRUE(IsSafeRecordName("a\\..", 1));
    EXPECT_TRUE(IsSafeRecordName("ab:c", 2));
    EXPECT_FALSE(IsSafeRecordName("a\\.b", 3));
    EXPECT_FALSE(IsSafeRecordName("x", 0));
}

}  // namespace
