// The PXE services in a network namespace of their own, met by real TFTP and DHCP clients
// in other namespaces on one bridge, and by an emulated PC that boots from them. Needs root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "configdb/Database.h"
#include "configdb/Settings.h"
#include "platform/testing/Hosts.h"
#include "platform/testing/TestSupport.h"

using platform::Hosts;
using Q5580::Data::CAdoConn;
using Q5580::Data::MakeConnectionString;

namespace {

// Clients send their TFTP requests here, and the DHCP tests expect it back as server identifier,
// boot server and router.
const char* kServerAddress = "10.213.0.1";

// The same seed gives the same bytes on each run, so a failed comparison can be repeated.
std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// The test program with the services, in host 1's namespace.
class ServerProcess {
public:
    ServerProcess(const Hosts& hosts, const std::string& dir, const std::string& extra = "") : dir_(dir) {
        // The shell leaves the server in the background and prints its pid. As the server's own
        // output goes to dir/out, that pid is all that r.out holds.
        platform::CommandResult r = platform::RunCommand("ip netns exec " + hosts.Namespace(1) + " " PXE_TEST_SERVER " " +
                                                         dir + " " + extra + " >" + dir + "/out 2>&1 & echo $!");
        pid_ = std::atoi(r.out.c_str());
    }
    ~ServerProcess() { Stop(); }

    // True once the services run; false when the program ended first or took too long.
    bool WaitReady() {
        // 200 rounds of 50 ms limit the wait to about 10 seconds. Finding "stopped" ends it early,
        // so a failed start does not cost the full time.
        for (int i = 0; i < 200; ++i) {
            std::string out = platform::ReadWholeFile(dir_ + "/out");
            if (out.find("ready") != std::string::npos) return true;
            if (out.find("stopped") != std::string::npos) return false;
            Sleep(50);
        }
        return false;
    }
    // The program's output once it ended by itself.
    std::string WaitEnded() {
        // After about 10 seconds the output so far is returned even if the program still runs, so
        // the caller's check fails instead of hanging.
        for (int i = 0; i < 200 && Alive(); ++i) Sleep(50);
        return platform::ReadWholeFile(dir_ + "/out");
    }
    void Stop() {
        // A pid of 0 means that nothing was started or that Stop has already run. It must not
        // reach kill, where 0 addresses the test's own process group.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 200 && Alive(); ++i) Sleep(50);
        // SIGTERM gives the program about 10 seconds to shut down by itself; SIGKILL is for one
        // that did not.
        if (Alive()) kill(pid_, SIGKILL);
        pid_ = 0;
    }
    std::string Log() const { return platform::ReadWholeFile(dir_ + "/omra_message.log"); }

private:
    // Signal 0 only asks whether the pid exists. An ended process that its parent has not yet
    // reaped still answers, so zombies are sorted out separately.
    bool Alive() const { return pid_ > 0 && kill(pid_, 0) == 0 && !Zombie(); }
    bool Zombie() const {
        std::string stat = platform::ReadWholeFile("/proc/" + std::to_string(pid_) + "/stat");
        // The line has the form "412 (name) S ...", and the name may itself hold spaces or
        // parentheses. The last ')' therefore marks its end, and the state letter stands two
        // characters further on.
        size_t close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
    }

    std::string dir_;
    int pid_ = 0;
};

class PxeHosts : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = Hosts::SkipReason();
        // GTEST_SKIP returns from SetUp, and the test body is then not run.
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_FALSE(dir_.path().empty());
        mkdir(Root().c_str(), 0755);
        settings_.dhcp_enable = true;
        // The wildcard address serves every interface; the test of a tied server replaces it with
        // one address before it starts the server.
        settings_.dhcp_interface = "0.0.0.0";
        // The first client of a fresh server is expected to get exactly this address, the next one
        // 10.213.0.101.
        settings_.ip_start = "10.213.0.100";
        settings_.sub_mask = "255.255.255.0";
        settings_.pool_size = "50";
        settings_.boot_file = "pxelinux.0";
        settings_.root_dir = Root();
    }

    std::string Root() const { return dir_ / "root"; }
    void Put(const std::string& name, const std::string& bytes) { platform::WriteWholeFile(Root() + "/" + name, bytes); }

    // Writes the settings and starts the services in host 1.
    std::unique_ptr<ServerProcess> StartServer(const Hosts& hosts, const std::string& extra = "") {
        CreateDatabase(dir_.path());
        {
            // The inner block ends the connection's life before the server process starts. Changes
            // to settings_ count only when made before StartServer, which saves them here.
            CAdoConn conn(MakeConnectionString(GetDatabasePath(dir_.path())));
            SavePxeConfig(settings_, conn);
        }
        return std::make_unique<ServerProcess>(hosts, dir_.path(), extra);
    }

    platform::TempDir dir_;
    PxeConfig settings_;
};

