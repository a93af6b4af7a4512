// The server's settings records and the functions that move them between the database
// and memory. Every function returns 0 and throws comm_exception on a database failure.
#pragma once

#include <string>
#include <vector>

#include "configdb/AdoConn.h"

struct PxeConfig {
    bool dhcp_enable = false;
    std::string dhcp_interface;
    std::string ip_start;
    std::string pool_size;
    std::string sub_mask;
    std::string boot_file;
    std::string root_dir;
};

struct RuleGroup {
    int write_speed = 0;
    int send_speed = 0;
};

struct ServerSettings {
    std::string download_root_dir;
    std::string multicast_bind_ip;
    RuleGroup rule_group;
    std::vector<std::string> refused_macs;
};

int LoadPxeConfig(Q5580::Data::CAdoConn& conn, PxeConfig& config);
int SavePxeConfig(const PxeConfig& config, Q5580::Data::CAdoConn& conn);
int LoadServerSettings(Q5580::Data::CAdoConn& conn, ServerSettings& settings);
int SaveServerSettings(const ServerSettings& settings, Q5580::Data::CAdoConn& conn);
int LoadRefusedMacs(Q5580::Data::CAdoConn& conn, ServerSettings& settings);
// startTime: "%d-%d-%d %d:%d:%d" (or ISO); stored in ISO form, end_time is the
// database's local time at the insert.
int InsertHistory(Q5580::Data::CAdoConn& conn, const std::string& mac, const std::string& ip, int progress,
                  int state, const std::string& fileList, const std::string& startTime);

// The refused-MAC list's row of one address, added and removed; removal matches without
// regard to letter case.
int InsertRefusedMac(Q5580::Data::CAdoConn& conn, const std::string& mac);
int DeleteRefusedMac(Q5580::Data::CAdoConn& conn, const std::string& mac);

// The history rows whose end time lies between the two dates (texts as date pickers
// show them, "2010-2-3" or with a time), newest start first, with the columns mac_addr,
// ip_addr, finish_progress, result_state, file_list, start_time, end_time and
// inter_time (seconds from start to end). Returns the row count.
int QueryHistory(Q5580::Data::CAdoConn& conn, const std::string& from, const std::string& to,
                 Q5580::Data::CAdoRecordSet& rs);
// Deletes the history rows of that range; returns how many went.
int DeleteHistory(Q5580::Data::CAdoConn& conn, const std::string& from, const std::string& to);
