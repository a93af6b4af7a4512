// The console tests' main: as root, it makes the hosts (a bridge with a namespace per
// host) and moves the test program into host 1's namespace before gtest, the toolkit or
// any thread starts, so that the services bind their real ports there and every thread
// and program the test starts (Xvfb, openbox, the program itself) lives there too. Clients
// run in hosts 2 onwards.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "console/ConsoleTesting.h"
#include "netruntime/Net.h"

namespace consoletest {
namespace {

platform::Hosts* g_hosts = nullptr;
std::string g_reason = "needs root: the services bind their ports in a network namespace of their own";

// A child that outlives the test program only to remove its hosts, should the program
// end without its own clean-up (a hang cut short by its alarm, a kill): it waits for the
// end of a pipe that only the program holds open.
void StartReaper(const platform::Hosts& hosts) {
    std::string command;
    for (int i = 1; i <= hosts.count(); ++i) command += "ip netns del " + hosts.Namespace(i) + "; ";
    command += "ip link del " + hosts.Bridge() + "; true";
    int fds[2];
    if (pipe(fds) != 0) return;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // A session of its own, so that a kill of the test's process group spares it.
        setsid();
        close(fds[1]);
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != fds[0]) close(fd);
        char c;
        while (read(fds[0], &c, 1) > 0) {
        }
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(0);
    }
    close(fds[0]);
    // Kept open, without being inherited, until the program ends.
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
}

}  // namespace

platform::Hosts* TestHosts() { return g_hosts; }
const std::string& NoHostsReason() { return g_reason; }

}  // namespace consoletest

int main(int argc, char** argv) {
    using consoletest::g_hosts;
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
    int home = -1;
    if (!listing && platform::Hosts::SkipReason().empty()) {
        g_hosts = new platform::Hosts(consoletest::kHostCount);
        int into = g_hosts->ok() ? open(("/run/netns/" + g_hosts->Namespace(1)).c_str(), O_RDONLY | O_CLOEXEC) : -1;
        home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (g_hosts->ok()) consoletest::StartReaper(*g_hosts);
        if (into < 0 || home < 0 || setns(into, CLONE_NEWNET) != 0) {
            consoletest::g_reason = "the hosts could not be made: " + g_hosts->error();
            delete g_hosts;
            g_hosts = nullptr;
        }
        if (into >= 0) close(into);
    } else if (!listing) {
        consoletest::g_reason = platform::Hosts::SkipReason();
    }
    int rc;
    {
        CWinSockInit winsock;
        ::testing::InitGoogleTest(&argc, argv);
        rc = RUN_ALL_TESTS();
    }
    // The bridge lives in the first namespace: the clean-up runs from there.
    if (home >= 0 && setns(home, CLONE_NEWNET) == 0) delete g_hosts;
    return rc;
}
