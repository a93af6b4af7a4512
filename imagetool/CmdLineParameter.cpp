/*
 * Matches command line arguments against a table of option prefixes and lets the handler of the
 * match say how many arguments it used. Derived classes fill the table in AddOptions, which must
 * run before ParseArgument can match anything. Handlers fetch their values with ValueAfter and can
 * turn them into numbers with AtoiValue.
 */
#include "imagetool/CmdLineParameter.h"

#include <cctype>
#include <climits>
#include <cstring>

namespace {

// True when text begins with name, compared without regard to case; a text shorter than
// the name does not match.
bool BeginsWith(const char* text, const std::string& name) {
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char a = static_cast<unsigned char>(text[i]);
        unsigned char b = static_cast<unsigned char>(name[i]);
        if (a == 0) return false;
        if (a != b && std::tolower(a) != std::tolower(b)) return false;
    }
    return true;
}

}  // namespace

int AtoiValue(const char* text) {
    if (text == nullptr) return 0;
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    long long value = 0;
    while (std::isdigit(static_cast<unsigned char>(*text))) {
        // Digits stop counting once the value exceeds 2147483648, so it never grows past
        // 21474836489 and cannot overflow; the remaining digits are still skipped.
        if (value <= static_cast<long long>(INT_MAX) + 1) value = value * 10 + (*text - '0');
        ++text;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

CCmdLineParameter::CCmdLineParameter(int argc, char** argv) : m_argc(argc), m_argv(argv) {}

std::string& CCmdLineParameter::GetUsage(std::string& out) {
    out.clear();
    return out;
}

void CCmdLineParameter::AddOptions() {}

void CCmdLineParameter::AddOption(CmdLineOption option) { m_options.push_back(std::move(option)); }

int CCmdLineParameter::ParseArgument(int index) {
    if (index < 1 || index >= m_argc || m_argv[index] == nullptr) return 0;
    for (const CmdLineOption& option : m_options) {
        // The first match decides, even if its handler refuses, so a name that begins another name
        // must be added after the longer one.
        if (BeginsWith(m_argv[index], option.name)) return option.handler ? option.handler(index) : 0;
    }
    return 0;
}

const char* CCmdLineParameter::ValueAfter(int index) const {
    if (index + 1 >= m_argc) return nullptr;
    return m_argv[index + 1];
}
