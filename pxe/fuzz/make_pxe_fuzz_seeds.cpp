// Writes the seed corpus of the boot services' fuzz targets into DIR/tftp_request and
// DIR/dhcp_request: requests as real clients send them.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pxe/DhcpPacket.h"

namespace {

void Save(const std::string& path, const std::string& bytes) {
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

std::string Dhcp(uint8_t type, const std::string& options) {
    std::string d(DHCP_OPTIONS, '\0');
    d[0] = 1;
    d[1] = 1;
    d[2] = 6;
    d[DHCP_CHADDR] = 0x52;
    d[DHCP_CHADDR + 5] = 7;
    d[236] = char(99), d[237] = char(130), d[238] = char(83), d[239] = char(99);
    return d + std::string{53, 1, char(type)} + options + std::string(1, char(255));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_pxe_fuzz_seeds DIR\n");
        return 2;
    }
    std::string dir = argv[1];
    for (const char* sub : {"tftp_request", "dhcp_request"}) mkdir((dir + "/" + sub).c_str(), 0755);
    using namespace std::string_literals;
    std::vector<std::string> tftp = {
        "\0\1pxelinux.0\0octet\0"s,
        "\0\1pxelinux.cfg/default\0octet\0tsize\0" "0\0blksize\0" "1468\0"s,
        "\0\1big\0octet\0blksize\0" "4092\0timeout\0" "3\0tsize\0" "0\0"s,
        "\0\1sub/../../x\0netascii\0"s,
        "\0\4\0\1"s,
        "\0\5\0\0stop\0"s,
    };
    for (size_t i = 0; i < tftp.size(); ++i) Save(dir + "/tftp_request/seed" + std::to_string(i), tftp[i]);
    std::vector<std::string> dhcp = {
        Dhcp(DHCP_DISCOVER, ""),
        Dhcp(DHCP_DISCOVER, std::string{50, 4, char(192), char(168), 1, 9, 43, 3, 1, 1, 0}),
        Dhcp(DHCP_REQUEST, std::string{50, 4, char(192), char(168), 1, 2, 54, 4, char(192), char(168), 1, 3}),
        Dhcp(DHCP_DECLINE, std::string{50, 4, char(192), char(168), 1, 2}),
        Dhcp(DHCP_RELEASE, ""),
    };
    for (size_t i = 0; i < dhcp.size(); ++i) Save(dir + "/dhcp_request/seed" + std::to_string(i), dhcp[i]);
    return 0;
}
