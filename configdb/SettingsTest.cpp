/*
 * Runs the settings functions against a real database file that each test gets fresh, with its
 * default rows. The tests save through one function and load through its counterpart, or go round
 * them with direct SQL to plant values the functions would not write and to look at what was
 * stored. They pin down the edge cases callers depend on: missing, duplicated and NULL rows,
 * awkward texts, letter case and the bounds of a date range.
 */
#include "configdb/Settings.h"

#include <gtest/gtest.h>


#include "configdb/Database.h"
#include "platform/testing/TestSupport.h"

using Q5580::Data::CAdoConn;
using Q5580::Data::CAdoParam;
using Q5580::Data::CAdoRecordSet;
using Q5580::Data::MakeConnectionString;
using Q5580::StdLib::comm_exception;
using platform::TempDir;

namespace {

// A new database file with its default rows and a connection on it.
class SettingsFixture : public ::testing::Test {
protected:
    // The database is created before the connection is pointed at it. gtest builds a new fixture
    // for each test, so rows changed by one test are not seen by the next.
    SettingsFixture() {
        CreateDatabase(dir_.path());
        conn_.SetConnectionString(MakeConnectionString(GetDatabasePath(dir_.path())));
    }

    // Reads the stored text directly, without LoadPxeConfig, which makes gate_ip and dns_ip
    // checkable too. Any count other than one gives "<no row>", so a duplicated key does as well.
    std::string PxeValue(const std::string& key) {
        CAdoRecordSet rs;
        if (conn_.ExecuteWithParams("select config_value from kesp_pxe_config where config_name=?", rs,
                                    {CAdoParam::Str(key)}) != 1)
            return "<no row>";
        rs.MoveFirst();
        return rs.readStr("config_value");
    }

    // Expects exactly one row for the key. A failed ASSERT leaves just this helper, and the
    // calling test carries on with the failure recorded.
    void SetPxeValue(const std::string& key, const std::string& value) {
        ASSERT_EQ(conn_.ExecuteNonQueryWithParams("update kesp_pxe_config set config_value=? where config_name=?",
                                                  {CAdoParam::Str(value), CAdoParam::Str(key)}),
                  1);
    }

    // Declared before conn_ because members are destroyed in reverse order: the connection goes
    // first, then the folder holding its file.
    TempDir dir_;
    CAdoConn conn_;
};

// Texts that would break or alter a statement if pasted into it, one of 6004 characters, one of
// bytes outside ASCII, and an empty one. Keep them distinct: the history test recognises its first
// pass by comparing with the first entry.
const std::string kOddTexts[] = {
    "d:\\it's here",
    "say \"hi\"; drop table kesp_pxe_config; --",
    "'' or ''='",
    std::string(6000, 'w') + "'end",
    "\xe9\x95\x9c\xe5\x83\x8f",
    "",
};

// "YYYY-MM-DD HH:MM:SS"
bool IsIsoDateTime(const std::string& s) {
    // A 'd' stands for any digit, and other characters must match exactly. "2010-2-3 9:5:7" fails
    // on length, 14 against 19. Ranges are not checked, so a month of 99 would pass.
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    if (s.size() != shape.size())
        return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i])
            return false;
    return true;
}

}  // namespace

// Pins the values CreateDatabase puts into a new file; a change to those defaults has to be made
// here too.
TEST_F(SettingsFixture, DefaultRowsLoad) {
    PxeConfig pxe;
    EXPECT_EQ(LoadPxeConfig(conn_, pxe), 0);
    EXPECT_TRUE(pxe.dhcp_enable);
    EXPECT_EQ(pxe.ip_start, "192.168.1.2");
    EXPECT_EQ(pxe.pool_size, "200");
    EXPECT_EQ(pxe.sub_mask, "255.255.255.0");
    EXPECT_EQ(pxe.dhcp_interface, "0.0.0.0");
    EXPECT_EQ(pxe.boot_file, "pxeboot.n12");
    EXPECT_EQ(pxe.root_dir, "d:\\winpe");

    ServerSettings server;
    EXPECT_EQ(LoadServerSettings(conn_, server), 0);
    EXPECT_EQ(server.download_root_dir, "e:\\download");
    EXPECT_EQ(server.multicast_bind_ip, "192.168.1.1");
    EXPECT_EQ(server.rule_group.send_speed, 10);
    EXPECT_EQ(server.rule_group.write_speed, 30);
    EXPECT_EQ(LoadRefusedMacs(conn_, server), 0);
    EXPECT_EQ(server.refused_macs, std::vector<std::string>{"00:00:00:00:00:00"});
}

