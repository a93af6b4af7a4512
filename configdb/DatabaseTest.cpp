/*
 * Checks how the server's database file is created: its tables and default rows, the hashed
 * password, and what remains after a second start, a failure or an earlier unfinished attempt.
 * Each test works in its own temporary folder and reads the result back through a new connection
 * or as raw bytes. Tests that depend on the administrator password set the environment variable
 * through a guard object that puts the old value back. The last one also covers the global
 * connection.
 */
#include "configdb/Database.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "netruntime/HostHelpers.h"
#include "platform/testing/TestSupport.h"

using Q5580::Data::CAdoConn;
using Q5580::Data::CAdoRecordSet;
using Q5580::Data::MakeConnectionString;
using Q5580::StdLib::comm_exception;
using platform::ReadWholeFile;
using platform::TempDir;
using platform::WriteWholeFile;

namespace {

// Sets the administrator password setting for one test and restores it afterwards.
class PasswordSetting {
public:
    explicit PasswordSetting(std::optional<std::string> value) {
        // The old value is copied before the variable changes, since setenv and unsetenv may
        // invalidate the pointer that getenv returned.
        if (const char* old = std::getenv(ADMIN_PASSWORD_SETTING))
            old_ = old;
        if (value)
            setenv(ADMIN_PASSWORD_SETTING, value->c_str(), 1);
        else
            unsetenv(ADMIN_PASSWORD_SETTING);
    }
    ~PasswordSetting() {
        // A variable that was absent is removed again and not set to an empty text, because
        // CreateDatabase treats the two differently.
        if (old_)
            setenv(ADMIN_PASSWORD_SETTING, old_->c_str(), 1);
        else
            unsetenv(ADMIN_PASSWORD_SETTING);
    }

private:
    std::optional<std::string> old_;
};

// The stored hash starts with its method and salt, so it serves as the salt argument here; the
// same password then gives the same full text. A failed crypt_r gives null or a text unequal to
// the hash, and so counts as no match.
bool PasswordMatches(const std::string& password, const std::string& hash) {
    crypt_data data{};
    const char* out = crypt_r(password.c_str(), hash.c_str(), &data);
    return out && hash == out;
}

int CountRows(CAdoConn& conn, const std::string& table) {
    CAdoRecordSet rs;
    return conn.Execute("select * from " + table, rs);
}

bool Exists(const std::string& path) {
    return std::filesystem::exists(path);
}

}  // namespace

