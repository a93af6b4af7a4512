/*
 * Moves the server's settings, refused MAC addresses and history between their database tables and
 * memory. Loads copy the rows they recognise into the caller's record and leave its other fields
 * alone; saves update rows by name and so never create one. Values travel as bound parameters, so
 * quotes or SQL in them stay plain text. A history row gets its end time from the database, and
 * the history query and deletion share one date range rule.
 */
#include "configdb/Settings.h"

using Q5580::Data::CAdoConn;
using Q5580::Data::CAdoParam;
using Q5580::Data::CAdoRecordSet;

namespace {

// Calls read(rs) once per row of the query.
template <class ReadRow>
void ForEachRow(CAdoConn& conn, CAdoRecordSet& rs, const std::string& sql, ReadRow read) {
    // Execute's result serves as the row count: at zero or below, the cursor is never moved and
    // read never runs.
    int n = conn.Execute(sql, rs);
    if (n <= 0)
        return;
    rs.MoveFirst();
    for (int i = 0; i < n; ++i) {
        read(rs);
        rs.MoveNext();
    }
}

// The table name is pasted into the statement because a parameter can stand only for a value, so
// pass constants here, not input. The count of updated rows is dropped: a name with no row changes
// nothing and raises no error.
void SaveKey(CAdoConn& conn, const char* table, const char* name, const std::string& value) {
    conn.ExecuteNonQueryWithParams(std::string("update ") + table + " set config_value=? where config_name=?",
                                   {CAdoParam::Str(value), CAdoParam::Str(name)});
}

}  // namespace

// Rows arrive in no requested order, and each one overwrites its field, so with a duplicated name
// the last row read wins. A field without a row keeps what the caller put in it.
int LoadPxeConfig(CAdoConn& conn, PxeConfig& config) {
    CAdoRecordSet rs;
    ForEachRow(conn, rs, "select * from kesp_pxe_config", [&](CAdoRecordSet& row) {
        std::string name = row.readStr("config_name");
        std::string value = row.readStr("config_value");
        // Just the exact text "1" turns DHCP on; "true", "01" and "1 " all turn it off.
        if (name == "dhcp_enable")
            config.dhcp_enable = value == "1";
        else if (name == "dhcp_interface")
            config.dhcp_interface = value;
        else if (name == "ip_start")
            config.ip_start = value;
        else if (name == "sub_mask")
            config.sub_mask = value;
        else if (name == "pool_size")
            config.pool_size = value;
        else if (name == "boot_file")
            config.boot_file = value;
        else if (name == "root_dir")
            config.root_dir = value;
    });
    return 0;
}

int SavePxeConfig(const PxeConfig& config, CAdoConn& conn) {
    const char* table = "kesp_pxe_config";
    // Writes the same "1" that LoadPxeConfig compares with; another spelling of true would load as
    // false.
    SaveKey(conn, table, "dhcp_enable", config.dhcp_enable ? "1" : "0");
    SaveKey(conn, table, "dhcp_interface", config.dhcp_interface);
    // The DHCP replies' router and DNS follow the adapter the server listens on.
    SaveKey(conn, table, "gate_ip", config.dhcp_interface);
    SaveKey(conn, table, "dns_ip", config.dhcp_interface);
    SaveKey(conn, table, "ip_start", config.ip_start);
    SaveKey(conn, table, "sub_mask", config.sub_mask);
    SaveKey(conn, table, "pool_size", config.pool_size);
    SaveKey(conn, table, "root_dir", config.root_dir);
    SaveKey(conn, table, "boot_file", config.boot_file);
    return 0;
}

// Fills the record from two tables, the named values first and then the rates of rule group 0. The
// refused MAC list is left untouched; LoadRefusedMacs loads it.
int LoadServerSettings(CAdoConn& conn, ServerSettings& settings) {
    CAdoRecordSet rs;
    ForEachRow(conn, rs, "select * from kesp_server_config", [&](CAdoRecordSet& row) {
        std::string name = row.readStr("config_name");
        if (name == "download_root_dir")
            settings.download_root_dir = row.readStr("config_value");
        else if (name == "multicast_bind_ip")
            settings.multicast_bind_ip = row.readStr("config_value");
    });
    // The same record set takes the next query, so the first result is closed before it.
    rs.Close();
    // Without a row for group 0 both rates keep the caller's values.
    if (conn.Execute("select * from kesp_rule_group where group_id=0", rs) > 0) {
        rs.MoveFirst();
        settings.rule_group.send_speed = rs.readInt("send_speed");
        settings.rule_group.write_speed = rs.readInt("write_speed");
    }
    return 0;
}

