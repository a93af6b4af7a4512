/*
 * Checks the host name, address and folder helpers against answers that each test fetches straight
 * from the system.
 */
#include "netruntime/HostHelpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace {

TEST(HostHelpers, LocalIpIsTheFirstAdapterAddress) {
    ULONG size = 0;
    // The first call passes no buffer and only learns the needed size; a result other than the
    // overflow means there is no adapter to compare with.
    if (GetAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW) GTEST_SKIP() << "no adapter besides loopback";
    std::vector<char> buf(size);
    auto* info = reinterpret_cast<PIP_ADAPTER_INFO>(buf.data());
    ASSERT_EQ(GetAdaptersInfo(info, &size), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(GetLocalIp(), ntohl(inet_addr(info->IpAddressList.IpAddress.String)));
    EXPECT_NE(GetLocalIp() >> 24, 127u) << "never the host name's loopback entry";
}

TEST(HostHelpers, HostNameIsTheMachines) {
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof(name)), 0);
    EXPECT_EQ(GetLocalHostName(), name);
}

TEST(HostHelpers, ModuleDirIsTheProgramsFolder) {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    ASSERT_GT(n, 0u);
    std::string full(path, n);
    std::string dir = GetModuleDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(full.substr(0, dir.size()), dir);
    EXPECT_EQ(full[dir.size()], '\\');
    EXPECT_EQ(full.find('\\', dir.size() + 1), std::string::npos) << "cut at the last backslash";
}

}  // namespace