TEST(CreateDatabase, FreshFolderGetsSevenTablesAndDefaultRows) {
    // Clears the setting so that a value in the environment of the test run cannot make the
    // creation fail.
    PasswordSetting setting(std::nullopt);
    TempDir dir;
    ASSERT_EQ(CreateDatabase(dir.path()), 0);
    std::string path = dir / DATABASE_FILE_NAME;
    ASSERT_TRUE(Exists(path));
    EXPECT_EQ(ReadWholeFile(path).substr(0, 16), std::string("SQLite format 3\0", 16));
    EXPECT_FALSE(Exists(path + ".tmp"));

    CAdoConn conn(MakeConnectionString(path));
    CAdoRecordSet tables;
    // AUTOINCREMENT columns make SQLite add its own sqlite_sequence table, which the name filter
    // leaves out of the 7.
    EXPECT_EQ(conn.Execute("select name from sqlite_master where type='table' and name not like 'sqlite_%'", tables),
              7);

    struct Case {
        const char* table;
        int rows;
    } cases[] = {{"kesp_pxe_config", 9},   {"kesp_server_config", 8}, {"kesp_rule_group", 1},
                 {"kesp_mac_group", 1},    {"kesp_current_stat", 0},  {"kesp_history_stat", 0},
                 {"kesp_admin", 1}};
    for (const Case& c : cases)
        EXPECT_EQ(CountRows(conn, c.table), c.rows) << c.table;

    CAdoRecordSet rs;
    ASSERT_EQ(conn.Execute("select * from kesp_rule_group where group_id=0", rs), 1);
    rs.MoveFirst();
    EXPECT_EQ(rs.readStr("group_name"), "kesp_default_group");
    EXPECT_EQ(rs.readInt("send_speed"), 10);
    EXPECT_EQ(rs.readInt("write_speed"), 30);
    EXPECT_EQ(rs.readInt("vaild_state"), 1);

    ASSERT_EQ(conn.Execute("select * from kesp_mac_group", rs), 1);
    rs.MoveFirst();
    EXPECT_EQ(rs.readInt("mac_id"), 1);
    EXPECT_EQ(rs.readInt("group_id"), -1);
    EXPECT_EQ(rs.readStr("mac_addr"), "00:00:00:00:00:00");

    ASSERT_EQ(conn.Execute("select config_type, config_value, config_desp from kesp_pxe_config "
                           "where config_name='root_dir'",
                           rs),
              1);
    rs.MoveFirst();
    EXPECT_EQ(rs.readInt("config_type"), 1);
    EXPECT_EQ(rs.readStr("config_value"), "d:\\winpe");
    // The insert names no config_desp, so the column is NULL and reads as an empty text.
    EXPECT_EQ(rs.readStr("config_desp"), "");

    // Identity columns are numbered by the database.
    EXPECT_EQ(conn.ExecuteNonQuery("insert into kesp_mac_group(group_id, mac_addr) values(0, 'AA:BB:CC:DD:EE:FF')"), 1);
    // Stored in capitals and searched in small letters: the row is found because mac_addr is
    // declared COLLATE NOCASE. Its mac_id is 2, as the default row took 1.
    ASSERT_EQ(conn.Execute("select mac_id from kesp_mac_group where mac_addr='aa:bb:cc:dd:ee:ff'", rs), 1);
    rs.MoveFirst();
    EXPECT_EQ(rs.readInt("mac_id"), 2);
}

TEST(CreateDatabase, AdministratorPasswordIsStoredOnlyAsSaltedHash) {
    struct Case {
        std::optional<std::string> setting;
        std::string password;
    } cases[] = {{std::nullopt, ADMIN_PASSWORD_DEFAULT}, {std::string("482913"), "482913"}};
    for (const Case& c : cases) {
        PasswordSetting setting(c.setting);
        // Two databases are made with the same password, so that their hashes can be compared
        // after the inner loop.
        std::string hashes[2];
        for (std::string& hash : hashes) {
            TempDir dir;
            ASSERT_EQ(CreateDatabase(dir.path()), 0);
            CAdoConn conn(MakeConnectionString(dir / DATABASE_FILE_NAME));
            CAdoRecordSet rs;
            ASSERT_EQ(conn.Execute("select * from kesp_admin", rs), 1);
            rs.MoveFirst();
            EXPECT_EQ(rs.readStr("user_name"), "admin");
            hash = rs.readStr("user_pwd");
            EXPECT_EQ(hash.rfind("$y$", 0), 0u) << hash;
            EXPECT_TRUE(PasswordMatches(c.password, hash));
            EXPECT_FALSE(PasswordMatches("999999", hash));
            // Searches the raw bytes of the whole file, so the plain password would be found in
            // any table or unused page.
            EXPECT_EQ(ReadWholeFile(dir / DATABASE_FILE_NAME).find(c.password), std::string::npos);
        }
        EXPECT_NE(hashes[0], hashes[1]) << "each file gets its own salt";
    }
}

TEST(CreateDatabase, SecondStartLeavesFileByteForByteUnchanged) {
    TempDir dir;
    ASSERT_EQ(CreateDatabase(dir.path()), 0);
    std::string path = dir / DATABASE_FILE_NAME;
    {
        CAdoConn conn(MakeConnectionString(path));
        // Changes a default, so that a second creation which rebuilt the file or wrote the
        // defaults again would show up in the bytes.
        EXPECT_EQ(conn.ExecuteNonQuery("update kesp_pxe_config set config_value='7' where config_name='pool_size'"), 1);
    }
    std::string before = ReadWholeFile(path);
    auto mtime = std::filesystem::last_write_time(path);
    ASSERT_EQ(CreateDatabase(dir.path()), 0);
    EXPECT_EQ(ReadWholeFile(path), before);
    // The time also catches a rewrite with identical content.
    EXPECT_EQ(std::filesystem::last_write_time(path), mtime);
    EXPECT_FALSE(Exists(path + ".tmp"));
}

