/*
 * Runs the connection and record set wrapper against real SQLite files in temporary folders. Most
 * tests use a fixture that creates a file and fills a two-row table, then open their own
 * connections on its path. Expected failures go through one helper that hands back the caught
 * exception, so method name, source file, line and text can be compared. The threaded tests share
 * a single connection that starts closed, so its lazy open and its statements have to be kept
 * apart by the wrapper itself.
 */
#include "configdb/AdoConn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "configdb/Database.h"
#include "configdb/Settings.h"
#include "platform/testing/TestSupport.h"

using Q5580::Data::CAdoConn;
using Q5580::Data::CAdoParam;
using Q5580::Data::CAdoRecordSet;
using Q5580::Data::MakeConnectionString;
using Q5580::StdLib::comm_exception;
using platform::ReadWholeFile;
using platform::TempDir;
using platform::WriteWholeFile;

namespace {

// A database file with one small table t(a int, b varchar(32)) holding a NULL row.
class AdoConnFixture : public ::testing::Test {
protected:
    // The creating object has no connection string, because CreateAccessDBFile takes the path
    // directly; a second connection then fills the table. Both are gone before the test body runs.
    // The row counts expected below start from these two rows, (1, 'one') and (NULL, NULL).
    void SetUp() override {
        path_ = dir_ / "test.db";
        CAdoConn creator;
        creator.CreateAccessDBFile(path_);
        CAdoConn conn(MakeConnectionString(path_));
        conn.ExecuteNonQuery("create table t(a int, b varchar(32))");
        conn.ExecuteNonQuery("insert into t(a, b) values(1, 'one')");
        conn.ExecuteNonQuery("insert into t(a, b) values(NULL, NULL)");
    }

    std::string ConnString() const { return MakeConnectionString(path_); }

    TempDir dir_;
    std::string path_;
};

// Runs f, which must throw comm_exception; returns it.
template <class F>
comm_exception Caught(F f) {
    // Only comm_exception is caught here; another exception type passes through to the test. It
    // returns a copy, so the caller can look at it after the handler has ended.
    try {
        f();
    } catch (const comm_exception& e) {
        return e;
    }
    // Records a failure without stopping the test. The empty exception that follows lets the
    // caller's comparisons run on, and they then fail against the expected method name.
    ADD_FAILURE() << "no comm_exception";
    return comm_exception("", "", "", 0);
}

}  // namespace

// One record set takes two results in turn: 2 rows, then 1, so the second replaces the first
// instead of adding to it. The statement after Close shows that a closed connection opens again by
// itself, not just on its first use.
TEST_F(AdoConnFixture, ExecuteOpensClosedConnectionAndReplacesPreviousResult) {
    CAdoConn conn(ConnString());
    EXPECT_FALSE(conn.IsOpen());
    CAdoRecordSet rs;
    EXPECT_EQ(conn.Execute("select * from t order by a", rs), 2);
    EXPECT_TRUE(conn.IsOpen());
    EXPECT_EQ(conn.Execute("select * from t where a=1", rs), 1);
    rs.MoveFirst();
    EXPECT_EQ(rs.readStr("b"), "one");
    EXPECT_EQ(rs.readStr("B"), "one") << "field names ignore case";
    conn.Close();
    EXPECT_FALSE(conn.IsOpen());
    EXPECT_EQ(conn.ExecuteNonQuery("update t set b='uno' where a=1"), 1);
    EXPECT_TRUE(conn.IsOpen());
}

TEST_F(AdoConnFixture, NullReadsAsEmptyTextAndZero) {
    CAdoConn conn(ConnString());
    CAdoRecordSet rs;
    ASSERT_EQ(conn.Execute("select * from t where a is null", rs), 1);
    rs.MoveFirst();
    EXPECT_EQ(rs.readStr("a"), "");
    EXPECT_EQ(rs.readStr("b"), "");
    EXPECT_EQ(rs.readInt("a"), 0);
    // SQLite adds in 64 bits, so big is 2147483649, or 0x80000001. readInt takes the low 32 bits
    // as they are, which gives -2147483647 and neither an error nor a clamped value.
    ASSERT_EQ(conn.Execute("select a, 2147483647 + 2 as big, -5 as neg from t where a=1", rs), 1);
    rs.MoveFirst();
    EXPECT_EQ(rs.readStr("a"), "1");
    EXPECT_EQ(rs.readInt("neg"), -5);
    EXPECT_EQ(rs.readInt("big"), static_cast<int>(0x80000001u)) << "the 32-bit payload, not a conversion";
}

