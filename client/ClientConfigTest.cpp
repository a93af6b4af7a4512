/*
 * Checks how command lines and INI job files become jobs, an image type and plain settings, and
 * what is left behind when an option is refused. Parse drives a CParameter over a made-up argv
 * into a Parsed, and Jobs reduces the resulting state to comparable values for the tables of
 * cases. The last test needs root, as it builds a network adapter in a child process to check the
 * MAC and the log.
 */
#include "client/ClientConfig.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "client/LocalHost.h"
#include "platform/testing/TestSupport.h"
#include "runtime/LogFile.h"

namespace {

// The outcome of one command line. The config is filled even when the line is refused, which lets
// the tests look at the jobs and the type that remain.
struct Parsed {
    bool accepted = true;
    ClientConfig config;
};

// Walks a command line as the client application does; argv[0] is "nesto".
void Parse(std::vector<std::string> args, Parsed& result) {
    // The arguments are the function's own copy. The name goes in before the pointers are taken,
    // since growing the vector later would leave them dangling.
    args.insert(args.begin(), "nesto");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // A real argv also ends in a null pointer, which the argument count leaves out.
    argv.push_back(nullptr);
    CParameter set(static_cast<int>(args.size()), argv.data(), result.config);
    set.AddOptions();
    for (int i = 1; i < static_cast<int>(args.size());) {
        int n = set.ParseArgument(i);
        // 0 means refused. Going on would add 0 to the index and try the same argument for ever.
        if (n == 0) {
            result.accepted = false;
            break;
        }
        i += n;
    }
}

// The three texts that make up a job, with the comparison and the printing that gtest needs to
// compare whole vectors and show the differences.
struct JobSpec {
    std::string name, target, parameter;
    bool operator==(const JobSpec& o) const { return name == o.name && target == o.target && parameter == o.parameter; }
};
std::ostream& operator<<(std::ostream& out, const JobSpec& j) {
    return out << "{" << j.name << "|" << j.target << "|" << j.parameter << "}";
}

// Needs a config whose state was allocated; the pointer is not tested.
std::vector<JobSpec> Jobs(const ClientConfig& config) {
    std::vector<JobSpec> jobs;
    for (const auto& job : config.state->jobs) jobs.push_back({job->name, job->targetPath, job->parameter});
    return jobs;
}

TEST(ClientConfig, UsageTextIsExact) {
    char name[] = "/usr/bin/nesto";
    char* argv[] = {name, nullptr};
    ClientConfig config;
    CParameter set(1, argv, config);
    std::string usage;
    // Comparing addresses proves that the caller's own string is returned, not another one with
    // the same text.
    EXPECT_EQ(&set.GetUsage(usage), &usage);
    EXPECT_EQ(usage,
              "/usr/bin/nesto [ -R <retry count> -P <percent> ] [ -F <log file path> ] < [ -I <config file path> ] | "
              "[ -G <image name|write path|parameter> ] >\n");
}

TEST(ClientConfig, CommandLines) {
    // Exactly the longest part allowed; the cases below add one character to get a refusal.
    const std::string longPart(511, 'n');
    struct Case {
        std::vector<std::string> args;
        bool accepted;
        std::vector<JobSpec> jobs;
        uint32_t imageType;
    };
    // The type is checked for refused lines too. "img:C" leaves the folder type, as it is set
    // before the length check, while a part of 512 characters leaves 0, as it is refused earlier.
    // In "a:1" followed by "b", the second job has no target and keeps the disk type of the first.
    const Case cases[] = {
        {{"-G", "img"}, true, {{"img", "", ""}}, 0},
        {{"-G", "img:1"}, true, {{"img", "1", ""}}, IMAGE_TYPE_DISK},
        {{"-G", "disk.img:0"}, true, {{"disk.img", "0", ""}}, IMAGE_TYPE_DISK},
        {{"-G", "disk.img:-1"}, true, {{"disk.img", "-1", ""}}, IMAGE_TYPE_DISK},  // the test target
        {{"-G", "a.img:0:1:20G;2:R"}, true, {{"a.img", "0", "1:20G;2:R"}}, IMAGE_TYPE_DISK},
        {{"-G", "a.img:0abc"}, true, {{"a.img", "0abc", ""}}, IMAGE_TYPE_FOLDER},  // a folder, not disk 0
        {{"-G", "f.img:\\srv\\out/\\srv\\b:x:y"}, true, {{"f.img", "\\srv\\out/\\srv\\b", "x:y"}}, IMAGE_TYPE_FOLDER},
        {{"-G", "img:C"}, false, {}, IMAGE_TYPE_FOLDER},
        {{"-G", "img:C:\\data"}, false, {}, IMAGE_TYPE_FOLDER},
        {{"-G", "img:-"}, false, {}, IMAGE_TYPE_FOLDER},
        {{"-G", ":0"}, false, {}, 0},  // no image name
        {{"-G"}, false, {}, 0},
        {{"-g", "a:1", "-G", "b:out"}, true, {{"a", "1", ""}, {"b", "out", ""}}, IMAGE_TYPE_FOLDER},
        {{"-G", "a:1", "-G", "b"}, true, {{"a", "1", ""}, {"b", "", ""}}, IMAGE_TYPE_DISK},
        {{"-G", "a:1", "-G", "b:C"}, false, {{"a", "1", ""}}, IMAGE_TYPE_FOLDER},  // earlier jobs stay
        {{"-G", longPart + ":" + longPart + ":" + longPart}, true, {{longPart, longPart, longPart}}, IMAGE_TYPE_FOLDER},
        {{"-G", longPart + "n:1"}, false, {}, 0},
        {{"-G", "a:1:" + longPart + "p"}, false, {}, 0},
        {{"-X"}, false, {}, 0},
        {{"-R", "5", "-P", "20", "-F", "x.log"}, true, {}, 0},
    };
    for (const Case& c : cases) {
        // A fresh config for each case, as jobs would otherwise pile up from one to the next.
        Parsed p;
        Parse(c.args, p);
        std::string what = c.args.empty() ? "" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(p.accepted, c.accepted) << what;
        EXPECT_EQ(Jobs(p.config), c.jobs) << what;
        EXPECT_EQ(p.config.imageType, c.imageType) << what;
    }
    // The table only shows that these options are accepted; this checks the values they store.
    Parsed p;
    Parse({"-R", "5", "-P", "20", "-F", "x.log"}, p);
    EXPECT_EQ(p.config.retryCount, 5u);
    EXPECT_EQ(p.config.retryPercent, 20u);
    EXPECT_EQ(p.config.logPath, "x.log");
}

TEST(ClientConfig, IniJobFiles) {
    platform::TempDir dir;
    struct Case {
        const char* what;
        const char* text;  // nullptr: no file
        bool accepted;
        std::vector<JobSpec> jobs;
        uint32_t imageType;
    };
    // A value is taken whole here, so a path of "C:\data" is accepted although the same target is
    // refused after -G, where the colon splits it.
    const Case cases[] = {
        {"two jobs in file order; the second decides the type",
         "[job1]\nfile=a.img\npath=0\nparameter=1:R\n[job2]\nfile=b.img\npath=\\data\n", true,
         {{"a.img", "0", "1:R"}, {"b.img", "\\data", ""}}, IMAGE_TYPE_FOLDER},
        {"a missing file adds nothing", nullptr, true, {}, 0},
        {"a commented-out job is skipped", "[job1]\nfile=a.img\npath=0\n;[job2]\n;file=b.img\n;path=1\n", true,
         {{"a.img", "0", ""}}, IMAGE_TYPE_DISK},
        {"a commented key above the used one", "[j]\nfile=a.img\n;path=0\npath=1\n", true, {{"a.img", "1", ""}},
         IMAGE_TYPE_DISK},
        {"a job without a file name", "[job1]\nfile=a.img\npath=0\n[job2]\npath=1\n", false, {{"a.img", "0", ""}},
         IMAGE_TYPE_DISK},
        {"a folder target of one character", "[j]\nfile=a.img\npath=C\n", false, {}, IMAGE_TYPE_FOLDER},
        {"a drive letter in a folder target", "[j]\nfile=a.img\npath=C:\\data\n", true, {{"a.img", "C:\\data", ""}},
         IMAGE_TYPE_FOLDER},
    };
    for (const Case& c : cases) {
        std::string path = dir / "jobs.ini";
        // The cases share one path, so the file of the case before must go, or the case without a
        // file would read it.
        std::remove(path.c_str());
        if (c.text != nullptr) platform::WriteWholeFile(path, std::string(c.text));
        Parsed p;
        Parse({"-I", path}, p);
        EXPECT_EQ(p.accepted, c.accepted) << c.what;
        EXPECT_EQ(Jobs(p.config), c.jobs) << c.what;
        EXPECT_EQ(p.config.imageType, c.imageType) << c.what;
    }
}

TEST(ClientConfig, NoStateRefusesEveryJob) {
    Parsed p;
    // Stands for a failed allocation of the state. Both the -G option and a direct AddTargetJob
    // have to refuse the job rather than use the null pointer.
    p.config.state.reset();
    std::vector<std::string> args = {"-G", "a:1"};
    args.insert(args.begin(), "nesto");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    CParameter set(static_cast<int>(argv.size()), argv.data(), p.config);
    set.AddOptions();
    EXPECT_EQ(set.ParseArgument(1), 0);
    EXPECT_NE(AddTargetJob("1", p.config, "a", ""), 0);
}

// In a network namespace of the child's own: an adapter with a known hardware address.
TEST(ClientConfig, MacOfTheFirstAdapterThenTheLog) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    platform::TempDir dir;
    // The checks run in a child, so the new namespace and working directory do not reach the other
    // tests. A different code for each step tells which one failed.
    int status = platform::RunInChild([&] {
        // A new network namespace starts with loopback alone. The change of directory puts
        // client.log into the temporary one.
        if (unshare(CLONE_NEWNET) != 0 || chdir(dir.path().c_str()) != 0) return 10;
        ClientConfig config;
        // Only loopback: no adapter, and no log.
        if (config.InitLogAndMac() != ERROR_NO_DATA || access("client.log", F_OK) == 0) return 11;
        // A veth end has a carrier only while its peer is up too, so both are brought up.
        if (platform::Run("ip link add cv0 address 02:11:22:33:44:55 type veth peer name cv1 && "
                        "ip addr add 10.9.8.7/24 dev cv0 && ip link set cv1 up && ip link set cv0 up") != 0)
            return 12;
        if (config.InitLogAndMac() != 0) return 13;
        const uint8_t expected[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        if (std::memcmp(config.mac, expected, 6) != 0) return 14;
        if (access("client.log", F_OK) != 0 || g_LogFile.GetLevelMask() != 14) return 15;
        if (GetLocalIpText() != "10.9.8.7") return 16;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
