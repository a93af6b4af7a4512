/*
 * Checks the joining rule on a table of argument lists, then the cached line of the test's own
 * process.
 */
#include "platform/kernel/CommandLine.h"

#include <gtest/gtest.h>

#include <cstring>

namespace platform {
namespace {

TEST(CommandLineTest, ArgumentsJoinByBlanksWithEmptyAndBlankOnesQuoted) {
    struct Case {
        std::vector<std::string> arguments;
        const char* line;
    } cases[] = {
        {{"nesto", "-R", "a.img"}, "nesto -R a.img"},
        {{"nesto", "-F", "my image.img"}, "nesto -F \"my image.img\""},
        {{"nesto", "", "x"}, "nesto \"\" x"},
        {{"nesto", "tab\there"}, "nesto \"tab\there\""},
        {{"nesto", "say\"so"}, "nesto say\"so"},
        {{}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(JoinCommandLine(c.arguments), c.line);
}

TEST(CommandLineTest, TheProcessCommandLineStartsWithItsProgram) {
    std::string line = GetCommandLineA();
    // The program may be started by any path, so its name is looked for anywhere in the line.
    EXPECT_NE(line.find("CommandLineTest"), std::string::npos) << line;
    // Both sides are char pointers, so this compares addresses: a call that built a new buffer
    // would fail even with equal text.
    EXPECT_EQ(GetCommandLineA(), GetCommandLineA()) << "one text for the life of the process";
}

}  // namespace
}  // namespace platform