int SaveServerSettings(const ServerSettings& settings, CAdoConn& conn) {
    const char* table = "kesp_server_config";
    SaveKey(conn, table, "download_root_dir", settings.download_root_dir);
    SaveKey(conn, table, "multicast_bind_ip", settings.multicast_bind_ip);
    conn.ExecuteNonQueryWithParams("update kesp_rule_group set send_speed=?, write_speed=? where group_id=0",
                                   {CAdoParam::Int(settings.rule_group.send_speed),
                                    CAdoParam::Int(settings.rule_group.write_speed)});
    return 0;
}

int LoadRefusedMacs(CAdoConn& conn, ServerSettings& settings) {
    // Emptied first so that a reload replaces the list: without this, two addresses loaded twice
    // would become four entries.
    settings.refused_macs.clear();
    CAdoRecordSet rs;
    // Reads the addresses of every group, while InsertRefusedMac files new ones under group 0.
    ForEachRow(conn, rs, "select mac_addr from kesp_mac_group",
               [&](CAdoRecordSet& row) { settings.refused_macs.push_back(row.readStr("mac_addr")); });
    return 0;
}

int InsertHistory(CAdoConn& conn, const std::string& mac, const std::string& ip, int progress, int state,
                  const std::string& fileList, const std::string& startTime) {
    // In SQLite 'now' is UTC, and the 'localtime' modifier turns it into local time. The end is
    // the moment of this call, so the row belongs at the end of the work it records.
    conn.ExecuteNonQueryWithParams(
        "insert into kesp_history_stat(mac_addr, ip_addr, finish_progress, result_state, file_list, start_time, "
        "end_time) values(?, ?, ?, ?, ?, ?, datetime('now', 'localtime'))",
        {CAdoParam::Str(mac), CAdoParam::Str(ip), CAdoParam::Int(progress), CAdoParam::Int(state),
         CAdoParam::Str(fileList), CAdoParam::DateTime(startTime)});
    return 0;
}

int InsertRefusedMac(CAdoConn& conn, const std::string& mac) {
    conn.ExecuteNonQueryWithParams("insert into kesp_mac_group(group_id, mac_addr) values(0, ?)",
                                   {CAdoParam::Str(mac)});
    return 0;
}

int DeleteRefusedMac(CAdoConn& conn, const std::string& mac) {
    // Removes all rows with this address, whatever their group. The statement itself asks for no
    // case folding; in SQLite that depends on the collation of the compared column.
    conn.ExecuteNonQueryWithParams("delete from kesp_mac_group where mac_addr=?", {CAdoParam::Str(mac)});
    return 0;
}

// Both bounds are inclusive, and a bare date means its midnight: "2010-2-11" as the end takes in a
// row ending at 00:00:00 that day but not one ending at 10:00. strftime('%s') gives whole seconds
// as text, hence the casts before subtracting: 08:00:00 to 10:00:00 yields 7200.
int QueryHistory(CAdoConn& conn, const std::string& from, const std::string& to, CAdoRecordSet& rs) {
    return conn.ExecuteWithParams(
        "select mac_addr,ip_addr,finish_progress,result_state,file_list,start_time,end_time, "
        "CAST(strftime('%s', end_time) AS INTEGER) - CAST(strftime('%s', start_time) AS INTEGER) as inter_time "
        "from kesp_history_stat where end_time between ? and ? order by start_time DESC",
        rs, {CAdoParam::DateTime(from), CAdoParam::DateTime(to)});
}

// Uses the same condition as QueryHistory, so that the same two dates delete the rows the query
// lists. Change both together.
int DeleteHistory(CAdoConn& conn, const std::string& from, const std::string& to) {
    return conn.ExecuteNonQueryWithParams("delete from kesp_history_stat where end_time between ? and ?",
                                          {CAdoParam::DateTime(from), CAdoParam::DateTime(to)});
}