// ---- TFTP ----

struct TftpClient {
    const char* name;
    // Looked up before use, and not always equal to the name shown in failures: tftp-hpa installs
    // its client as tftp.
    const char* program;
    std::string command;  // with NAME and OUT to fill in
};

std::string Fill(std::string command, const std::string& name, const std::string& out) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"NAME", name}, {"OUT", out}}) {
        // Each search starts again from the beginning, so a value must not contain its own key or
        // the loop would not end. NAME is filled in before OUT, so a file name must not contain
        // OUT either.
        for (size_t at; (at = command.find(key)) != std::string::npos;) command.replace(at, key.size(), value);
    }
    return command;
}

// A std::string, so that the commands below can be joined with +. It has to stand before the
// table, because both are initialized in the order they are written.
const std::string kServer = kServerAddress;
// The commands ask for different block sizes: 1428 for atftp, 1024 for curl and 4092 for busybox,
// while the one for tftp-hpa names none.
const TftpClient kTftpClients[] = {
    {"tftp-hpa", "tftp", "tftp " + kServer + " -m binary -c get NAME OUT"},
    {"atftp", "atftp",
     "atftp --option 'blksize 1428' --option 'tsize 0' --option 'timeout 3' -g -r NAME -l OUT " + kServer},
    {"curl", "curl", "curl -sS --tftp-blksize 1024 -o OUT tftp://" + kServer + "/NAME"},
    {"busybox", "busybox", "busybox tftp -b 4092 -g -r NAME -l OUT " + kServer},
};

TEST_F(PxeHosts, RealTftpClientsDownloadFilesWhole) {
    Hosts hosts(2);
    ASSERT_TRUE(hosts.ok()) << hosts.error();
    // The sizes aim at the end of a transfer. "blocks" has 5849088 bytes, a whole multiple of 512,
    // 1024 and 1428 (11424, 5712 and 4096 blocks), so an empty DATA must close it. "odd" leaves 41
    // bytes after 70 blocks of 1428, and "empty" has no full block at all.
    struct File {
        std::string name;
        size_t size;
    } files[] = {{"empty", 0}, {"blocks", 512 * 8 * 1428}, {"odd", 100001}, {"sub/deep.bin", 5000}};
    mkdir((Root() + "/sub").c_str(), 0755);
    for (const File& f : files) Put(f.name, RandomBytes(f.size, static_cast<unsigned>(f.size)));
    auto server = StartServer(hosts);
    ASSERT_TRUE(server->WaitReady()) << platform::ReadWholeFile(dir_ / "out");
    for (const TftpClient& client : kTftpClients) {
        if (!platform::HaveCommand(client.program)) {
            // A missing client fails the test, but the remaining clients are still tried.
            ADD_FAILURE() << client.name << " is not installed (scripts/setup.sh installs it)";
            continue;
        }
        for (const File& f : files) {
            // curl refuses an OACK whose "tsize" is 0, from any server.
            if (f.size == 0 && std::string(client.name) == "curl") continue;
            std::string out = dir_ / ("got-" + std::string(client.name));
            // The output name is shared by all files of one client. Without the removal a failed
            // download could leave the previous file to be compared.
            std::remove(out.c_str());
            EXPECT_EQ(hosts.Exec(2, Fill(client.command, f.name, out) + " >/dev/null 2>&1"), 0)
                << client.name << " " << f.name;
            EXPECT_EQ(platform::Run("cmp -s " + out + " " + Root() + "/" + f.name), 0) << client.name << " " << f.name;
        }
    }
    // The server is stopped first, so the search for timeouts covers its whole run.
    server->Stop();
    std::string log = server->Log();
    EXPECT_NE(log.find("recv end file"), std::string::npos);
    EXPECT_EQ(log.find("timeout ("), std::string::npos) << "no transfer waited for its deadline";
}

