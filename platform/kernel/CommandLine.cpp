/*
 * Reads the process's arguments from procfs on the first call, joins them into one line and hands
 * out that same buffer from then on.
 */
#include "platform/kernel/CommandLine.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

namespace platform {

std::string JoinCommandLine(const std::vector<std::string>& arguments) {
    std::string line;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (i) line += ' ';
        // A double quote inside an argument neither asks for quoting nor gets escaped: say"so
        // comes out as say"so.
        bool quote = a.empty() || a.find_first_of(" \t") != std::string::npos;
        line += quote ? "\"" + a + "\"" : a;
    }
    return line;
}

}  // namespace platform

LPSTR GetCommandLineA() {
    static std::string line;
    static std::once_flag once;
    std::call_once(once, [] {
        // /proc/self/cmdline: the arguments, each ended by a NUL.
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> arguments;
        size_t start = 0;
        while (start < raw.size()) {
            // Two adjacent NULs give an empty substring, so an empty argument is kept; a last
            // argument without its NUL ends where the text ends.
            size_t end = raw.find('\0', start);
            if (end == std::string::npos) end = raw.size();
            arguments.push_back(raw.substr(start, end - start));
            start = end + 1;
        }
        line = platform::JoinCommandLine(arguments);
    });
    return line.data();
}