TEST_F(AdoConnFixture, RecordsAffectedCountsOnlyTheStatementsOwnRows) {
    CAdoConn conn(ConnString());
    // The cases run in order on one file, so their order is part of the expected numbers: the
    // fixture's 2 rows and the inserted one make the 3 that the delete reports. A new case that
    // adds or removes rows changes the counts after it.
    struct Case {
        const char* sql;
        int affected;
    } cases[] = {
        {"update t set b='x' where a=99", 0},
        {"update t set b='x'", 2},
        {"insert into t(a) values(3)", 1},
        {"create table u(x int)", 0},  // not the insert's 1 before it
        {"select * from t", 0},
        {"delete from t", 3},
        {"drop table u", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(conn.ExecuteNonQuery(c.sql), c.affected) << c.sql;
}

TEST_F(AdoConnFixture, BoundValuesAreStoredAsGiven) {
    CAdoConn conn(ConnString());
    std::string tricky = "it's \"quoted\"; drop table t; --";
    std::string big(8000, 'k');
    // The three texts cover quotes and SQL inside a value, 8000 characters in a column declared
    // varchar(32), whose length SQLite does not enforce, and bytes outside ASCII.
    for (const std::string& text : {tricky, big, std::string("\xe4\xb8\xad\xe6\x96\x87")}) {
        EXPECT_EQ(conn.ExecuteNonQueryWithParams("insert into t(a, b) values(?, ?)",
                                                 {CAdoParam::Int(7), CAdoParam::Str(text)}),
                  1);
        CAdoRecordSet rs;
        // The same text is bound again as the search value, so it has to match exactly both when
        // stored and when compared. The texts differ from each other, so exactly one row is found
        // each time.
        ASSERT_EQ(conn.ExecuteWithParams("select b from t where b=?", rs, {CAdoParam::Str(text)}), 1);
        rs.MoveFirst();
        EXPECT_EQ(rs.readStr("b"), text);
    }
    CAdoRecordSet rs;
    // The fixture's 2 rows plus 3 inserted make 5. It also shows that the "drop table t" inside
    // the first text was stored as data and not run.
    EXPECT_EQ(conn.Execute("select * from t", rs), 5);
}

TEST_F(AdoConnFixture, FailuresCarryMethodNameAndSqliteMessage) {
    CAdoConn conn(ConnString());
    CAdoConn locker(ConnString());
    CAdoRecordSet rs;
    // Each case names the wrapper method expected in the exception and a piece of the message. The
    // lambdas share conn, locker and rs, so what one case leaves behind is still there for the
    // next.
    struct Case {
        const char* what;
        std::function<void()> run;
        const char* function;
        const char* message;
    } cases[] = {
        {"syntax error", [&] { conn.ExecuteNonQuery("updat t set a=1"); }, "Q5580::Data::CAdoConn::ExecuteNonQuery",
         "syntax error"},
        {"missing table", [&] { conn.Execute("select * from nowhere", rs); }, "Q5580::Data::CAdoConn::Execute",
         "no such table: nowhere"},
        {"missing table, bound", [&] { conn.ExecuteWithParams("select * from nowhere where a=?", rs, {CAdoParam::Int(1)}); },
         "Q5580::Data::CAdoConn::ExecuteWithParams", "no such table: nowhere"},
        {"missing column, bound",
         [&] { conn.ExecuteNonQueryWithParams("update t set zz=? where a=1", {CAdoParam::Int(1)}); },
         "Q5580::Data::CAdoConn::ExecuteNonQueryWithParams", "no such column: zz"},
        {"parameter count", [&] { conn.ExecuteNonQueryWithParams("update t set a=? where b=?", {CAdoParam::Int(1)}); },
         "Q5580::Data::CAdoConn::ExecuteNonQueryWithParams", "parameters"},
        {"bad date", [&] { conn.ExecuteNonQueryWithParams("update t set b=?", {CAdoParam::DateTime("2010-2-30")}); },
         "Q5580::Data::CAdoConn::ExecuteNonQueryWithParams", "not a date"},
        {"stacked statements", [&] { conn.ExecuteNonQuery("update t set a=5; drop table t"); },
         "Q5580::Data::CAdoConn::ExecuteNonQuery", "after the end of the statement"},
        {"locked file",
         [&] {
             // The second connection keeps its exclusive transaction until the rollback after the
             // loop. This case therefore has to stay last: later ones using the same file would
             // meet the lock instead of their own error.
             locker.ExecuteNonQuery("begin exclusive");
             conn.ExecuteNonQuery("update t set a=2");
         },
         "Q5580::Data::CAdoConn::ExecuteNonQuery", "database is locked"},
    };
    for (const Case& c : cases) {
        comm_exception e = Caught(c.run);
        EXPECT_EQ(e.Function(), c.function) << c.what;
        EXPECT_EQ(e.File(), "AdoConn") << c.what;
        // The line number moves with each edit of the wrapper's source, so only its presence is
        // checked.
        EXPECT_GT(e.Line(), 0) << c.what;
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
    // Ends the lock, without which the following select would fail too. That select finds a=1 only
    // if neither the 5 of the stacked statements nor the 2 of the locked update was written, so
    // the first half of a refused stack must not run either.
    locker.ExecuteNonQuery("rollback");
    EXPECT_EQ(conn.Execute("select * from t where a=1", rs), 1) << "nothing was changed";
}

// Walks one record set through its states: never opened, on a row, past the last row, and closed.
// In each, a call that does not fit must fail under its own method's name.
TEST_F(AdoConnFixture, RecordSetFailuresNameTheirMethod) {
    CAdoConn conn(ConnString());
    CAdoRecordSet rs;
    EXPECT_EQ(Caught([&] { rs.getRecordCount(); }).Function(), "Q5580::Data::CAdoRecordSet::getRecordCount");
    ASSERT_EQ(conn.Execute("select * from t where a=1", rs), 1);
    rs.MoveFirst();
    comm_exception missing = Caught([&] { rs.readStr("nope"); });
    EXPECT_EQ(missing.Function(), "Q5580::Data::CAdoRecordSet::readStr");
    EXPECT_EQ(missing.File(), "AdoRecordSet");
    EXPECT_EQ(Caught([&] { rs.readInt("nope"); }).Function(), "Q5580::Data::CAdoRecordSet::readInt");
    // From the only row this move reaches the end and succeeds. The next MoveNext, starting at the
    // end, is the one that fails, and a read there has no current row.
    rs.MoveNext();
    EXPECT_EQ(Caught([&] { rs.MoveNext(); }).Function(), "Q5580::Data::CAdoRecordSet::MoveNext");
    EXPECT_EQ(Caught([&] { rs.readStr("a"); }).Function(), "Q5580::Data::CAdoRecordSet::readStr");
    rs.Close();
    rs.Close();  // closing a closed record set does nothing
    EXPECT_EQ(Caught([&] { rs.MoveFirst(); }).Function(), "Q5580::Data::CAdoRecordSet::MoveFirst");
}

TEST_F(AdoConnFixture, OpenNeverCreatesMissingFile) {
    std::string missing = dir_ / "missing.db";
    CAdoConn conn(MakeConnectionString(missing));
    comm_exception e = Caught([&] { conn.Open(); });
    EXPECT_EQ(e.Function(), "Q5580::Data::CAdoConn::Open");
    EXPECT_NE(std::string(e.what()).find("unable to open database file"), std::string::npos) << e.what();
    CAdoRecordSet rs;
    // The exception of the lazy open passes through Execute unchanged, so it names Open and not
    // the method that the caller used.
    EXPECT_EQ(Caught([&] { conn.Execute("select 1", rs); }).Function(), "Q5580::Data::CAdoConn::Open");
    EXPECT_FALSE(std::filesystem::exists(missing));

    // A connection built without a connection string can be constructed, and fails only when it is
    // opened.
    CAdoConn nothing;
    EXPECT_EQ(Caught([&] { nothing.Open(); }).Function(), "Q5580::Data::CAdoConn::Open");
}

TEST_F(AdoConnFixture, OpenRefusesFileThatIsNoDatabase) {
    std::string junk = dir_ / "junk.db";
    WriteWholeFile(junk, std::string(4096, 'x'));
    CAdoConn conn(MakeConnectionString(junk));
    // SQLite does not read a file's header until the first access, so an error already at Open
    // requires an access to the file there. Without one it would surface later, in some statement.
    comm_exception e = Caught([&] { conn.Open(); });
    EXPECT_NE(std::string(e.what()).find("file is not a database"), std::string::npos) << e.what();
    EXPECT_EQ(ReadWholeFile(junk), std::string(4096, 'x'));
}

TEST_F(AdoConnFixture, CreateRefusesExistingFile) {
    std::string before = ReadWholeFile(path_);
    CAdoConn conn;
    comm_exception e = Caught([&] { conn.CreateAccessDBFile(path_); });
    EXPECT_EQ(e.Function(), "Q5580::Data::CAdoConn::CreateAccessDBFile");
    EXPECT_NE(std::string(e.what()).find("already exists"), std::string::npos) << e.what();
    EXPECT_EQ(ReadWholeFile(path_), before);

    std::string fresh = dir_ / "fresh.db";
    EXPECT_EQ(conn.CreateAccessDBFile(fresh), 0);
    // The length is given because the header ends in a zero byte, where a plain C string would
    // stop at 15 characters. Finding the header shows that the new file is not just an empty one.
    EXPECT_EQ(ReadWholeFile(fresh).substr(0, 16), std::string("SQLite format 3\0", 16));
    // Missing parent folders are not created; the call fails instead.
    EXPECT_EQ(Caught([&] { conn.CreateAccessDBFile(dir_ / "no/such/folder.db"); }).Function(),
              "Q5580::Data::CAdoConn::CreateAccessDBFile");
}

TEST(AdoRecordSet, ConstructorsOnThreadOfOtherApartmentThrowSystemText) {
    std::vector<std::string> functions, messages;
    // A thread of its own keeps the single-threaded apartment away from the thread that runs the
    // other tests.
    std::thread([&] {
        // This fixes the thread's apartment type first, so the multithreaded CoInitializeEx in the
        // record set's constructor returns RPC_E_CHANGED_MODE.
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        for (int which = 0; which < 2; ++which) {
            try {
                if (which == 0)
                    CAdoRecordSet rs;
                else
                    CAdoConn conn;
            } catch (const comm_exception& e) {
                functions.push_back(e.Function());
                messages.push_back(e.what());
            }
        }
        CoUninitialize();
    }).join();
    EXPECT_EQ(functions, (std::vector<std::string>{"Q5580::Data::CAdoRecordSet::CAdoRecordSet",
                                                   "Q5580::Data::CAdoConn::Init"}));
    for (const std::string& m : messages)
        EXPECT_EQ(m, _com_error(RPC_E_CHANGED_MODE).ErrorMessage());
}

// The console thread reads settings while completion-port threads write history rows,
// all on one connection that starts closed.
TEST(AdoConnThreads, HistoryWritersAndSettingsReaderShareOneConnection) {
    TempDir dir;
    ASSERT_EQ(CreateDatabase(dir.path()), 0);
    CAdoConn conn(MakeConnectionString(GetDatabasePath(dir.path())));
    const int kWriters = 8, kRows = 40;
    // start holds the threads back until all of them exist; writing keeps the reader going while
    // rows are still being written.
    std::atomic<bool> start{false}, writing{true};
    std::atomic<int> failures{0}, reads{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] {
            while (!start)
                std::this_thread::yield();
            for (int i = 0; i < kRows; ++i) {
                try {
                    // Writer and row number are both part of the file name, so no two of the 8 *
                    // 40 = 320 inserts give the same one.
                    InsertHistory(conn, "00:11:22:33:44:" + std::to_string(w), "10.0.0." + std::to_string(i), i, 5,
                                  "image" + std::to_string(w) + "_" + std::to_string(i) + ".img", "2010-2-3 9:5:7");
                } catch (const comm_exception& e) {
                    ++failures;
                    ADD_FAILURE() << e.Function() << ": " << e.what();
                }
            }
        });
    // The do loop runs at least one full pass, even when the writers are done before the reader
    // gets its turn.
    std::thread reader([&] {
        while (!start)
            std::this_thread::yield();
        do {
            try {
                PxeConfig pxe;
                ServerSettings server;
                LoadPxeConfig(conn, pxe);
                LoadServerSettings(conn, server);
                LoadRefusedMacs(conn, server);
                // These are the values CreateDatabase stores: the first address, the default
                // group's write speed and the one MAC row. A different value would mean that a
                // reader had received another thread's result.
                if (pxe.ip_start != "192.168.1.2" || server.rule_group.write_speed != 30 ||
                    server.refused_macs.size() != 1)
                    ++failures;
                ++reads;
            } catch (const comm_exception& e) {
                ++failures;
                ADD_FAILURE() << e.Function() << ": " << e.what();
            }
        } while (writing || reads == 0);
    });
    start = true;
    for (std::thread& t : threads)
        t.join();
    // Cleared only after all writers are joined, so the reader overlaps with them to the end.
    writing = false;
    reader.join();
    EXPECT_EQ(failures, 0);
    CAdoRecordSet rs;
    // Counting distinct names finds a lost row as well as one written with another thread's
    // values; 320 are expected.
    EXPECT_EQ(conn.Execute("select distinct file_list from kesp_history_stat", rs), kWriters * kRows);
}

// Threads whose first calls all find the connection closed: each lazy open must finish
// before another thread's statement or open runs.
TEST_F(AdoConnFixture, FirstCallsFromManyThreadsOpenOnce) {
    // A connection can be opened for the first time only once, so each round builds a new one to
    // give the race another chance.
    for (int round = 0; round < 30; ++round) {
        CAdoConn conn(ConnString());
        std::atomic<int> ready{0}, failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                ++ready;
                // Waiting until all 8 threads have arrived makes their first calls fall as close
                // together as possible.
                while (ready < 8)
                    std::this_thread::yield();
                try {
                    CAdoRecordSet rs;
                    if (conn.Execute("select * from t", rs) != 2)
                        ++failures;
                } catch (const comm_exception&) {
                    ++failures;
                }
            });
        for (std::thread& t : threads)
            t.join();
        // Checked only after the joins: ASSERT_EQ leaves the function at once, and destroying a
        // thread that is still joinable would end the program.
        ASSERT_EQ(failures, 0) << "round " << round;
    }
}