TEST_F(PxeHosts, A70000BlockFileArrivesAlsoWhenADataAfterTheWrapIsLost) {
    Hosts hosts(2);
    ASSERT_TRUE(hosts.ok()) << hosts.error();
    // 35839900 bytes make 69999 full blocks of 512 and a last one of 412. TFTP block numbers have
    // 16 bits, so the count passes 65535 and goes on from 0.
    Put("big", RandomBytes(70000ull * 512 - 100, 70000));
    auto server = StartServer(hosts);
    ASSERT_TRUE(server->WaitReady()) << platform::ReadWholeFile(dir_ / "out");
    std::string out = dir_ / "got";
    // Block 65536 travels as number 0, the only DATA with that number: drop it once.
    ASSERT_EQ(hosts.Exec(2, "nft add table ip pxedrop && "
                            "nft add chain ip pxedrop input '{ type filter hook input priority 0; }' && "
                            "nft add rule ip pxedrop input meta l4proto udp @th,64,16 3 @th,80,16 0 "
                            "quota until 600 bytes counter drop"),
              0);
    EXPECT_EQ(hosts.Exec(2, "busybox tftp -b 512 -g -r big -l " + out + " " + kServer + " >/dev/null 2>&1"), 0);
    EXPECT_EQ(platform::Run("cmp -s " + out + " " + Root() + "/big"), 0);
    std::string rules = hosts.Capture(2, "nft list table ip pxedrop").out;
    // The rule matches opcode 3 (DATA) and block number 0, the two fields right after the 8-byte
    // UDP header. Such a packet has 20 + 8 + 4 + 512 = 544 bytes and fits the quota of 600; the
    // repeat brings the sum to 1088 and passes. The counter stands behind the quota, so exactly 1
    // shows that the loss took place and happened once.
    EXPECT_NE(rules.find("counter packets 1 "), std::string::npos) << rules;
}

// ---- DHCP ----

// A client's view of its lease: the variables its script was given.
using Lease = std::map<std::string, std::string>;

Lease ReadVariables(const std::string& path) {
    Lease vars;
    std::istringstream in(platform::ReadWholeFile(path));
    for (std::string line; std::getline(in, line);) {
        // Only the first '=' splits the line, so a value may contain more of them: A='x=y' gives
        // the key A and the value x=y.
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
        vars[line.substr(0, eq)] = value;
    }
    return vars;
}

class DhcpClients : public PxeHosts {
protected:
    // A script of the test's own, which writes what it was given and touches nothing.
    std::string Script(const std::string& name, const std::string& when) {
        std::string path = dir_ / (name + ".sh");
        std::string out = dir_ / (name + ".env");
        // udhcpc passes the event as the first argument, while dhclient and dhcpcd set the
        // variable reason. The other one is empty, so the joined word fits one pattern for all
        // three.
        platform::WriteWholeFile(path, "#!/bin/sh\ncase \"$1$reason\" in " + when + ") env > " + out +
                                           ";; esac\nexit 0\n");
        chmod(path.c_str(), 0755);
        // Without this, a run that gets no lease would report the variables of an earlier one.
        std::remove(out.c_str());
        return path;
    }
    Lease Env(const std::string& name) { return ReadVariables(dir_ / (name + ".env")); }

