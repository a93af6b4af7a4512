// Several hosts on one machine for network tests: a bridge with one network namespace per
// host on it. Needs root and iproute2 (SkipReason says when they are missing).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/TestSupport.h"

namespace platform {

// A program started in the background inside a host: its standard input is a pipe the
// test can close, its standard output a pipe the test reads lines from (standard error
// goes to the test's own). Killed and reaped when the object goes, if still running.
class HostProcess {
public:
    HostProcess() = default;
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;
    ~HostProcess() {
        Kill(SIGKILL);
        Wait(5000);
        CloseStdin();
        if (out_ >= 0) close(out_);
    }

    // Runs command with sh -c; false when it could not be started.
    bool Start(const std::string& command) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        return true;
    }
    bool running() const { return pid_ > 0 && status_ == kRunning; }
    pid_t pid() const { return pid_; }

    // Reads output until a line holding text arrives; false after ms or at its end.
    bool WaitForLine(const std::string& text, int ms) {
        for (int waited = 0; waited < ms;) {
            size_t at = 0;
            while ((at = buffer_.find('\n', scanned_)) != std::string::npos) {
                bool hit = buffer_.substr(scanned_, at - scanned_).find(text) != std::string::npos;
                scanned_ = at + 1;
                if (hit) return true;
            }
            if (!ReadSome(100)) return false;
            waited += 100;
        }
        return false;
    }
    // Everything printed so far (reads what is waiting in the pipe first).
    const std::string& Output() {
        while (ReadSome(0)) {
        }
        return buffer_;
    }
    void CloseStdin() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    // Signals the whole process group (sh and the program it runs).
    void Kill(int signal) {
        if (running()) kill(-pid_, signal);
    }
    // The exit status (as Run gives it: -1 when killed), or kRunning after ms.
    int Wait(int ms) {
        for (int waited = 0; running(); waited += 10) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (waited >= ms) return kRunning;
            Output();
            usleep(10000);
        }
        Output();
        return status_;
    }
    static constexpr int kRunning = -1000;

private:
    // Appends what the pipe has within ms; false at the pipe's end or on an error.
    bool ReadSome(int ms) {
        if (out_ < 0) return false;
        pollfd p{out_, POLLIN, 0};
        int n = poll(&p, 1, ms);
        if (n <= 0) return n == 0 && ms > 0;
        char chunk[4096];
        ssize_t got = read(out_, chunk, sizeof chunk);
        if (got <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(got));
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    int status_ = kRunning;
    std::string buffer_;
    size_t scanned_ = 0;
};

// Host i (1..count) lives in namespace Namespace(i) with interface "eth0" at Address(i)/24
// (broadcast set, default route through it, loopback up); the outer ends of the veths sit
// on a bridge whose multicast snooping is off, so every port gets every group without IGMP
// queries. Names carry the pid and a count, so parallel runs and several sets in one test
// never meet; everything goes when the object does, also after a failure.
class Hosts {
public:
    // Empty when this process can make hosts; otherwise why not, for GTEST_SKIP.
    static std::string SkipReason() {
        if (geteuid() != 0) return "needs root: network namespaces";
        if (Run("ip -V >/dev/null 2>&1") != 0) return "needs iproute2 (the ip command)";
        return std::string();
    }

    explicit Hosts(int count) : count_(count) {
        static std::atomic<int> sets{0};
        tag_ = std::to_string(getpid()) + static_cast<char>('a' + sets++ % 26);
        bridge_ = "hbr" + tag_;
        Quiet("ip link del " + bridge_);  // a leftover of a killed run with the same pid
        ok_ = Step("ip link add " + bridge_ + " type bridge mcast_snooping 0") && Step("ip link set " + bridge_ + " up");
        for (int i = 1; ok_ && i <= count; ++i) ok_ = AddHost(i);
    }
    ~Hosts() {
        for (const std::string& tap : taps_) Quiet("ip link del " + tap);
        for (int i = 1; i <= made_; ++i) Quiet("ip netns del " + Namespace(i));
        Quiet("ip link del " + bridge_);
    }
    Hosts(const Hosts&) = delete;
    Hosts& operator=(const Hosts&) = delete;

    bool ok() const { return ok_; }
    // The command that failed while the hosts were made; empty when ok().
    const std::string& error() const { return error_; }
    int count() const { return count_; }