TEST_F(SettingsFixture, OnlyTheValueOneEnablesDhcp) {
    struct Case {
        const char* stored;
        bool enabled;
    } cases[] = {{"1", true}, {"true", false}, {"01", false}, {"1 ", false}, {" 1", false}, {"0", false}, {"", false}};
    for (const Case& c : cases) {
        SetPxeValue("dhcp_enable", c.stored);
        PxeConfig pxe;
        // Starts from the opposite of the expected value, so a load that never assigned the field
        // would fail.
        pxe.dhcp_enable = !c.enabled;
        LoadPxeConfig(conn_, pxe);
        EXPECT_EQ(pxe.dhcp_enable, c.enabled) << "'" << c.stored << "'";
    }
}

TEST_F(SettingsFixture, PxeSaveRoundTripsAndGatewayFollowsInterface) {
    PxeConfig saved;
    saved.dhcp_enable = false;
    saved.dhcp_interface = "192.168.0.5";
    saved.ip_start = "192.168.0.10";
    saved.pool_size = "64262";
    saved.sub_mask = "255.255.0.0";
    saved.boot_file = "boot'x.0";
    saved.root_dir = "d:\\o'brien \"pxe\"";
    EXPECT_EQ(SavePxeConfig(saved, conn_), 0);
    EXPECT_EQ(PxeValue("dhcp_enable"), "0");
    EXPECT_EQ(PxeValue("gate_ip"), "192.168.0.5");
    EXPECT_EQ(PxeValue("dns_ip"), "192.168.0.5");

    // gate_ip and dns_ip are written but never read back.
    SetPxeValue("gate_ip", "1.2.3.4");
    // A fresh record, so that every value compared below must have come from the database.
    PxeConfig loaded;
    LoadPxeConfig(conn_, loaded);
    EXPECT_FALSE(loaded.dhcp_enable);
    EXPECT_EQ(loaded.dhcp_interface, saved.dhcp_interface);
    EXPECT_EQ(loaded.ip_start, saved.ip_start);
    EXPECT_EQ(loaded.pool_size, saved.pool_size);
    EXPECT_EQ(loaded.sub_mask, saved.sub_mask);
    EXPECT_EQ(loaded.boot_file, saved.boot_file);
    EXPECT_EQ(loaded.root_dir, saved.root_dir);

    // loaded still holds false from the first round, so this shows both that "1" is written over
    // "0" and that loading can switch the flag back on.
    saved.dhcp_enable = true;
    SavePxeConfig(saved, conn_);
    LoadPxeConfig(conn_, loaded);
    EXPECT_TRUE(loaded.dhcp_enable);
}

TEST_F(SettingsFixture, OddTextsAreStoredAsTyped) {
    for (const std::string& text : kOddTexts) {
        PxeConfig pxe;
        // One text goes into every string field at once, so each key's save and load is tried with
        // it.
        pxe.dhcp_interface = pxe.ip_start = pxe.pool_size = pxe.sub_mask = pxe.boot_file = pxe.root_dir = text;
        SavePxeConfig(pxe, conn_);
        PxeConfig pxeBack;
        LoadPxeConfig(conn_, pxeBack);
        for (const std::string* field : {&pxeBack.dhcp_interface, &pxeBack.ip_start, &pxeBack.pool_size,
                                         &pxeBack.sub_mask, &pxeBack.boot_file, &pxeBack.root_dir})
            EXPECT_EQ(*field, text);

        ServerSettings server;
        server.download_root_dir = server.multicast_bind_ip = text;
        SaveServerSettings(server, conn_);
        ServerSettings serverBack;
        LoadServerSettings(conn_, serverBack);
        EXPECT_EQ(serverBack.download_root_dir, text);
        EXPECT_EQ(serverBack.multicast_bind_ip, text);
    }
    // The row counts show that the repeated saves added no rows and that the text containing "drop
    // table" was never run as SQL.
    CAdoRecordSet rs;
    EXPECT_EQ(conn_.Execute("select * from kesp_pxe_config", rs), 9);
    EXPECT_EQ(conn_.Execute("select * from kesp_server_config", rs), 8);
}