    // udhcpc in host, at most tries DISCOVERs a second apart. Its variables.
    Lease Udhcpc(const Hosts& hosts, int host, int tries = 3) {
        std::string name = "udhcpc" + std::to_string(host);
        std::string script = Script(name, "bound|renew");
        // -q ends udhcpc once it has a lease and -n when it gets none, so Exec returns either way.
        // There is no -R, so the lease is not released on exit and the server keeps counting it as
        // held.
        hosts.Exec(host, "busybox udhcpc -i eth0 -f -q -n -t " + std::to_string(tries) + " -T 1 -s " + script +
                             " >/dev/null 2>&1");
        return Env(name);
    }
    // dhclient in host: a lease (its variables), or with release the lease given back.
    Lease Dhclient(const Hosts& hosts, int host, bool release = false) {
        std::string name = "dhclient" + std::to_string(host);
        // Both kinds of call must use the same files: -r reads the lease to give back from the
        // lease file and finds the running client through the pid file.
        std::string files = " -lf " + dir_ / (name + ".leases") + " -pf " + dir_ / (name + ".pid") + " eth0";
        // A release runs the script with another reason than BOUND, so nothing is written on that
        // path.
        std::string script = Script(name, "BOUND");
        hosts.Exec(host, "timeout 20 dhclient " + std::string(release ? "-r" : "-1") + " -sf " + script + files +
                             " >/dev/null 2>&1");
        return Env(name);
    }
};

TEST_F(DhcpClients, EachRealClientGetsAnAddressAndTheBootServerAndFile) {
    Hosts hosts(4);
    ASSERT_TRUE(hosts.ok()) << hosts.error();
    auto server = StartServer(hosts);
    ASSERT_TRUE(server->WaitReady()) << platform::ReadWholeFile(dir_ / "out");

    Lease u = Udhcpc(hosts, 2);
    EXPECT_EQ(u["ip"], "10.213.0.100");
    EXPECT_EQ(u["serverid"], kServerAddress);
    EXPECT_EQ(u["siaddr"], kServerAddress);
    EXPECT_EQ(u["boot_file"], "pxelinux.0");
    EXPECT_EQ(u["subnet"], "255.255.255.0");
    EXPECT_EQ(u["router"], kServerAddress);
    EXPECT_EQ(u["lease"], "172800");
    // The second run is a new client process with the same MAC, and the lease table finds the
    // address by MAC.
    EXPECT_EQ(Udhcpc(hosts, 2)["ip"], "10.213.0.100") << "one address per MAC";

    ASSERT_TRUE(platform::HaveCommand("dhclient"));
    Lease d = Dhclient(hosts, 3);
    EXPECT_EQ(d["new_ip_address"], "10.213.0.101");
    EXPECT_EQ(d["new_dhcp_server_identifier"], kServerAddress);
    EXPECT_EQ(d["new_subnet_mask"], "255.255.255.0");
    EXPECT_EQ(d["new_routers"], kServerAddress);
    EXPECT_EQ(d["new_filename"], "pxelinux.0");
    EXPECT_EQ(d["new_dhcp_lease_time"], "172800");
    // Half of the lease time: 172800 seconds are 48 hours, and renewal is due after 24.
    EXPECT_EQ(d["new_dhcp_renewal_time"], "86400");
    Dhclient(hosts, 3, true);

    ASSERT_TRUE(platform::HaveCommand("dhcpcd"));
    // -T makes dhcpcd run its script with the reason TEST and leave the interface unconfigured,
    // hence this pattern.
    std::string script = Script("dhcpcd", "TEST");
    hosts.Exec(4, "timeout 30 dhcpcd -4 -T -c " + script + " eth0 >/dev/null 2>&1");
    Lease c = Env("dhcpcd");
    EXPECT_EQ(c["new_ip_address"], "10.213.0.101") << "the lease dhclient released";
    EXPECT_EQ(c["new_dhcp_server_identifier"], kServerAddress);
    EXPECT_EQ(c["new_subnet_mask"], "255.255.255.0");
    EXPECT_EQ(c["new_routers"], kServerAddress);
    EXPECT_EQ(c["new_filename"], "pxelinux.0");
    EXPECT_EQ(c["new_dhcp_lease_time"], "172800");
}