    static std::string Address(int host) { return "10.213.0." + std::to_string(host); }
    static std::string Broadcast() { return "10.213.0.255"; }
    static std::string Interface() { return "eth0"; }
    std::string Namespace(int host) const { return "hostns" + tag_ + "h" + std::to_string(host); }
    const std::string& Bridge() const { return bridge_; }
    // The bridge's end of host's veth.
    std::string OuterInterface(int host) const { return "hv" + tag_ + "o" + std::to_string(host); }
    // Each host's fixed hardware address, so what a server records of a host is known.
    static std::string Mac(int host) {
        char text[32];
        std::snprintf(text, sizeof text, "02:00:0a:d5:00:%02x", host & 0xFF);
        return text;
    }

    // The MTU of the bridge and of both ends of every veth.
    bool SetMtu(int mtu) {
        std::string m = std::to_string(mtu);
        bool ok = Step("ip link set " + bridge_ + " mtu " + m);
        for (int i = 1; ok && i <= made_; ++i)
            ok = Step("ip link set " + OuterInterface(i) + " mtu " + m) &&
                 Step("ip -n " + Namespace(i) + " link set " + Interface() + " mtu " + m);
        return ok;
    }

    // Starts command inside host's namespace in the background (see HostProcess).
    bool Start(int host, const std::string& command, HostProcess* process) const {
        return process->Start(CommandIn(host, command));
    }

    // A tap device on the bridge, for an emulated PC (qemu's "-netdev tap,ifname=NAME");
    // its name, or empty (and error() says why) when it could not be made. It goes with
    // the hosts.
    std::string AddTap() {
        std::string tap = "htp" + tag_ + std::to_string(taps_.size() + 1);
        Quiet("ip link del " + tap);
        if (!Step("ip tuntap add dev " + tap + " mode tap")) return std::string();
        taps_.push_back(tap);
        if (!Step("ip link set " + tap + " master " + bridge_ + " up")) return std::string();
        return tap;
    }

    // Runs fn on a thread inside host's namespace and waits for it; sockets made there stay
    // there. False (and a test failure) when the namespace could not be entered, and fn
    // did not run.
    bool In(int host, const std::function<void()>& fn) const {
        bool entered = false;
        std::thread t([&] {
            int fd = open(("/run/netns/" + Namespace(host)).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            entered = setns(fd, CLONE_NEWNET) == 0;
            close(fd);
            if (entered) fn();
        });
        t.join();
        if (!entered) ADD_FAILURE() << "cannot enter the namespace of host " << host;
        return entered;
    }

    // A shell command line that runs command inside host's namespace (for Run, RunCommand,
    // or a program left running in the background).
    std::string CommandIn(int host, const std::string& command) const {
        return "ip netns exec " + Namespace(host) + " sh -c " + ShellQuote(command);
    }
    // command's exit status inside host, as Run gives it.
    int Exec(int host, const std::string& command) const { return Run(CommandIn(host, command)); }
    // command's exit status and standard output inside host.
    CommandResult Capture(int host, const std::string& command) const { return RunCommand(CommandIn(host, command)); }

private:
    static void Quiet(const std::string& command) { Run(command + " >/dev/null 2>&1"); }

    bool Step(const std::string& command) {
        if (Run(command + " >/dev/null 2>&1") == 0) return true;
        error_ = command;
        return false;
    }

    bool AddHost(int i) {
        std::string ns = Namespace(i), outer = OuterInterface(i);
        Quiet("ip netns del " + ns);  // as the bridge above
        if (!Step("ip netns add " + ns)) return false;
        made_ = i;
        // The peer is born in the namespace, so every host's interface has the same name.
        return Step("ip link add " + outer + " type veth peer name " + Interface() + " netns " + ns) &&
               Step("ip link set " + outer + " master " + bridge_ + " up") &&
               Step("ip -n " + ns + " link set " + Interface() + " address " + Mac(i)) &&
               Step("ip -n " + ns + " addr add " + Address(i) + "/24 brd + dev " + Interface()) &&
               Step("ip -n " + ns + " link set " + Interface() + " up") && Step("ip -n " + ns + " link set lo up") &&
               // A send to 255.255.255.255 needs a route.
               Step("ip -n " + ns + " route add default dev " + Interface());
    }

    int count_;
    int made_ = 0;  // namespaces made, for the clean-up
    std::string tag_;
    std::string bridge_;
    std::vector<std::string> taps_;
    std::string error_;
    bool ok_ = false;
};

}  // namespace platform