TEST(CreateDatabase, FailureMidwayLeavesNoFile) {
    // The password setting is read for the last row, after every table and setting row
    // is in: a bad one fails the creation at its very end.
    for (const char* bad : {"12345", "1234567", "12a456", ""}) {
        PasswordSetting setting(std::string{bad});
        TempDir dir;
        std::string path = dir / DATABASE_FILE_NAME;
        try {
            CreateDatabase(dir.path());
            ADD_FAILURE() << "created with setting '" << bad << "'";
        } catch (const comm_exception& e) {
            EXPECT_NE(std::string(e.what()).find(ADMIN_PASSWORD_SETTING), std::string::npos) << e.what();
        }
        // An empty folder rules out the finished file, the temporary one and its journal in one
        // check.
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << bad;
    }
}

TEST(CreateDatabase, StaleTemporaryFileIsReplaced) {
    TempDir dir;
    std::string path = dir / DATABASE_FILE_NAME;
    // The leftover is not a database, and CreateAccessDBFile refuses a file that exists, so the
    // creation succeeds only if both leftovers are deleted first.
    WriteWholeFile(path + ".tmp", "half a file from a creation that died");
    WriteWholeFile(path + ".tmp-journal", "its journal");
    ASSERT_EQ(CreateDatabase(dir.path()), 0);
    EXPECT_FALSE(Exists(path + ".tmp"));
    EXPECT_FALSE(Exists(path + ".tmp-journal"));
    CAdoConn conn(MakeConnectionString(path));
    EXPECT_EQ(CountRows(conn, "kesp_pxe_config"), 9);
}

TEST(CreateDatabase, FolderWithQuotesAndSemicolonWorks) {
    TempDir dir;
    // Quotes and semicolons have a meaning in connection strings, so the path has to be quoted
    // properly there to come back whole.
    std::string folder = (dir / "it's \"a\"; folder");
    std::filesystem::create_directory(folder);
    ASSERT_EQ(CreateDatabase(folder), 0);
    CAdoConn conn(MakeConnectionString(GetDatabasePath(folder)));
    EXPECT_EQ(CountRows(conn, "kesp_server_config"), 8);
}

TEST(CreateDatabase, GlobalConnectionOpensOnFirstUse) {
    // Built before main on the file in the program's folder.
    std::string programFile = GetDatabasePath(GetModuleDir());
    EXPECT_EQ(platform::DataSourceOf(g_AdoConn.GetConnectionString()), programFile);
    // The last 10 characters are the backslash and the 9 of the file name.
    EXPECT_EQ(programFile.substr(programFile.size() - 10), "\\omradb.db");
    bool existed = PathFileExistsA(programFile.c_str());
    ASSERT_EQ(CreateDatabase(), 0);
    EXPECT_TRUE(PathFileExistsA(programFile.c_str()));
    // Deletes the file only if this test made it; one that was there before stays.
    if (!existed)
        DeleteFileA(programFile.c_str());

    TempDir dir;
    ASSERT_EQ(CreateDatabase(dir.path()), 0);
    // Creation used connections of its own, so the global one is still closed and can be pointed
    // at the temporary folder before its first use opens it.
    EXPECT_FALSE(g_AdoConn.IsOpen());
    InitDatabaseConnection(dir.path());
    EXPECT_EQ(CountRows(g_AdoConn, "kesp_admin"), 1);
    EXPECT_TRUE(g_AdoConn.IsOpen());
    // The global connection outlives dir, so it is closed before the folder object is destroyed.
    g_AdoConn.Close();
}
