// A command line read through an ordered table of options: each option names a prefix
// and a handler that consumes the option's arguments.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct CmdLineOption {
    std::string name;   // as typed: "-r", "create"
    std::string usage;  // one line describing the option; kept with it, not printed
    // Handles the option found at an argument index; returns the arguments consumed,
    // the option itself included, or 0 to refuse them.
    std::function<int(int)> handler;
};

class CCmdLineParameter {
public:
    CCmdLineParameter(int argc, char** argv);
    virtual ~CCmdLineParameter() = default;

    virtual std::string& GetUsage(std::string& out);
    virtual void AddOptions();

    void AddOption(CmdLineOption option);
    // Runs the handler of the first option whose name begins argv[index] (without regard
    // to case); 0 when none does. The caller keeps 1 <= index < argc.
    int ParseArgument(int index);

    // The value following the option at index, or null when the option stands last.
    const char* ValueAfter(int index) const;

protected:
    int m_argc;
    char** m_argv;
    std::vector<CmdLineOption> m_options;
};

// Decimal conversion as atoi reads it (leading blanks, one sign, digits up to the first
// other character, 0 without digits), held to the int range instead of overflowing.
int AtoiValue(const char* text);
