// Several hosts on one machine for network tests: a bridge with one network namespace per
// host on it. Needs root and iproute2 (SkipReason says when they are missing).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/TestSupport.h"

namespace platform {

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
        std::string ns = Namespace(i), outer = "hv" + tag_ + "o" + std::to_string(i);
        Quiet("ip netns del " + ns);  // as the bridge above
        if (!Step("ip netns add " + ns)) return false;
        made_ = i;
        // The peer is born in the namespace, so every host's interface has the same name.
        return Step("ip link add " + outer + " type veth peer name " + Interface() + " netns " + ns) &&
               Step("ip link set " + outer + " master " + bridge_ + " up") &&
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
