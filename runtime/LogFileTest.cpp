#include "runtime/LogFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/testing/TestSupport.h"

namespace {

using platform::ReadWholeFile;
using platform::WriteWholeFile;

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        dir_ = temp_.path();
        path_ = temp_ / "test.log";
    }

    platform::TempDir temp_;
    std::string dir_;
    std::string path_;
};

// The length of the line's prefix: local date and time with milliseconds, then the thread
// id right-aligned in four columns (a longer id takes more); 0 when the shape is wrong.
size_t PrefixLength(const std::string& line) {
    const char* shape = "[dddd/dd/dd-dd:dd:dd ddd][";
    size_t i = 0;
    for (; shape[i]; ++i) {
        if (i >= line.size()) return 0;
        bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return 0;
    }
    size_t idStart = i;
    while (i < line.size() && line[i] == ' ') ++i;
    size_t digits = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    if (i == digits || i - idStart < 4 || i >= line.size() || line[i] != ']') return 0;
    return i + 1;
}

// The text after a well-formed prefix; a marker when the prefix is wrong.
std::string AfterPrefix(const std::string& line) {
    size_t n = PrefixLength(line);
    return n ? line.substr(n) : "<bad prefix: " + line + ">";
}

}  // namespace

TEST_F(LogFileTest, LineHasPrefixTagAndMessageInTheWindowsDialect) {
    CLogFile log;
    log.Open(path_);
    ASSERT_TRUE(log.IsOpen());
    log.WriteLog(LOG_NOR, "size %I64d of %I64u %C\n", -5LL, 12345678901234ULL, 'x');
    std::string text = ReadWholeFile(path_);
    EXPECT_EQ(AfterPrefix(text), "[NOR]size -5 of 12345678901234 x\n");
    char id[32];
    std::snprintf(id, sizeof(id), "][%4u][NOR]", static_cast<unsigned>(GetCurrentThreadId()));
    EXPECT_NE(text.find(id), std::string::npos) << text;
}

TEST_F(LogFileTest, WithoutTimestampsTheLineStartsWithTheTag) {
    CLogFile log;
    log.m_timestamps = false;
    log.Open(path_);
    log.WriteLog(LOG_ERR, "failed(%d)\n", 87);
    EXPECT_EQ(ReadWholeFile(path_), "[ERR]failed(87)\n");
}

TEST_F(LogFileTest, WritesOnlyLevelsInTheMaskAndOnlyLevelsWithATag) {
    struct Case {
        DWORD mask;
        DWORD level;
        const char* written;  // null: nothing
    } cases[] = {
        {14, LOG_DBG, nullptr},
        {14, LOG_WRN, "[WRN]m\n"},
        {14, LOG_NOR, "[NOR]m\n"},
        {14, LOG_ERR, "[ERR]m\n"},
        {14, 0, nullptr},
        {14, 3, "[WRN]m\n"},  // the highest bit chooses the tag
        {0xFFFFFFFF, LOG_DBG, "[DBG]m\n"},
        // No tag above bit 3: nothing is written rather than a read past the tag table.
        {0xFFFFFFFF, 16, nullptr},
        {14, 16 | LOG_ERR, nullptr},
        {0xFFFFFFFF, 0x80000000u, nullptr},
        {0, LOG_ERR, nullptr},
    };
    for (const Case& c : cases) {
        CLogFile log;
        log.m_timestamps = false;
        log.Open(path_);
        log.SetLevelMask(c.mask);
        log.WriteLog(c.level, "m\n");
        EXPECT_EQ(ReadWholeFile(path_), c.written ? c.written : "") << "mask " << c.mask << " level " << c.level;
    }
}

TEST_F(LogFileTest, LinesBeforeOpenOrAfterAFailedOpenAreDropped) {
    CLogFile log;
    log.m_timestamps = false;
    log.WriteLog(LOG_ERR, "early\n");
    log.Open(path_);
    log.WriteLog(LOG_ERR, "late\n");
    EXPECT_EQ(ReadWholeFile(path_), "[ERR]late\n");

    CLogFile nowhere;
    nowhere.Open(dir_ + "/missing/dir/x.log");
    EXPECT_FALSE(nowhere.IsOpen());
    nowhere.WriteLog(LOG_ERR, "lost\n");
}

TEST_F(LogFileTest, LongMessageIsCutTo2047CharactersWithoutLineBreak) {
    CLogFile log;
    log.Open(path_);
    std::string big(3000, 'a');
    log.WriteLog(LOG_NOR, "%s\n", big.c_str());
    log.WriteLog(LOG_NOR, "next\n");
    std::string text = ReadWholeFile(path_);
    ASSERT_GT(text.size(), 2047u);
    std::string first = text.substr(0, 2047);
    EXPECT_EQ(first.find('\n'), std::string::npos);
    size_t prefix = PrefixLength(first);
    ASSERT_GT(prefix, 0u) << first;
    EXPECT_EQ(first.substr(prefix), "[NOR]" + std::string(2047 - prefix - 5, 'a'));
    // The next line follows directly after the cut one.
    EXPECT_EQ(AfterPrefix(text.substr(2047)), "[NOR]next\n");
}