TEST_F(SettingsFixture, RatesRoundTripAsBoundIntegers) {
    // The last case covers both ends of a 32-bit int. The minimum is written as a subtraction
    // because 2147483648 does not fit in an int. Unequal pairs would also reveal the two columns
    // being swapped.
    struct Case {
        int send, write;
    } cases[] = {{0, 0}, {100, 1}, {2147483647, -2147483647 - 1}};
    for (const Case& c : cases) {
        ServerSettings server;
        server.rule_group.send_speed = c.send;
        server.rule_group.write_speed = c.write;
        SaveServerSettings(server, conn_);
        ServerSettings back;
        LoadServerSettings(conn_, back);
        EXPECT_EQ(back.rule_group.send_speed, c.send);
        EXPECT_EQ(back.rule_group.write_speed, c.write);
    }
}

// Covers the update-only rule from both sides: a load without a row keeps the field, and a save
// without a row does not bring it back.
TEST_F(SettingsFixture, MissingRowsKeepFieldsAndAreNotCreated) {
    ASSERT_EQ(conn_.ExecuteNonQuery("delete from kesp_pxe_config where config_name='root_dir'"), 1);
    ASSERT_EQ(conn_.ExecuteNonQuery("delete from kesp_rule_group"), 1);
    PxeConfig pxe;
    pxe.root_dir = "kept";
    LoadPxeConfig(conn_, pxe);
    EXPECT_EQ(pxe.root_dir, "kept");
    // This update matches no row for root_dir and passes without an error.
    SavePxeConfig(pxe, conn_);
    EXPECT_EQ(PxeValue("root_dir"), "<no row>");

    ServerSettings server;
    server.rule_group.send_speed = 4;
    LoadServerSettings(conn_, server);
    EXPECT_EQ(server.rule_group.send_speed, 4);

    // A duplicated key: the last row read wins.
    ASSERT_EQ(conn_.ExecuteNonQuery("insert into kesp_pxe_config(config_type, config_name, config_value) "
                                    "values(1, 'ip_start', '10.9.9.9')"),
              1);
    LoadPxeConfig(conn_, pxe);
    EXPECT_EQ(pxe.ip_start, "10.9.9.9");
}

TEST_F(SettingsFixture, NullRatesLoadAsZero) {
    ASSERT_EQ(conn_.ExecuteNonQuery("update kesp_rule_group set send_speed=NULL, write_speed=NULL"), 1);
    ServerSettings server;
    // Preset to 9 so that the zeros can only come from the load. A NULL rate reads as 0, unlike a
    // missing row, which keeps the old value.
    server.rule_group.send_speed = server.rule_group.write_speed = 9;
    LoadServerSettings(conn_, server);
    EXPECT_EQ(server.rule_group.send_speed, 0);
    EXPECT_EQ(server.rule_group.write_speed, 0);
}

TEST_F(SettingsFixture, RefusedMacsKeepCaseAndMatchWithoutIt) {
    InsertRefusedMac(conn_, "00:1a:2B:3c:4D:5e");
    ServerSettings server;
    // An entry that must vanish, since loading replaces the list.
    server.refused_macs = {"stale"};
    LoadRefusedMacs(conn_, server);
    EXPECT_EQ(server.refused_macs, (std::vector<std::string>{"00:00:00:00:00:00", "00:1a:2B:3c:4D:5e"}));
    // Differs from the inserted address only in the case of its letters.
    DeleteRefusedMac(conn_, "00:1A:2B:3C:4D:5E");
    LoadRefusedMacs(conn_, server);
    EXPECT_EQ(server.refused_macs, std::vector<std::string>{"00:00:00:00:00:00"});
}

