// The PXE services' settings: one global object, reloaded from the server's database at
// every start of the service, then read by the DHCP and TFTP servers without a lock.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "configdb/AdoConn.h"
#include "configdb/Settings.h"
#include "netruntime/Net.h"
#include "platform/Win32.h"

#define PXE_LEASE_MINUTES 2880
#define PXE_DEFAULT_POOL_START "192.168.10.2"
#define PXE_DEFAULT_POOL_MASK "255.255.0.0"
#define PXE_DEFAULT_POOL_SIZE 1000

// An option table: name, description and the callback that takes the option's argument.
class COption {
public:
    struct Entry {
        std::string name;
        std::string description;
        std::function<bool(const char*)> callback;
    };

    virtual ~COption() = default;
    // Registers "help"; nothing in the server dispatches the table.
    virtual void AddOptions();
    void AddOption(std::string name, std::string description, std::function<bool(const char*)> callback);

    std::vector<Entry> m_options;
};

class CVeltaConfig : public COption {
public:
    CVeltaConfig() = default;

    // Host name, database, defaults, then the addresses the DHCP server binds and
    // announces. Returns the database load's result (the defaults are applied either way).
    int Load(Q5580::Data::CAdoConn& conn);
    int Load();
    // 0, or -1 when the database could not be read (the failure is logged).
    int ReadDatabase(Q5580::Data::CAdoConn& conn);
    void Print() const;
    // Back to the state after construction (the option table apart).
    void ResetLoaded();

    std::string m_hostName;
    PxeConfig m_pxeConfig;
    int m_leaseMinutes = PXE_LEASE_MINUTES;
    ULONG m_serverIp = 0;  // network order, as every address below
    BYTE m_dhcpSwitch = 1;
    std::string m_poolStart;
    std::string m_poolMask;
    std::string m_bootFile;
    std::string m_rootDir;
    ULONG m_tftpBindIp = 0;
    ULONG m_dhcpBindIp = 0;
    ULONG m_hostIp = 0;
    ULONG m_poolSize = 0;
};

// The one configuration of the program.
extern CVeltaConfig g_VeltaConfig;

// The leading decimal digits of text as a number, saturated at the largest ULONG; 0 when
// text starts with no digit.
ULONG LeadingNumber(const char* text);
