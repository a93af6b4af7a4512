/*
 * Turns the command line into the client's settings and its list of download jobs. AddOptions must
 * run before parsing: it ties a switch to a handler, which stores the value in the shared
 * ClientConfig and returns how many arguments it used, 0 meaning refused. Jobs from -G and from
 * the sections of an INI file both end in AddJob. A job with a target also sets the single image
 * type, so the last such job decides it.
 */
#include "client/ClientConfig.h"

#include <new>

#include "client/IniFile.h"
#include "client/LocalHost.h"
#include "runtime/LogFile.h"

namespace {

// The longest name, target or parameter that -G takes.
constexpr size_t kJobPartMax = 511;

// The image type a target names; 0 for an empty target, which leaves the type alone.
uint32_t TargetImageType(const std::string& target) {
    // Only the success of the parse counts and the number is dropped: "0" is a disk, "0abc" a
    // folder.
    int32_t disk = 0;
    if (target.empty()) return 0;
    return ParseDiskTarget(target, &disk) ? IMAGE_TYPE_DISK : IMAGE_TYPE_FOLDER;
}

}  // namespace

// A failed allocation leaves the state null instead of throwing, so code that adds jobs has to
// test it first.
ClientConfig::ClientConfig() : state(new (std::nothrow) ClientState) {}

int ClientConfig::InitLogAndMac() {
    int result = GetLocalMac(mac);
    if (result != 0) return result;
    g_LogFile.SetLevelMask(14);
    g_LogFile.Open("client.log");
    return 0;
}

int AddTargetJob(const std::string& targetPath, ClientConfig& config, const std::string& name,
                 const std::string& parameter) {
    if (!config.state) return ERROR_NOT_ENOUGH_MEMORY;
    uint32_t type = TargetImageType(targetPath);
    if (type != 0) {
        // Set before the length check, so a refused target still changes the type: "C" leaves the
        // folder type behind.
        config.imageType = type;
        if (type == IMAGE_TYPE_FOLDER && targetPath.size() < 2) return -1;
    }
    return AddJob(*config.state, name, targetPath, parameter);
}

CParameter::CParameter(int argc, char** argv, ClientConfig& config) : CCmdLineParameter(argc, argv), m_config(config) {}

std::string& CParameter::GetUsage(std::string& out) {
    out = m_argc > 0 && m_argv[0] != nullptr ? m_argv[0] : "";
    out += " [ -R <retry count> -P <percent> ]";
    out += " [ -F <log file path> ]";
    out += " < [ -I <config file path> ] | [ -G <image name|write path|parameter> ] >\n";
    return out;
}

// The lambdas capture this, so the object must stay in place while its options are in use.
void CParameter::AddOptions() {
    AddOption({"-R", "-R <retry count>", [this](int i) { return OnRetryCount(i); }});
    AddOption({"-P", "-P <percent>", [this](int i) { return OnRetryPercent(i); }});
    AddOption({"-F", "-F <log file path>", [this](int i) { return OnLogPath(i); }});
    AddOption({"-I", "-I <config file path>", [this](int i) { return OnIniFile(i); }});
    AddOption({"-G", "-G <file name:write path:parameter>", [this](int i) { return OnJob(i); }});
}

int CParameter::OnRetryCount(int index) {
    const char* value = ValueAfter(index);
    if (value == nullptr) return 0;
    m_config.retryCount = static_cast<uint32_t>(AtoiValue(value));
    return 2;
}

int CParameter::OnRetryPercent(int index) {
    const char* value = ValueAfter(index);
    if (value == nullptr) return 0;
    m_config.retryPercent = static_cast<uint32_t>(AtoiValue(value));
    return 2;
}

int CParameter::OnLogPath(int index) {
    const char* value = ValueAfter(index);
    if (value == nullptr) return 0;
    m_config.logPath = value;
    return 2;
}

int CParameter::OnIniFile(int index) {
    const char* path = ValueAfter(index);
    if (path == nullptr || !m_config.state) return 0;
    // Jobs are added section by section, so a bad section refuses the option but the jobs before
    // it stay. No sections at all, as with a missing file, is accepted.
    for (const std::string& section : IniGetSections(path)) {
        std::string name = IniGetValue(path, section, "file");
        std::string target = IniGetValue(path, section, "path");
        std::string parameter = IniGetValue(path, section, "parameter");
        // A job without an image name can never be asked for.
        if (name.empty()) return 0;
        uint32_t type = TargetImageType(target);
        if (type != 0) {
            m_config.imageType = type;
            if (type == IMAGE_TYPE_FOLDER && target.size() < 2) return 0;
        }
        if (AddJob(*m_config.state, name, target, parameter) != 0) return 0;
    }
    return 2;
}

int CParameter::OnJob(int index) {
    const char* value = ValueAfter(index);
    if (value == nullptr) return 0;
    std::string text = value;
    std::string name = text, target, parameter;
    // Only the first two colons split, so the parameter may hold more: "a.img:0:1:20G;2:R" gives
    // a.img, 0 and 1:20G;2:R. A drive letter is cut off as the target, so "img:C:\data" is
    // refused.
    size_t first = text.find(':');
    if (first != std::string::npos) {
        name = text.substr(0, first);
        std::string rest = text.substr(first + 1);
        size_t second = rest.find(':');
        target = second == std::string::npos ? rest : rest.substr(0, second);
        if (second != std::string::npos) parameter = rest.substr(second + 1);
    }
    // 511 characters pass and 512 do not. A refusal here comes before the config is touched.
    if (name.empty() || name.size() > kJobPartMax || target.size() > kJobPartMax || parameter.size() > kJobPartMax)
        return 0;
    int result = target.empty() ? (m_config.state ? AddJob(*m_config.state, name, target, parameter) : -1)
                                : AddTargetJob(target, m_config, name, parameter);
    return result == 0 ? 2 : 0;
}
