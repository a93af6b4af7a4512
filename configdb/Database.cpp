/*
 * Creates the server's SQLite file and holds the global connection to it. CreateDatabase returns
 * at once when the file exists; otherwise it fills a temporary file through connections of its own
 * and renames it, and on failure it deletes the temporary file and rethrows. The global connection
 * takes no part in this. The file has to exist before that connection is first used, since opening
 * does not create it.
 */
#include "configdb/Database.h"

#include <crypt.h>

#include <cstdlib>
#include <memory>

#include "netruntime/HostHelpers.h"

// The initializer calls GetModuleDir before main, so nothing it reaches may rely on a global of
// another source file that needs a constructor to run first.
Q5580::Data::CAdoConn g_AdoConn(Q5580::Data::MakeConnectionString(GetDatabasePath(GetModuleDir())));

namespace {

using Q5580::Data::CAdoConn;
using Q5580::Data::CAdoParam;
using Q5580::StdLib::comm_exception;

const char kFile[] = "Database";

// Jet's forms given in SQLite's: identity columns numbered by the database, and the
// columns that statements compare (keys and MAC addresses) compared without regard to
// case, as Jet compares text.
const char* const kCreateTables[] = {
    "CREATE TABLE kesp_pxe_config( config_type int, config_name varchar(255) COLLATE NOCASE, "
    "config_value varchar(255), config_desp varchar(255) ) ",
    "CREATE TABLE kesp_server_config( config_type int, config_name varchar(255) COLLATE NOCASE, "
    "config_value varchar(255), config_desp varchar(255) ) ",
    "CREATE TABLE kesp_rule_group( group_id INTEGER PRIMARY KEY AUTOINCREMENT, group_name varchar(255), "
    "file_list text, write_list text, send_speed int, write_speed int, vaild_state int ) ",
    "CREATE TABLE kesp_mac_group( mac_id INTEGER PRIMARY KEY AUTOINCREMENT, group_id int, "
    "mac_addr varchar(32) COLLATE NOCASE ) ",
    "CREATE TABLE kesp_current_stat( item_id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "mac_addr varchar(32) COLLATE NOCASE, ip_addr varchar(32), cur_progress int, cur_state int, "
    "cur_file varchar(255), cur_write varchar(32), start_time date, end_time date ) ",
    "CREATE TABLE kesp_history_stat( mac_addr varchar(32) COLLATE NOCASE, ip_addr varchar(32), "
    "result_state int, file_list varchar(255), write_list varchar(255), finish_progress int, "
    "start_time date, end_time date ) ",
    "CREATE TABLE kesp_admin( user_name varchar(255), user_pwd varchar(255) )",
};

struct ConfigRow {
    const char* table;
    int type;
    const char* name;
    const char* value;
};

// Default settings, inserted in this order. config_desp is not given and stays NULL.
// DatabaseTest.cpp expects 9 and 8 rows, so adding one here means changing the count there.
const ConfigRow kConfigRows[] = {
    {"kesp_pxe_config", 1, "dhcp_enable", "1"},
    {"kesp_pxe_config", 1, "ip_start", "192.168.1.2"},
    {"kesp_pxe_config", 1, "pool_size", "200"},
    {"kesp_pxe_config", 1, "gate_ip", "192.168.1.1"},
    {"kesp_pxe_config", 1, "sub_mask", "255.255.255.0"},
    {"kesp_pxe_config", 1, "dns_ip", "192.168.1.1"},
    {"kesp_pxe_config", 1, "dhcp_interface", "0.0.0.0"},
    {"kesp_pxe_config", 1, "boot_file", "pxeboot.n12"},
    {"kesp_pxe_config", 1, "root_dir", "d:\\winpe"},
    {"kesp_server_config", 3, "download_root_dir", "e:\\download"},
    {"kesp_server_config", 3, "download_max_count", "10"},
    {"kesp_server_config", 3, "download_default_rule", "1"},
    {"kesp_server_config", 3, "multicast_bind_ip", "192.168.1.1"},
    {"kesp_server_config", 3, "speed_control_auto", "1"},
    {"kesp_server_config", 3, "speed_control_percent", "60"},
    {"kesp_server_config", 3, "speed_level_high", "80"},
    {"kesp_server_config", 3, "speed_level_low", "80"},
};

bool IsSixDigits(const std::string& s) {
    if (s.size() != 6)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::string AdminPassword() {
    const char* setting = std::getenv(ADMIN_PASSWORD_SETTING);
    // A setting that is present but empty does not fall back to the default; it goes on to the
    // digit check and is refused.
    std::string password = setting ? setting : ADMIN_PASSWORD_DEFAULT;
    if (!IsSixDigits(password))
        throw comm_exception("the setting " ADMIN_PASSWORD_SETTING " must be six digits", kFile, "CreateDatabase",
                             __LINE__);
    return password;
}

// Expects a file without these tables, since the CREATE statements fail on an existing one. The
// administrator row comes last, so a bad password setting shows up only after the rest is in, and
// the caller has to discard the file.
void FillNewDatabase(CAdoConn& conn) {
    for (const char* statement : kCreateTables)
        conn.ExecuteNonQuery(statement);
    conn.ExecuteNonQuery("delete from kesp_pxe_config");
    // A table name cannot be bound as a parameter, so it is joined into the text; it comes only
    // from the literals in kConfigRows. The values are bound.
    for (const ConfigRow& row : kConfigRows)
        conn.ExecuteNonQueryWithParams(std::string("insert into ") + row.table +
                                           "(config_type, config_name, config_value) values(?, ?, ?)",
                                       {CAdoParam::Int(row.type), CAdoParam::Str(row.name), CAdoParam::Str(row.value)});
    // group_id is given explicitly because the database's own numbering would start at 1, and this
    // group has to be 0.
    conn.ExecuteNonQueryWithParams(
        "insert into kesp_rule_group(group_id, group_name, file_list, write_list, send_speed, write_speed, "
        "vaild_state) values(?, ?, ?, ?, ?, ?, ?)",
        {CAdoParam::Int(0), CAdoParam::Str("kesp_default_group"), CAdoParam::Str("download file name list"),
         CAdoParam::Str("write disk list"), CAdoParam::Int(10), CAdoParam::Int(30), CAdoParam::Int(1)});
    conn.ExecuteNonQueryWithParams("insert into kesp_mac_group(group_id, mac_addr) values(?, ?)",
                                   {CAdoParam::Int(-1), CAdoParam::Str("00:00:00:00:00:00")});
    conn.ExecuteNonQueryWithParams("insert into kesp_admin(user_name, user_pwd) values(?, ?)",
                                   {CAdoParam::Str("admin"), CAdoParam::Str(HashAdminPassword(AdminPassword()))});
}

// The temporary file and the journal SQLite may have left beside it.
void RemoveTemporary(const std::string& temp) {
    // Results are ignored because normally neither file exists.
    DeleteFileA(temp.c_str());
    DeleteFileA((temp + "-journal").c_str());
}

}  // namespace

std::string GetDatabasePath(const std::string& moduleDir) {
    return moduleDir + "\\" + DATABASE_FILE_NAME;
}

void InitDatabaseConnection(const std::string& moduleDir) {
    g_AdoConn.SetConnectionString(Q5580::Data::MakeConnectionString(GetDatabasePath(moduleDir)));
}

std::string HashAdminPassword(const std::string& password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // No random bytes given: the library takes them from the system.
    if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt))
        throw comm_exception("cannot make a password salt", kFile, "HashAdminPassword", __LINE__);
    // crypt_data takes tens of kilobytes, which the heap keeps off the caller's stack. make_unique
    // also zeroes it, as crypt_r needs before its first use.
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_r(password.c_str(), salt, data.get());
    // Failures give null or a text starting with '*', never a hash.
    if (!hash || hash[0] != '$')
        throw comm_exception("cannot hash the password", kFile, "HashAdminPassword", __LINE__);
    // hash points into data, so it is copied into the returned string before data is freed.
    return hash;
}

