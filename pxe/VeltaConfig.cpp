/*
 * Loads the settings of the DHCP and TFTP services from the database into one object and logs
 * them. Load clears the earlier values, has ReadDatabase copy the stored ones, then fills what is
 * still empty or zero with defaults and the machine's own address. A failed read therefore still
 * leaves a pool, a mask and a server address, and the caller learns of it from the return code
 * alone. The root directory and boot file have no default and stay empty. Addresses are held in
 * network byte order.
 */
#include "pxe/VeltaConfig.h"

#include <cstdio>

#include "configdb/CommException.h"
#include "configdb/Database.h"
#include "netruntime/HostHelpers.h"
#include "runtime/LogFile.h"

CVeltaConfig g_VeltaConfig;

void COption::AddOptions() {
    AddOption("help", "help", [](const char*) {
        std::printf("help........\n");
        return true;
    });
}

void COption::AddOption(std::string name, std::string description, std::function<bool(const char*)> callback) {
    m_options.push_back(Entry{std::move(name), std::move(description), std::move(callback)});
}

// Reading stops at the first character that is no digit: "12ab" gives 12, while null, an empty
// text or a leading space gives 0.
ULONG LeadingNumber(const char* text) {
    ULONG value = 0;
    for (; text && *text >= '0' && *text <= '9'; ++text) {
        ULONG digit = static_cast<ULONG>(*text - '0');
        // Tests before multiplying, so the value saturates instead of wrapping. After 429496729, a
        // 5 still fits and gives 4294967295; for a 6 the limit is 429496728, and the maximum is
        // returned.
        if (value > (0xFFFFFFFFu - digit) / 10) return 0xFFFFFFFFu;
        value = value * 10 + digit;
    }
    return value;
}

// Zero and the empty string mean "not set" to Load, which fills in only such fields. DHCP counts
// as enabled until the database says otherwise.
void CVeltaConfig::ResetLoaded() {
    m_hostName.clear();
    m_pxeConfig = PxeConfig{};
    m_leaseMinutes = PXE_LEASE_MINUTES;
    m_serverIp = 0;
    m_dhcpSwitch = 1;
    m_poolStart.clear();
    m_poolMask.clear();
    m_bootFile.clear();
    m_rootDir.clear();
    m_tftpBindIp = 0;
    m_dhcpBindIp = 0;
    m_hostIp = 0;
    m_poolSize = 0;
}

int CVeltaConfig::ReadDatabase(Q5580::Data::CAdoConn& conn) {
    int rc;
    try {
        rc = LoadPxeConfig(conn, m_pxeConfig);
    } catch (const Q5580::StdLib::comm_exception& e) {
        g_LogFile.WriteLog(LOG_ERR, "load pxe config failed: %s (%s, %s:%d)\n", e.Message().c_str(),
                           e.Function().c_str(), e.File().c_str(), e.Line());
        rc = -1;
    }
    // On failure the fields keep their reset values, so Load's defaults apply.
    if (rc == 0) {
        m_dhcpSwitch = m_pxeConfig.dhcp_enable ? 1 : 0;
        m_poolStart = m_pxeConfig.ip_start;
        m_poolMask = m_pxeConfig.sub_mask;
        m_rootDir = m_pxeConfig.root_dir;
        m_bootFile = m_pxeConfig.boot_file;
        m_poolSize = LeadingNumber(m_pxeConfig.pool_size.c_str());
        // A text that is no dotted address gives all bits set, which no interface holds.
        ULONG a = inet_addr(m_pxeConfig.dhcp_interface.c_str());
        m_dhcpBindIp = a;
        m_hostIp = a;
    }
    m_leaseMinutes = PXE_LEASE_MINUTES;
    return rc;
}

int CVeltaConfig::Load(Q5580::Data::CAdoConn& conn) {
    // Every start loads afresh: what an earlier start found (the announced address above
    // all) must not outlive a change of the settings.
    ResetLoaded();
    m_hostName = GetLocalHostName();
    int rc = ReadDatabase(conn);
    if (m_poolStart.empty()) m_poolStart = PXE_DEFAULT_POOL_START;
    if (m_poolMask.empty()) m_poolMask = PXE_DEFAULT_POOL_MASK;
    if (m_poolSize == 0) m_poolSize = PXE_DEFAULT_POOL_SIZE;
    if (m_dhcpBindIp != 0) m_serverIp = m_dhcpBindIp;
    if (m_hostIp == 0) m_hostIp = htonl(GetLocalIp());
    if (m_serverIp == 0) m_serverIp = m_hostIp;
    return rc;
}

int CVeltaConfig::Load() { return Load(g_AdoConn); }

void CVeltaConfig::Print() const {
    g_LogFile.WriteLog(LOG_NOR, "==========================Config Information==========================\n");
    g_LogFile.WriteLog(LOG_NOR, "root_dir.............: %s \n", m_rootDir.c_str());
    g_LogFile.WriteLog(LOG_NOR, "boot_file............: %s \n", m_bootFile.c_str());
    g_LogFile.WriteLog(LOG_NOR, "host_name............: %s \n", m_hostName.c_str());
    g_LogFile.WriteLog(LOG_NOR, "dhcp support.........: %s \n", m_dhcpSwitch == 1 ? "yes" : "no");
    // The temporary string from AddressText lives until the end of the full statement, so its
    // c_str() stays valid during the call.
    g_LogFile.WriteLog(LOG_NOR, "dhcp interface.......: %s \n", AddressText(m_dhcpBindIp).c_str());
    g_LogFile.WriteLog(LOG_NOR, "dhcp server ip.......: %s \n", AddressText(m_serverIp).c_str());
    g_LogFile.WriteLog(LOG_NOR, "dhcp route ip........: %s \n", AddressText(m_hostIp).c_str());
    g_LogFile.WriteLog(LOG_NOR, "ip pool start address: %s \n", m_poolStart.c_str());
    g_LogFile.WriteLog(LOG_NOR, "ip pool subnet mask..: %s \n", m_poolMask.c_str());
    g_LogFile.WriteLog(LOG_NOR, "ip pool size.........: %d \n", static_cast<int>(m_poolSize));
    g_LogFile.WriteLog(LOG_NOR, "======================================================================\n");
}
