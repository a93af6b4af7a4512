// The program's logger caught for a test; for test programs that link runtime, whose
// logger it reads.
#pragma once

#include <string>

#include "platform/testing/TestSupport.h"
#include "runtime/LogFile.h"

namespace platform {

// Sends g_LogFile to a file of the test program's own (opened once, or again when something
// else moved the logger); Text() gives what was logged since the capture began. With a mask,
// the capture also selects the levels and restores the previous mask when it goes.
class LogCapture {
public:
    static constexpr DWORD kEveryLevel = LOG_DBG | LOG_WRN | LOG_NOR | LOG_ERR;

    LogCapture() : start_(Attach()) {}
    explicit LogCapture(DWORD mask) : restoreMask_(true), oldMask_(g_LogFile.GetLevelMask()), start_(Attach()) {
        g_LogFile.SetLevelMask(mask);
    }
    ~LogCapture() {
        if (restoreMask_) g_LogFile.SetLevelMask(oldMask_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() const {
        std::string all = ReadWholeFile(Path());
        return start_ <= all.size() ? all.substr(start_) : std::string();
    }

private:
    static const std::string& Path() {
        static TempDir dir;
        static const std::string path = dir / "test.log";
        return path;
    }
    // Where the log ends now, after pointing the logger at the capture's file if it is not.
    static size_t Attach() {
        if (!g_LogFile.IsOpen() || g_LogFile.GetPath() != Path()) g_LogFile.Open(Path());
        return ReadWholeFile(Path()).size();
    }

    bool restoreMask_ = false;
    DWORD oldMask_ = 0;
    size_t start_;
};

}  // namespace platform