int CreateDatabase(const std::string& moduleDir) {
    std::string path = GetDatabasePath(moduleDir);
    if (PathFileExistsA(path.c_str()))
        return 0;
    // Lies in the same folder as the final file, so the move is a rename and not a copy that could
    // stop halfway.
    std::string temp = path + ".tmp";
    // A temporary file is only ever left by a creation that did not finish.
    RemoveTemporary(temp);
    try {
        {
            CAdoConn creator;
            creator.CreateAccessDBFile(temp);
        }
        {
            // The inner block ends this connection before the file is moved, so none is left on
            // the temporary name.
            CAdoConn conn(Q5580::Data::MakeConnectionString(temp));
            FillNewDatabase(conn);
        }
        // MoveFileA fails when the target exists, so a file that appeared in the meantime is not
        // overwritten.
        if (!MoveFileA(temp.c_str(), path.c_str()))
            throw comm_exception("cannot move the new database into place (error " + std::to_string(GetLastError()) +
                                     ")",
                                 kFile, "CreateDatabase", __LINE__);
    } catch (...) {
        // The connections were already destroyed on the way out of their blocks, so they no longer
        // hold the file. The bare throw passes on the original exception with its type.
        RemoveTemporary(temp);
        throw;
    }
    return 0;
}

int CreateDatabase() {
    return CreateDatabase(GetModuleDir());
}
