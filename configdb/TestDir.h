// File helpers of the database tests; temporary folders come from the layer's test
// support.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "platform/testing/TestSupport.h"

using TestDir = platform::TempDir;

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteWholeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}
