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

TEST(RecordName, TheDotsTestFindsAComponentOfDotsAnywhere) {
    struct Case {
        const char* name;
        bool dots;
    };
    const Case cases[] = {
        {"pxelinux.0", false}, {"\\boot\\x", false},     {"a//b", false},        {"", false},
        {"a..b\\c.", false},   {"..", true},              {"...", true},          {".", true},
        {"/..", true},         {"sub/../../x", true},     {"x\\....", true},      {"\\\\.\\PHYSICALDRIVE0", true},
    };
    for (const Case& c : cases) EXPECT_EQ(HasDotsOnlyComponent(c.name, std::strlen(c.name)), c.dots) << c.name;
}

}  // namespace
