// A test machine for the partition library's device back end: disk 0 an image file of a
// given size, the library started on the back end, and what a call printed.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "partutil/resize/WinDiskArch.h"
#include "platform/testing/TestSupport.h"

namespace backend_test {

inline const char kDisk[] = "\\\\?\\PhysicalDrive0";

// What fn printed on standard output (a child process of fn's included).
inline std::string Printed(const std::function<void()>& fn) {
    std::fflush(stdout);
    FILE* capture = std::tmpfile();
    const int saved = dup(fileno(stdout));
    dup2(fileno(capture), fileno(stdout));
    fn();
    std::fflush(stdout);
    dup2(saved, fileno(stdout));
    close(saved);
    std::rewind(capture);
    std::string out;
    for (int c; (c = std::fgetc(capture)) != EOF;) out.push_back(static_cast<char>(c));
    std::fclose(capture);
    return out;
}

// Disk 0 is an image file of the given size; the library runs on this back end.
class BackEnd : public testing::Test {
protected:
    void UseDisk(unsigned long long sectors) {
        image_ = state_.dir() / "disk.img";
        ASSERT_EQ(platform::Run("mkdir -p " + platform::ShellQuote(state_.path()) + " && truncate -s " +
                                std::to_string(sectors * 512) + " " + platform::ShellQuote(image_)),
                  0);
        ASSERT_TRUE(platform::WriteWholeFile(state_.path() + "/disks", "0 " + image_ + "\n"));
        startup_partition_library();
        started_ = true;
    }
    void TearDown() override {
        if (started_) shutdown_partition_library();
    }

    platform::ScopedStateDir state_;
    std::string image_;
    bool started_ = false;
};

}  // namespace backend_test
