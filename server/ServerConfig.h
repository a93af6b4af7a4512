// The deployment server's configuration: one record of addresses, ports, the download
// folder and limits, loaded from the database at each start of the service and read by
// every service without a lock; and the recover request records with the queue pair that
// carries them from the recover listener to the recover send task.
#pragma once

#include <string>

#include "configdb/AdoConn.h"
#include "configdb/Settings.h"
#include "netruntime/Net.h"
#include "platform/Win32.h"
#include "runtime/SignalQueue.h"

// Every address and port in network byte order.
struct ServerConfig {
    DWORD processorCount = 0;
    USHORT multiControlPort = 0;
    USHORT queryPort = 0;
    ULONG registryAddress = 0;
    USHORT registryPort = 0;
    ULONG recoverAddress = 0;
    USHORT recoverPort = 0;
    std::string downloadFolder;
    DWORD maxFileCount = 0;
    ULONG multicastAddress = 0;  // the sending adapter's address
    USHORT multicastPort = 0;
    DWORD speedControl = 0;
    DWORD speedControlPercent = 0;
    DWORD speedRangeLow = 0;
    DWORD speedRangeHigh = 0;
    DWORD retryControl = 0;
    DWORD retryCount = 0;
    DWORD retryPercent = 0;
    DWORD clientInclude = 0;
    ServerSettings settings;
};

// The one record of the program, built before any service exists.
extern ServerConfig g_ServerConfig;

// The fixed ports, addresses 0, the processor count.
void InitServerConfig(ServerConfig& config);
// Reads the settings and the refused MACs from the database and derives the record.
// 0, or -1 after a logged failure: a database error, a local address that is missing or
// a loopback address, an adapter address that is no address, a negative speed.
int LoadServerConfig(ServerConfig& config, Q5580::Data::CAdoConn& conn);
int LoadServerConfig();  // g_ServerConfig from g_AdoConn
void ApplyFixedServerConfig(ServerConfig& config);
void PrintServerConfig(const ServerConfig& config);

// Whether the refused-MAC list names this adapter (compared without regard to case).
bool IsRefusedMac(const ServerConfig& config, const uint8_t* mac);

// One queued recover request.
struct Recover_Info {
    DWORD packet;
    DWORD offset;
    struct PRE_IO_CONTEXT* context;
};

constexpr DWORD RECOVER_INFO_COUNT = 1000;

// The idle queue starts with RECOVER_INFO_COUNT zeroed records, the work queue empty;
// records move idle -> work -> idle and are never made or freed in between.
struct RecoverQueues {
    CSignalQueue<Recover_Info*> idle;
    CSignalQueue<Recover_Info*> work;
};
// 0, or ERROR_NOT_ENOUGH_MEMORY when the records cannot all be had (none are kept then).
int InitRecoverQueues(RecoverQueues& queues);
void FreeRecoverQueues(RecoverQueues& queues);