TEST_F(LogFileTest, SetLogFileWithEmptyNameFailsAndStaysClosed) {
    CLogFile log;
    EXPECT_FALSE(log.SetLogFile(""));
    log.Open("");
    EXPECT_FALSE(log.IsOpen());
    EXPECT_TRUE(log.GetPath().empty());
}

TEST_F(LogFileTest, SetLogFileCreatesAnEmptyFileAndLeavesTheLoggerClosed) {
    CLogFile log;
    WriteWholeFile(path_, "old contents\n");
    EXPECT_TRUE(log.SetLogFile(path_));
    EXPECT_FALSE(log.IsOpen());
    EXPECT_TRUE(std::filesystem::exists(path_));
    EXPECT_EQ(ReadWholeFile(path_), "");
    EXPECT_EQ(log.GetPath(), path_);
    EXPECT_FALSE(log.SetLogFile(dir_ + "/missing/x.log"));
}

TEST_F(LogFileTest, DisabledLoggerTouchesNoFile) {
    CLogFile log;
    log.m_enabled = false;
    WriteWholeFile(path_, "keep\n");
    EXPECT_TRUE(log.SetLogFile(path_));
    log.Open(path_);
    EXPECT_FALSE(log.IsOpen());
    log.WriteLog(LOG_ERR, "x\n");
    EXPECT_EQ(ReadWholeFile(path_), "keep\n");
}

TEST_F(LogFileTest, OldLogIsDeletedAtStart) {
    WriteWholeFile(path_, std::string(5000, 'o') + "\n");
    CLogFile log;
    log.m_timestamps = false;
    log.Open(path_);
    ASSERT_TRUE(log.IsOpen());
    log.WriteLog(LOG_NOR, "fresh\n");
    EXPECT_EQ(ReadWholeFile(path_), "[NOR]fresh\n");
}

TEST_F(LogFileTest, ThreadsLoggingTogetherEachGetWholeLines) {
    CLogFile log;
    log.Open(path_);
    constexpr int kLines = 2000;
    auto writer = [&](char name) {
        std::string pad(200, name);
        for (int i = 0; i < kLines; ++i) log.WriteLog(LOG_WRN, "%c %d %s\n", name, i, pad.c_str());
    };
    std::thread a(writer, 'A'), b(writer, 'B');
    a.join();
    b.join();

    std::istringstream lines(ReadWholeFile(path_));
    int next[2] = {0, 0};
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        std::string body = AfterPrefix(line);
        ASSERT_GT(body.size(), 7u) << line;
        char name = body[5];
        ASSERT_TRUE(name == 'A' || name == 'B') << line;
        // Each thread's lines stand in its own order, whole.
        std::string expected = "[WRN]" + std::string(1, name) + " " + std::to_string(next[name - 'A']++) + " " +
                               std::string(200, name);
        ASSERT_EQ(body, expected);
        ++count;
    }
    EXPECT_EQ(count, 2 * kLines);
}

TEST(LogFileGlobal, ProgramLoggerStartsClosedWithMask14) {
    EXPECT_FALSE(g_LogFile.IsOpen());
    EXPECT_EQ(g_LogFile.GetLevelMask(), 14u);
    g_LogFile.WriteLog(LOG_ERR, "dropped\n");
}

TEST_F(LogFileTest, AWindowsShapedNameNamesTheFileTheLayerWould) {
    // "<module dir>\omra_message.log" is such a name: the backslash separates.
    std::string windowsName = dir_ + "\\omra_message.log";
    CLogFile log;
    log.m_timestamps = false;
    log.Open(windowsName);
    ASSERT_TRUE(log.IsOpen());
    log.WriteLog(LOG_NOR, "here\n");
    EXPECT_EQ(ReadWholeFile(dir_ + "/omra_message.log"), "[NOR]here\n");
    EXPECT_FALSE(std::filesystem::exists(windowsName)) << "a file named with the backslash";
    // Opened again, the file is deleted and written afresh.
    log.Open(windowsName);
    log.WriteLog(LOG_NOR, "again\n");
    EXPECT_EQ(ReadWholeFile(dir_ + "/omra_message.log"), "[NOR]again\n");
    // While another logger holds it, it cannot be deleted and is written from its start.
    CLogFile other;
    other.m_timestamps = false;
    other.Open(windowsName);
    other.WriteLog(LOG_NOR, "x\n");
    EXPECT_EQ(ReadWholeFile(dir_ + "/omra_message.log"), "[NOR]x\nain\n");
}
