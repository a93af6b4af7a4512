/*
 * Builds the server-wide configuration and turns away one that the services could not run on.
 * InitServerConfig sets defaults, ports and processor count and has to run first, because the
 * loader leaves the ports and that count alone. The loader then reads the database, puts fixed
 * values over the result, checks speeds and addresses, and fills addresses still at 0 with the
 * host's own. Addresses and ports are held in network order and turned round only for the log. The
 * refused MAC check and the stock of recover records are kept here too.
 */
#include "server/ServerConfig.h"

#include <cctype>
#include <new>

#include "configdb/Database.h"
#include "netruntime/HostHelpers.h"
#include "runtime/LogFile.h"
#include "server/ServerInterfaces.h"
#include "server/messages/Messages.h"

ServerConfig g_ServerConfig;
IKespServerIFNotify* g_pServerNotify = nullptr;

namespace {

// A local address no client can reach: none found, or one of this host only.
bool IsUsableLocalAddress(ULONG hostOrder) {
    // In host order the top byte of a 127.x.x.x address is 127; all ones is the value of
    // INADDR_NONE.
    return hostOrder != 0 && hostOrder != 0xFFFFFFFFu && (hostOrder >> 24) != 127;
}

int ReadSettings(ServerConfig& config, Q5580::Data::CAdoConn& conn) {
    try {
        // Both reads fill a local object that is moved over only when they have succeeded, so a
        // database error leaves the earlier settings whole.
        ServerSettings settings;
        LoadServerSettings(conn, settings);
        LoadRefusedMacs(conn, settings);
        config.settings = std::move(settings);
    } catch (const Q5580::StdLib::comm_exception& e) {
        g_LogFile.WriteLog(LOG_ERR, "config error, system exit(%d)! \n", -1);
        g_LogFile.WriteLog(LOG_ERR, "%s (%s, %s:%d)\n", e.what(), e.Function().c_str(), e.File().c_str(), e.Line());
        return -1;
    }
    return 0;
}

void NormaliseRetryAndSpeed(ServerConfig& c) {
    // Each group of settings is kept whole or cleared whole, so that no half-filled rule remains.
    // A speed control percent of 50 with a range of 20 to 80 stays; a range of 80 to 80 clears all
    // four values.
    if (!(c.retryControl && c.retryCount && c.retryPercent && c.retryPercent <= 100))
        c.retryControl = c.retryCount = c.retryPercent = 0;
    auto percent = [](DWORD v) { return v >= 1 && v <= 100; };
    if (!(c.speedControl && percent(c.speedControlPercent) && percent(c.speedRangeLow) &&
          percent(c.speedRangeHigh) && c.speedRangeLow < c.speedRangeHigh))
        c.speedControl = c.speedControlPercent = c.speedRangeLow = c.speedRangeHigh = 0;
}

}  // namespace

void InitServerConfig(ServerConfig& config) {
    config = ServerConfig();
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    config.processorCount = info.dwNumberOfProcessors;
    config.multiControlPort = htons(MULTI_CONTROL_PORT);
    config.queryPort = htons(QUERY_PORT);
    config.registryPort = htons(REGISTRY_PORT);
    config.recoverPort = htons(RECOVER_PORT);
    config.multicastPort = htons(MULTICAST_PORT);
}

void ApplyFixedServerConfig(ServerConfig& config) {
    config.maxFileCount = 10;
    config.clientInclude = 1;
    config.multicastAddress = inet_addr(config.settings.multicast_bind_ip.c_str());
    config.downloadFolder = config.settings.download_root_dir;
    config.speedControl = config.speedControlPercent = config.speedRangeLow = config.speedRangeHigh = 0;
    config.retryControl = config.retryCount = config.retryPercent = 0;
}