TEST_F(DhcpClients, AReleasedAddressGoesToTheNextPcAndAPoolOfTwoServesTwo) {
    Hosts hosts(4);
    ASSERT_TRUE(hosts.ok()) << hosts.error();
    // Must precede StartServer, which writes the settings that the server reads.
    settings_.pool_size = "2";
    auto server = StartServer(hosts);
    ASSERT_TRUE(server->WaitReady()) << platform::ReadWholeFile(dir_ / "out");
    EXPECT_EQ(Dhclient(hosts, 2)["new_ip_address"], "10.213.0.100");
    Dhclient(hosts, 2, true);
    EXPECT_EQ(Udhcpc(hosts, 3)["ip"], "10.213.0.100") << "the released lease is reused";
    EXPECT_EQ(Dhclient(hosts, 2)["new_ip_address"], "10.213.0.101") << "its old MAC gets a fresh one";
    Dhclient(hosts, 2, true);
    EXPECT_EQ(Udhcpc(hosts, 3)["ip"], "10.213.0.100") << "one address per MAC";
    EXPECT_EQ(Udhcpc(hosts, 4)["ip"], "10.213.0.101") << "the second address, released by its MAC";
    // Hosts 3 and 4 now hold both addresses. Host 2 lost its claim when host 4 took over the
    // released lease, so it is a new MAC with nothing left to get.
    EXPECT_TRUE(Udhcpc(hosts, 2, 2).empty()) << "the pool of 2 is used up";
    server->Stop();
    EXPECT_NE(server->Log().find("failed to allocate address,address pool is full!"), std::string::npos);
}

TEST_F(DhcpClients, TiedToItsAdapterTheServerIgnoresItsOtherInterface) {
    Hosts hosts(2);
    Hosts other(2);
    ASSERT_TRUE(hosts.ok()) << hosts.error();
    ASSERT_TRUE(other.ok()) << other.error();
    // Host 1 gets a second interface on the other bridge.
    std::string link = "tie" + std::to_string(getpid() % 100000);
    // Linux allows 15 characters in an interface name. The remainder keeps this one to 8 at most:
    // pid 1234567 gives tie34567.
    ASSERT_EQ(platform::Run("ip link add " + link + " type veth peer name eth1 netns " + hosts.Namespace(1)), 0);
    // The outer end of the pair joins the other bridge, while eth1 is its inner end in host 1's
    // namespace.
    EXPECT_EQ(platform::Run("ip link set " + link + " master " + other.Bridge() + " up"), 0);
    EXPECT_EQ(hosts.Exec(1, "ip addr add 10.214.0.1/24 dev eth1 && ip link set eth1 up"), 0);
    // Tied to its interface, the server needs no route for the limited broadcast.
    EXPECT_EQ(hosts.Exec(1, "ip route del default"), 0);
    settings_.dhcp_interface = kServerAddress;
    auto server = StartServer(hosts);
    ASSERT_TRUE(server->WaitReady()) << platform::ReadWholeFile(dir_ / "out");
    EXPECT_TRUE(Udhcpc(other, 2, 2).empty()) << "answered on the other interface";
    // Shows that the silence on the other bridge came from the tie and not from a server that
    // answers nobody.
    EXPECT_EQ(Udhcpc(hosts, 2)["ip"], "10.213.0.100");
    // Deleting one end of a veth pair removes the other end too.
    platform::Run("ip link del " + link + " >/dev/null 2>&1");
}

TEST_F(DhcpClients, ServingEveryInterfaceTheServerNeedsARouteForTheBroadcast) {
    Hosts hosts(2);
    ASSERT_TRUE(hosts.ok()) << hosts.error();
    EXPECT_EQ(hosts.Exec(1, "ip route del default"), 0);
    auto server = StartServer(hosts);
    ASSERT_TRUE(server->WaitReady()) << platform::ReadWholeFile(dir_ / "out");
    EXPECT_TRUE(Udhcpc(hosts, 2, 2).empty());
    server->Stop();
    // 10051 is WSAENETUNREACH. The log line shows that the request did arrive and that only
    // sending the reply failed.
    EXPECT_NE(server->Log().find("AsynSendData error:(10051)"), std::string::npos) << server->Log();
}

// ---- the manager ----

