/*
 * Exercises the database layer against real SQLite files in temporary folders. The text tests call
 * the parsers of connection strings and dates directly and need no COM. The COM tests run on
 * threads of their own, because an apartment belongs to a thread. The file tests first take COM
 * through ComScope, create a database through the catalog, and then use connections, commands and
 * record sets on it. Failures arrive as _com_error, which Caught turns into a value whose code or
 * description can be compared.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/files/MachineState.h"
#include "platform/testing/TestSupport.h"
#include "platform/Win32.h"

namespace {

using platform::TempDir;

// The single quotes keep a space or semicolon in the path part of the value. A path that itself
// holds a single quote would need it doubled, so callers must not pass one.
std::string ConnectionTo(const std::string& path) {
    return "Provider=x;Data Source='" + path + "'";
}

// Runs f and returns a copy of the _com_error it throws; an exception of another type passes
// through. When f throws nothing, the test is marked failed and an S_OK error is returned, so the
// caller's comparison can still run.
template <class F>
_com_error Caught(F f) {
    try {
        f();
    } catch (const _com_error& e) {
        return e;
    }
    ADD_FAILURE() << "no _com_error";
    return _com_error(S_OK);
}

// COM for the test's thread, given back at its end so that no apartment outlives it.
struct ComScope {
    // The creation test expects CreateInstance to be refused on a fresh thread, which holds only
    // while no other thread keeps the multithreaded apartment.
    ComScope() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    ~ComScope() { CoUninitialize(); }
};

// The calling thread needs COM first: without it CreateInstance leaves the catalog empty, and the
// arrow below throws E_POINTER. An error from Create passes through to the caller, which the tests
// of refused creates rely on.
_ConnectionPtr NewDatabase(const std::string& path) {
    ADOX::_CatalogPtr catalog;
    EXPECT_EQ(catalog.CreateInstance(), S_OK);
    return catalog->Create(ConnectionTo(path));
}

}  // namespace

// Covers both quote characters, a separator inside quotes, spaces around an unquoted value and the
// doubled quote: 'a''b"c.db' reads as a'b"c.db. "Extended Data Source" is a different key and must
// not match by its ending.
TEST(DatabaseText, DataSourceOfConnectionString) {
    struct Case {
        const char* text;
        const char* source;
    } cases[] = {
        {"Provider=P;Data Source='C:\\a b\\x.db';Engine Type=5", "C:\\a b\\x.db"},
        {"data source = /tmp/x.db ; other=1", "/tmp/x.db"},
        {"Data Source=\"it's;here.db\"", "it's;here.db"},
        {"Data Source='a''b\"c.db'", "a'b\"c.db"},
        {"Provider=P;Extended Data Source=nope", ""},
        {"Provider=P", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::DataSourceOf(c.text), c.source) << c.text;
}

// The leap-year cases cover the century rule: 1900 divides by 100 but not by 400, so it has no 29
// February, while 2000 has one. Mixed separators, a five-digit year and trailing letters are
// refused, but a trailing space is accepted.
TEST(DatabaseText, DateTextsBecomeIso) {
    struct Case {
        const char* text;
        const char* iso;  // null: refused
    } cases[] = {
        {"2010-2-3 9:5:7", "2010-02-03 09:05:07"},
        {"2010-02-03 09:05:07", "2010-02-03 09:05:07"},
        {"2010/2/3", "2010-02-03 00:00:00"},
        {"2010-2-3 ", "2010-02-03 00:00:00"},
        {"2012-2-29 23:59", "2012-02-29 23:59:00"},
        {"2011-2-29 0:0:0", nullptr},
        {"1900-2-29", nullptr},
        {"2000-2-29", "2000-02-29 00:00:00"},
        {"2010-2/3", nullptr},
        {"2010-13-1", nullptr},
        {"2010-0-1", nullptr},
        {"2010-1-32", nullptr},
        {"2010-1-1 24:0:0", nullptr},
        {"2010-1-1 1:60", nullptr},
        {"2010-1-1 1:2:3x", nullptr},
        {"20100-1-1", nullptr},
        {"-1-1-1", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        std::string iso;
        bool ok = platform::ToIsoDateText(c.text, &iso);
        EXPECT_EQ(ok, c.iso != nullptr) << c.text;
        // Both must hold, since comparing a string with a null iso is undefined; a wrong verdict
        // has already been reported above.
        if (ok && c.iso) {
            EXPECT_EQ(iso, c.iso) << c.text;
        }
    }
}

TEST(DatabaseCom, ApartmentModelIsFixedPerThread) {
    // A new thread starts without an apartment, whatever the test runner's thread has done before.
    std::thread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        // Two calls balance the S_OK and the S_FALSE above; the refused call counts for nothing.
        // Only then may the thread choose the other model.
        CoUninitialize();
        CoUninitialize();
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    }).join();
}

TEST(DatabaseCom, CreationNeedsComAndEmptyPointerThrows) {
    std::thread([] {
        _ConnectionPtr conn;
        EXPECT_EQ(conn.CreateInstance(), CO_E_NOTINITIALIZED);
        // The refused CreateInstance left the pointer empty, so the arrow throws before GetState
        // is reached.
        _com_error e = Caught([&] { conn->GetState(); });
        EXPECT_EQ(e.Error(), E_POINTER);
        EXPECT_EQ(e.Description(), "");
        EXPECT_STREQ(e.ErrorMessage(), "Invalid pointer");
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // Once one thread holds the multithreaded apartment, every thread may create.
        std::thread([] {
            _ConnectionPtr other;
            EXPECT_EQ(other.CreateInstance(), S_OK);
        }).join();
        EXPECT_EQ(conn.CreateInstance(), S_OK);
        EXPECT_EQ(conn->GetState(), adStateClosed);
        CoUninitialize();
    }).join();
}

TEST(DatabaseFile, CatalogCreatesDatabaseOnlyWhereNoFileIs) {
    // Declared first so that it is destroyed last, after the connections and the folder.
    ComScope com;
    TempDir dir;
    std::string path = dir / "new.db";
    _ConnectionPtr conn = NewDatabase(path);
    EXPECT_EQ(conn->GetState(), adStateOpen);
    conn->Close();
    std::string header(16, '\0');
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fread(header.data(), 1, 16, f), 16u);
    fclose(f);
    // The length is given because the sixteenth byte is a zero, at which a string built from the
    // literal alone would stop.
    EXPECT_EQ(header, std::string("SQLite format 3\0", 16));

    _com_error e = Caught([&] { NewDatabase(path); });
    EXPECT_NE(e.Description().find("already exists"), std::string::npos) << e.Description();

    _ConnectionPtr missing;
    missing.CreateInstance();
    // Open must fail without leaving an empty file behind, and the connection must stay closed.
    e = Caught([&] { missing->Open(ConnectionTo(dir / "none.db"), "", "", adConnectUnspecified); });
    EXPECT_NE(e.Description().find("unable to open database file"), std::string::npos) << e.Description();
    EXPECT_FALSE(std::filesystem::exists(dir / "none.db"));
    EXPECT_EQ(missing->GetState(), adStateClosed);
}

TEST(DatabaseFile, StatementsRecordSetsAndCommands) {
    ComScope com;
    TempDir dir;
    _ConnectionPtr conn = NewDatabase(dir / "t.db");
    _variant_t affected;
    _RecordsetPtr none = conn->Execute("create table t(n int, s text, r real)", &affected, adCmdText);
    EXPECT_EQ(none->GetState(), adStateClosed) << "a statement without rows gives a closed record set";
    EXPECT_EQ(affected.vt, VT_I4);
    EXPECT_EQ(affected.lVal, 0);

    _CommandPtr cmd;
    cmd.CreateInstance();
    cmd->PutActiveConnection(conn);
    cmd->PutCommandText("insert into t values(?, ?, ?)");
    // The placeholders are bare question marks, so values are matched by the order of appending,
    // not by name.
    cmd->GetParameters()->Append(cmd->CreateParameter("n", adInteger, adParamInput, 4, _variant_t(LONG(42))));
    cmd->GetParameters()->Append(cmd->CreateParameter("s", adVarChar, adParamInput, 3, _variant_t("x'y")));
    cmd->GetParameters()->Append(cmd->CreateParameter("r", adVarChar, adParamInput, 0, _variant_t::Null()));
    cmd->Execute(&affected, adCmdText);
    EXPECT_EQ(affected.lVal, 1);
    // The same command runs again with its parameters still attached, giving the second of the two
    // rows counted below.
    cmd->Execute(&affected, adCmdText);

    _RecordsetPtr rs;
    rs.CreateInstance();
    rs->Open("select n, s, r, 1.5 as f from t", conn, adOpenStatic, adLockOptimistic, adCmdUnknown);
    EXPECT_EQ(rs->GetRecordCount(), 2);
    EXPECT_EQ(rs->GetFieldCount(), 4);
    EXPECT_EQ(rs->GetFieldName(1), "s");
    rs->MoveFirst();
    EXPECT_FALSE(rs->GetEOF());
    // The column is called "n"; the capital checks that case is ignored.
    EXPECT_EQ(rs->GetCollect("N").vt, VT_I4);
    EXPECT_EQ(rs->GetCollect("n").lVal, 42);
    EXPECT_EQ(rs->GetCollect("s").bstrVal, "x'y");
    EXPECT_EQ(rs->GetCollect("r").vt, VT_NULL);
    EXPECT_EQ(rs->GetCollect("f").vt, VT_R8);
    EXPECT_EQ(Caught([&] { rs->GetCollect("zz"); }).Error(), adErrItemNotFound);
    EXPECT_EQ(Caught([&] { rs->Open("select 1", conn, adOpenStatic, adLockOptimistic, adCmdUnknown); }).Error(),
              adErrObjectOpen);
    // With two rows the position goes from 0 to 1 and then to 2, which is the end. Moving on from
    // there is an error.
    rs->MoveNext();
    rs->MoveNext();
    EXPECT_TRUE(rs->GetEOF());
    EXPECT_EQ(Caught([&] { rs->MoveNext(); }).Error(), adErrNoCurrentRecord);
    rs->Close();
    EXPECT_EQ(Caught([&] { rs->GetRecordCount(); }).Error(), adErrObjectClosed);

    // The rows were read whole: the record set outlives the connection's close.
    rs->Open("select * from t", conn, adOpenStatic, adLockOptimistic, adCmdUnknown);
    conn->Close();
    EXPECT_EQ(rs->GetRecordCount(), 2);
    EXPECT_EQ(Caught([&] { conn->Execute("select 1", nullptr, adCmdText); }).Error(), adErrObjectClosed);
    // Closing a closed connection is an error too, not a silent success.
    EXPECT_EQ(Caught([&] { conn->Close(); }).Error(), adErrObjectClosed);
}

// Checks that a value is tested against its declared type when the command executes: dates must be
// readable text, and integers must not be text.
TEST(DatabaseFile, TypedParametersAreChecked) {
    ComScope com;
    TempDir dir;
    _ConnectionPtr conn = NewDatabase(dir / "p.db");
    conn->Execute("create table d(t date)", nullptr, adCmdText);
    struct Case {
        DataTypeEnum type;
        _variant_t value;
        HRESULT error;  // S_OK: accepted
    } cases[] = {
        {adDBTimeStamp, _variant_t("2010-2-3 9:5:7"), S_OK},
        {adDate, _variant_t("not a date"), DISP_E_TYPEMISMATCH},
        {adDate, _variant_t(LONG(5)), DISP_E_TYPEMISMATCH},
        {adInteger, _variant_t("5"), DISP_E_TYPEMISMATCH},
        {adInteger, _variant_t(LONGLONG(1) << 40), S_OK},
        {static_cast<DataTypeEnum>(11), _variant_t(LONG(1)), E_INVALIDARG},
    };
    // Each case gets a new command, because parameters can only be appended and would pile up on a
    // shared one.
    for (const Case& c : cases) {
        _CommandPtr cmd;
        cmd.CreateInstance();
        cmd->PutActiveConnection(conn);
        cmd->PutCommandText("insert into d values(?)");
        cmd->GetParameters()->Append(cmd->CreateParameter("", c.type, adParamInput, 0, c.value));
        if (c.error == S_OK)
            EXPECT_NO_THROW(cmd->Execute(nullptr, adCmdText));
        else
            EXPECT_EQ(Caught([&] { cmd->Execute(nullptr, adCmdText); }).Error(), c.error);
    }
    // Two of the six cases are accepted, so two rows are expected. Ordering by rowid puts the
    // timestamp, inserted first, in front.
    _RecordsetPtr rs = conn->Execute("select t from d order by rowid", nullptr, adCmdText);
    ASSERT_EQ(rs->GetRecordCount(), 2);
    rs->MoveFirst();
    // The text was given as "2010-2-3 9:5:7", so it was brought to the stored form on its way in.
    EXPECT_EQ(rs->GetCollect("t").bstrVal, "2010-02-03 09:05:07");
}

TEST(DatabaseFile, DataSourceWithDriveLetterResolvesThroughDriveTable) {
    ComScope com;
    platform::ScopedStateDir state;
    TempDir dir;
    // Maps the letter Q to the temporary folder, so the paths below can be checked on the Linux
    // side.
    ASSERT_EQ(platform::UpdateLetterTable([&](std::vector<platform::LetterEntry>& table) {
                  table.push_back({'Q', "dir", dir.path()});
                  return true;
              }),
              0u);
    // The lower-case letter must find the entry for Q, and "server\.." must cancel out although no
    // such folder was made, leaving x.db directly in the mapped folder.
    NewDatabase("q:\\server\\..\\x.db")->Close();
    EXPECT_TRUE(std::filesystem::exists(dir / "x.db"));
    _ConnectionPtr conn;
    conn.CreateInstance();
    conn->Open(ConnectionTo("Q:/x.db"), "", "", adConnectUnspecified);
    EXPECT_EQ(conn->GetState(), adStateOpen);
    // No entry for R was added here; the error must name the path as the caller wrote it.
    _com_error e = Caught([&] { NewDatabase("R:\\x.db"); });
    EXPECT_NE(e.Description().find("R:\\x.db"), std::string::npos) << e.Description();
}

TEST(DatabaseFile, RelativeDataSourceIsAlwaysAFile) {
    ComScope com;
    TempDir dir;
    char old[4096];
    // The working directory belongs to the whole process, so it is saved here and restored at the
    // end for the tests that follow.
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // Names SQLite would otherwise take as an in-memory database or a URI.
    for (const char* name : {":memory:", "file:x.db"}) {
        _ConnectionPtr conn;
        conn.CreateInstance();
        // No file of that name exists yet, so opening must fail; SQLite by itself would open
        // ":memory:" successfully.
        EXPECT_EQ(Caught([&] { conn->Open(ConnectionTo(name), "", "", adConnectUnspecified); }).Error(), E_FAIL)
            << name;
        NewDatabase(name)->Close();
        EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    }
    ASSERT_EQ(chdir(old), 0);
}