TEST_F(SettingsFixture, HistoryRowKeepsTextsAndStoresIsoDates) {
    for (const std::string& name : kOddTexts) {
        // Clears the previous pass's row and checks its count: none on the first pass, one on each
        // later pass.
        ASSERT_EQ(conn_.ExecuteNonQuery("delete from kesp_history_stat"), name == kOddTexts[0] ? 0 : 1);
        InsertHistory(conn_, "00:1A:2B:3C:4D:5E", "192.168.1.7", 87, 6, name, "2010-2-3 9:5:7");
        CAdoRecordSet rs;
        ASSERT_EQ(conn_.Execute("select * from kesp_history_stat", rs), 1);
        rs.MoveFirst();
        EXPECT_EQ(rs.readStr("mac_addr"), "00:1A:2B:3C:4D:5E");
        EXPECT_EQ(rs.readStr("ip_addr"), "192.168.1.7");
        EXPECT_EQ(rs.readInt("finish_progress"), 87);
        EXPECT_EQ(rs.readInt("result_state"), 6);
        EXPECT_EQ(rs.readStr("file_list"), name);
        // InsertHistory does not name this column, and it reads back as an empty text.
        EXPECT_EQ(rs.readStr("write_list"), "");
        EXPECT_EQ(rs.readStr("start_time"), "2010-02-03 09:05:07");
        std::string end = rs.readStr("end_time");
        EXPECT_TRUE(IsIsoDateTime(end)) << end;
    }
    // A placeholder that outlives the try block. If nothing is thrown, its empty function name
    // fails the check below.
    comm_exception e("", "", "", 0);
    try {
        // There is no month 13, so the date is refused with an exception instead of being stored.
        InsertHistory(conn_, "m", "i", 0, 1, "f", "2010-13-3 9:5:7");
    } catch (const comm_exception& caught) {
        e = caught;
    }
    EXPECT_EQ(e.Function(), "Q5580::Data::CAdoConn::ExecuteNonQueryWithParams");
}

TEST_F(SettingsFixture, HistoryRangeSelectsByEndTimeNewestStartFirst) {
    struct Row {
        const char* file;
        const char* start;
        const char* end;
    } rows[] = {
        {"a", "2010-2-3 8:0:0", "2010-2-3 10:0:0"},    // inside
        {"b", "2010-2-10 1:0:0", "2010-2-10 1:0:30"},  // inside; later than 2-9 although "10" < "9" as text
        {"c", "2010-2-9 23:0:0", "2010-2-9 23:59:59"}, // inside
        {"d", "2010-2-10 9:0:0", "2010-2-11 10:0:0"},  // ends after the range
        {"e", "2010-2-2 9:0:0", "2010-2-2 23:59:59"},  // ends before it
        {"f", "2010-2-11 0:0:0", "2010-2-11 0:0:0"},   // ends exactly at the range's end
    };
    for (const Row& r : rows) {
        InsertHistory(conn_, "m", "i", 100, 5, r.file, r.start);
        // InsertHistory stamps the current time, so the end is overwritten with the planned one.
        // The row is found by its file letter, which must therefore be unique in the table.
        ASSERT_EQ(conn_.ExecuteNonQueryWithParams("update kesp_history_stat set end_time=? where file_list=?",
                                                  {CAdoParam::DateTime(r.end), CAdoParam::Str(r.file)}),
                  1);
    }
    CAdoRecordSet rs;
    // f, b, c and a lie in the range. Sorted by start they run from 02-11 00:00:00 through 02-10
    // 01:00:00 and 02-09 23:00:00 to 02-03 08:00:00; c lasts from 23:00:00 to 23:59:59, or 3599
    // seconds.
    ASSERT_EQ(QueryHistory(conn_, "2010-2-3", "2010-2-11", rs), 4);
    rs.MoveFirst();
    struct Expect {
        const char* file;
        int seconds;
    } expected[] = {{"f", 0}, {"b", 30}, {"c", 3599}, {"a", 7200}};
    for (const Expect& x : expected) {
        EXPECT_EQ(rs.readStr("file_list"), x.file);
        EXPECT_EQ(rs.readInt("inter_time"), x.seconds) << x.file;
        rs.MoveNext();
    }
    // With equal dates the range shrinks to the single instant of midnight.
    EXPECT_EQ(QueryHistory(conn_, "2010-2-3", "2010-2-3", rs), 0) << "a row ending at 10:00 on the end date is out";
    // Slashes work as date separators too. The same four rows go, leaving d and e of the six.
    EXPECT_EQ(DeleteHistory(conn_, "2010/2/3", "2010/2/11"), 4);
    EXPECT_EQ(conn_.Execute("select * from kesp_history_stat", rs), 2);
}