TEST_F(PxeHosts, AServiceWhosePortIsTakenFailsTheStartCleanly) {
    Hosts hosts(1);
    ASSERT_TRUE(hosts.ok()) << hosts.error();
    struct Case {
        int port;
        const char* line;
    } cases[] = {{69, "init tftp server error : 10048"}, {67, "init dhcp server error : 10048"}};
    for (const Case& c : cases) {
        // The port is held in the server's namespace for the time of the start, bound
        // before the server begins, so the clash never depends on another process's pace.
        SOCKET holder = INVALID_SOCKET;
        // A socket belongs to the namespace it was created in, so it goes on holding host 1's port
        // after In has returned.
        ASSERT_TRUE(hosts.In(1, [&] {
            holder = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_port = htons(static_cast<USHORT>(c.port));
            if (holder != INVALID_SOCKET &&
                bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any) == SOCKET_ERROR) {
                // The invalid handle carries the failure out of the lambda, where the assertion
                // below reports it with the port.
                closesocket(holder);
                holder = INVALID_SOCKET;
            }
        }));
        ASSERT_NE(holder, INVALID_SOCKET) << "could not hold port " << c.port;
        auto server = StartServer(hosts);
        // 10048 is WSAEADDRINUSE. Waiting for the end also checks that the program gives up by
        // itself when one service cannot start.
        EXPECT_NE(server->WaitEnded().find(c.line), std::string::npos) << platform::ReadWholeFile(dir_ / "out");
        // Frees the port before the next case, which expects the error of the other service.
        closesocket(holder);
    }
}

// ---- an emulated PC ----

TEST_F(PxeHosts, APcBootsPxelinuxFromTheServer) {
    for (const char* program : {"qemu-system-x86_64"})
        if (!platform::HaveCommand(program)) GTEST_SKIP() << program << " is not installed (scripts/setup.sh)";
    Hosts hosts(1);
    ASSERT_TRUE(hosts.ok()) << hosts.error();
    std::string tap = hosts.AddTap();
    ASSERT_FALSE(tap.empty()) << hosts.error();
    // pxelinux.0 loads ldlinux.c32 itself over TFTP, so both files must lie in the served root.
    ASSERT_EQ(platform::Run("cp /usr/lib/PXELINUX/pxelinux.0 /usr/lib/syslinux/modules/bios/ldlinux.c32 " + Root()), 0);
    mkdir((Root() + "/pxelinux.cfg").c_str(), 0755);
    // SERIAL sends the loader's messages to the serial port, which QEMU writes to a file the test
    // can read. LOCALBOOT ends the boot without a kernel and prints the line the loop below waits
    // for.
    Put("pxelinux.cfg/default", "SERIAL 0 115200\nDEFAULT x\nLABEL x\n  LOCALBOOT 0\n");
    auto server = StartServer(hosts);
    ASSERT_TRUE(server->WaitReady()) << platform::ReadWholeFile(dir_ / "out");
    std::string serial = dir_ / "serial.log";
    std::string qemu = "qemu-system-x86_64 -m 128 -display none -no-reboot -boot n -netdev tap,id=n0,ifname=" + tap +
                       ",script=no,downscript=no -device e1000,netdev=n0 -serial file:" + serial +
                       " -monitor none";
    platform::CommandResult started = platform::RunCommand(qemu + " >/dev/null 2>&1 & echo $!");
    int pid = std::atoi(started.out.c_str());
    bool booted = false;
    // 1200 rounds of 100 ms give the emulated PC about two minutes.
    for (int i = 0; i < 1200 && !booted; ++i) {
        booted = platform::ReadWholeFile(serial).find("Booting from local disk") != std::string::npos;
        if (!booted) Sleep(100);
    }
    // Comes before the assertions, so a failed boot does not leave QEMU running. The check for 0
    // again keeps the signal from the test's own process group.
    if (pid > 0) kill(pid, SIGTERM);
    std::string console = platform::ReadWholeFile(serial);
    EXPECT_NE(console.find("PXELINUX"), std::string::npos) << console;
    EXPECT_TRUE(booted) << console;
    server->Stop();
    std::string log = server->Log();
    EXPECT_NE(log.find("pxelinux.0 ack!"), std::string::npos);
}

}  // namespace