// A nonzero return can leave config partly updated: the two addresses are cleared before the read,
// and the checks run after the new settings are in place. Callers must not go on with it.
int LoadServerConfig(ServerConfig& config, Q5580::Data::CAdoConn& conn) {
    // Only an address still 0 becomes the local one: a restart must not keep the address
    // an earlier start found.
    config.registryAddress = 0;
    config.recoverAddress = 0;
    int rc = ReadSettings(config, conn);
    if (rc != 0) return rc;
    ApplyFixedServerConfig(config);
    if (config.maxFileCount == 0) config.maxFileCount = 100;

    const RuleGroup& rule = config.settings.rule_group;
    if (rule.send_speed < 0 || rule.write_speed < 0) {
        g_LogFile.WriteLog(LOG_ERR, "config error, send speed %d MB/S or write speed %d MB/S is negative.\n",
                           rule.send_speed, rule.write_speed);
        return -1;
    }
    // Checked before zeros are filled in: 0 asks for the local address, while INADDR_NONE is what
    // inet_addr gives for text that is no address.
    if (config.multicastAddress == INADDR_NONE) {
        g_LogFile.WriteLog(LOG_ERR, "config error, multicast interface [%s] is not an address.\n",
                           config.settings.multicast_bind_ip.c_str());
        return -1;
    }
    // Services bound to a missing or loopback address would fail later with 10049, or
    // answer clients with an address they cannot reach.
    ULONG local = GetLocalIp();
    if (!IsUsableLocalAddress(local)) {
        g_LogFile.WriteLog(LOG_ERR, "config error, local address %s is not usable.\n", AddressText(htonl(local)).c_str());
        return -1;
    }
    for (ULONG* address : {&config.multicastAddress, &config.registryAddress, &config.recoverAddress})
        if (*address == 0) *address = htonl(local);
    NormaliseRetryAndSpeed(config);
    return 0;
}

int LoadServerConfig() { return LoadServerConfig(g_ServerConfig, g_AdoConn); }

void PrintServerConfig(const ServerConfig& c) {
    auto line = [](const char* format, auto... args) { g_LogFile.WriteLog(LOG_NOR, format, args...); };
    line("==========================Config Information==========================\n");
    line("cpu count            : %u \n", c.processorCount);
    line("multi control port   : %u \n", ntohs(c.multiControlPort));
    line("query port           : %u \n", ntohs(c.queryPort));
    line("registry server      : %s:%u \n", AddressText(c.registryAddress).c_str(), ntohs(c.registryPort));
    line("recover server       : %s:%u \n", AddressText(c.recoverAddress).c_str(), ntohs(c.recoverPort));
    line("multicast interface  : %s:%u \n", AddressText(c.multicastAddress).c_str(), ntohs(c.multicastPort));
    line("speed control        : %s \n", c.speedControl == 1 ? "yes" : "no");
    line("speed control per    : %u%% \n", c.speedControlPercent);
    line("speed control range  : %u%%--%u%% \n", c.speedRangeLow, c.speedRangeHigh);
    line("retry control        : %s \n", c.retryControl == 1 ? "yes" : "no");
    line("retry control per    : %u%% \n", c.retryPercent);
    line("retry count          : %u \n", c.retryCount);
    line("root dir             : %s \n", c.downloadFolder.c_str());
    line("max file count       : %u \n", c.maxFileCount);
    line("client include       : %s \n", c.clientInclude == 1 ? "yes" : "no");
    line("max send speed       : %d MB/S\n", c.settings.rule_group.send_speed);
    line("max write speed      : %d MB/S\n", c.settings.rule_group.write_speed);
    line("======================================================================\n");
}

// Only the refused entry is raised to upper case, so the match relies on FormatMac writing
// capitals. Lengths are compared first, which keeps the index inside both texts, and separators
// have to agree as well.
bool IsRefusedMac(const ServerConfig& config, const uint8_t* mac) {
    std::string text = FormatMac(mac);
    auto same = [&](const std::string& refused) {
        if (refused.size() != text.size()) return false;
        for (size_t i = 0; i < text.size(); ++i)
            if (std::toupper(static_cast<unsigned char>(refused[i])) != text[i]) return false;
        return true;
    };
    for (const std::string& refused : config.settings.refused_macs)
        if (same(refused)) return true;
    return false;
}

int InitRecoverQueues(RecoverQueues& queues) {
    for (DWORD i = 0; i < RECOVER_INFO_COUNT; ++i) {
        auto* info = new (std::nothrow) Recover_Info{};
        if (!info) {
            // All or nothing: the records already pushed are freed, so a failed call leaves none
            // behind.
            FreeRecoverQueues(queues);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        queues.idle.Push(info);
    }
    return 0;
}

// Deletes what both queues hold, until Pop gives null. A record taken out and not yet put back is
// not reached, so users of the queues have to be finished first.
void FreeRecoverQueues(RecoverQueues& queues) {
    for (auto* queue : {&queues.idle, &queues.work})
        while (Recover_Info* info = queue->Pop()) delete info;
}
