// ADO-shaped database access over SQLite 3.
#include "platform/database/Database.h"

#include "platform/files/Path.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace platform {

namespace {

// Initialisations not yet undone on this thread. The model below has a meaning just while this
// count is above zero.
thread_local int t_comCount = 0;
thread_local DWORD t_comModel = 0;
// Counts threads, not calls, that are initialised as multithreaded. It is shared between threads,
// hence atomic; one such thread is enough for ComCreationAllowed to say yes everywhere.
std::atomic<int> g_mtaThreads{0};

// Data Source paths are Windows-shaped; a drive letter resolves through the drive table.
// A relative result is anchored with "./" so that SQLite never reads a name such as
// ":memory:" or "file:..." as anything but a file.
std::string LinuxPathOf(const std::string& path) {
    std::string out;
    if (!TranslatePath(path.c_str(), &out))
        throw _com_error(E_FAIL, "Could not find the path '" + path + "'.");
    if (!out.empty() && out[0] != '/')
        out = "./" + out;
    return out;
}

// Must run before the handle is closed, because the message text belongs to the connection; the
// exception takes its own copy. A null handle is what SQLite leaves when it could not allocate
// one.
[[noreturn]] void ThrowSqlite(sqlite3* db) {
    throw _com_error(E_FAIL, db ? sqlite3_errmsg(db) : "out of memory");
}

// Reads the file's schema so that a file that is not a database fails at open, as it
// does with Jet, and not at its first statement.
void CheckIsDatabase(sqlite3* db) {
    char* error = nullptr;
    if (sqlite3_exec(db, "select count(*) from sqlite_master", nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errmsg(db);
        // The text from sqlite3_exec is the caller's to free, which is why it is copied into
        // message first.
        sqlite3_free(error);
        throw _com_error(E_FAIL, message);
    }
}

sqlite3* OpenFile(const std::string& path) {
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE: a missing file fails instead of appearing empty.
    int rc = sqlite3_open_v2(LinuxPathOf(path).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails. It holds the message, so the
        // text is copied before the close; closing a null handle does nothing.
        std::string message = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw _com_error(E_FAIL, message + " ('" + path + "')");
    }
    // Another process holding the file briefly (a backup, a viewer) is waited for; a lock
    // held longer ends the call with "database is locked".
    sqlite3_busy_timeout(db, 1000);
    // db is a plain pointer with no owner yet, so a failed check has to close it here before the
    // exception goes on.
    try {
        CheckIsDatabase(db);
    } catch (...) {
        sqlite3_close(db);
        throw;
    }
    return db;
}

// Decides by the type of the value in this row, since SQLite lets one column hold different types
// from row to row.
_variant_t ColumnValue(sqlite3_stmt* stmt, int column) {
    switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER: {
        sqlite3_int64 v = sqlite3_column_int64(stmt, column);
        // Values that fit 32 bits become a LONG and wider ones a LONGLONG: 2147483647 is still a
        // LONG, 2147483648 is not.
        if (v >= INT32_MIN && v <= INT32_MAX)
            return _variant_t(static_cast<LONG>(v));
        return _variant_t(static_cast<LONGLONG>(v));
    }
    case SQLITE_FLOAT:
        return _variant_t(sqlite3_column_double(stmt, column));
    case SQLITE_NULL:
        return _variant_t::Null();
    default: {
        // Text, and blobs taken as their bytes.
        const void* data = sqlite3_column_blob(stmt, column);
        // Asked for after sqlite3_column_blob, so that the size matches the bytes just fetched. An
        // empty blob gives a null pointer, replaced below by "" to keep the string constructor
        // valid; the explicit size preserves zero bytes inside the data.
        int size = sqlite3_column_bytes(stmt, column);
        return _variant_t(std::string(static_cast<const char*>(data ? data : ""), static_cast<size_t>(size)));
    }
    }
}

// Binds one value to the 1-based position index, choosing the conversion by the parameter's
// declared type. A null or empty variant is bound as NULL before that type is looked at, so it
// passes even with a type the switch would refuse.
void BindParameter(sqlite3* db, sqlite3_stmt* stmt, int index, const _Parameter& p) {
    const _variant_t& v = p.Value;
    int rc = SQLITE_OK;
    if (v.vt == VT_NULL || v.vt == VT_EMPTY) {
        rc = sqlite3_bind_null(stmt, index);
    } else {
        switch (p.Type) {
        case adSmallInt:
        case adInteger:
        case adBigInt:
            if (v.vt != VT_I4 && v.vt != VT_I8)
                throw _com_error(DISP_E_TYPEMISMATCH, "Parameter " + std::to_string(index) + " is not an integer.");
            // llVal is read for both integer kinds, so a VT_I4 variant must carry its value there
            // as well.
            rc = sqlite3_bind_int64(stmt, index, v.llVal);
            break;
        case adDate:
        case adDBDate:
        case adDBTimeStamp: {
            // Dates are stored in one fixed-width text form, so that comparing or sorting them as
            // text follows time: "2024/3/5" is bound as "2024-03-05 00:00:00".
            std::string iso;
            if (v.vt != VT_BSTR || !ToIsoDateText(v.bstrVal, &iso))
                throw _com_error(DISP_E_TYPEMISMATCH,
                                 "Parameter " + std::to_string(index) + " is not a date: '" + VariantText(v) + "'.");
            // SQLITE_TRANSIENT makes SQLite copy the text at once; iso is gone at the end of this
            // block, long before the statement runs.
            rc = sqlite3_bind_text(stmt, index, iso.data(), static_cast<int>(iso.size()), SQLITE_TRANSIENT);
            break;
        }
        case adBSTR:
        case adChar:
        case adVarChar:
        case adLongVarChar:
        case adVarWChar:
        case adLongVarWChar: {
            std::string text = VariantText(v);
            if (text.size() > static_cast<size_t>(INT32_MAX))
                throw _com_error(E_INVALIDARG, "Parameter " + std::to_string(index) + " is too long.");
            rc = sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
            break;
        }
        default:
            throw _com_error(E_INVALIDARG, "Parameter " + std::to_string(index) + " has an unsupported type.");
        }
    }
    if (rc != SQLITE_OK)
        ThrowSqlite(db);
}

// Finalises the statement on every way out of the scope, exceptions included. A statement that was
// not prepared stays null, and finalising null does nothing.
struct StatementGuard {
    sqlite3_stmt* stmt = nullptr;
    ~StatementGuard() { sqlite3_finalize(stmt); }
};

// Accepts what may follow a statement, such as ";" and a line end. A trailing SQL comment is not
// accepted: in "select 1; -- x" the dash ends the scan with false.
bool OnlySeparators(const char* p) {
    for (; *p; ++p)
        if (*p != ';' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
            return false;
    return true;
}

// Reads a run of digits and leaves p on the first character after it. No digits, or more than
// maxDigits, is a failure: with a limit of 4, "12345" fails at the 5. The small limits used here
// also keep v from overflowing. After a failure p may have moved, so callers give up instead of
// trying again.
bool ReadNumber(const char*& p, int maxDigits, int* value) {
    int digits = 0;
    long v = 0;
    while (*p >= '0' && *p <= '9') {
        if (++digits > maxDigits)
            return false;
        v = v * 10 + (*p - '0');
        ++p;
    }
    *value = static_cast<int>(v);
    return digits > 0;
}

// month must already be 1 to 12, since it indexes the table. By the century rule 2000 is a leap
// year and 1900 is not.
int DaysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

// Gives the text that is bound for text parameters and quoted in error messages. NULL, empty and
// unlisted kinds become an empty string.
std::string VariantText(const _variant_t& v) {
    switch (v.vt) {
    case VT_I4:
    case VT_I8:
        return std::to_string(v.llVal);
    case VT_R8: {
        char buf[64];
        // Fifteen significant digits hide binary rounding noise, so 0.1 prints as "0.1"; a double
        // may therefore not read back bit for bit.
        std::snprintf(buf, sizeof buf, "%.15g", v.dblVal);
        return buf;
    }
    case VT_BSTR:
        return v.bstrVal;
    default:
        return std::string();
    }
}

// True if this thread is initialised itself or if some thread is in the multithreaded model, which
// serves threads that made no call of their own.
bool ComCreationAllowed() {
    return t_comCount > 0 || g_mtaThreads.load() > 0;
}

// Walks the "key=value;" pairs and returns the first value whose key is "Data Source" in any
// letter case. "Provider=x; Data Source='a;b.db'" gives "a;b.db". A missing key and an empty value
// both give an empty string, which the callers report as no Data Source.
std::string DataSourceOf(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        size_t eq = s.find('=', i);
        if (eq == std::string::npos)
            break;
        std::string key = s.substr(i, eq - i);
        size_t a = key.find_first_not_of(" \t");
        size_t b = key.find_last_not_of(" \t");
        key = a == std::string::npos ? std::string() : key.substr(a, b - a + 1);
        size_t j = eq + 1;
        while (j < s.size() && (s[j] == ' ' || s[j] == '\t'))
            ++j;
        std::string value;
        if (j < s.size() && (s[j] == '\'' || s[j] == '"')) {
            // Inside quotes a semicolon is plain text and a doubled quote stands for one, so
            // 'it''s.db' reads as it's.db. If the closing quote is missing, the value runs to the
            // end of the string.
            char quote = s[j++];
            while (j < s.size()) {
                if (s[j] == quote) {
                    if (j + 1 < s.size() && s[j + 1] == quote) {
                        value += quote;
                        j += 2;
                        continue;
                    }
                    ++j;
                    break;
                }
                value += s[j++];
            }
            // Anything between the closing quote and the next semicolon is skipped.
            size_t semi = s.find(';', j);
            j = semi == std::string::npos ? s.size() : semi;
        } else {
            size_t semi = s.find(';', j);
            size_t end = semi == std::string::npos ? s.size() : semi;
            value = s.substr(j, end - j);
            size_t last = value.find_last_not_of(" \t");
            value = last == std::string::npos ? std::string() : value.substr(0, last + 1);
            j = end;
        }
        if (strcasecmp(key.c_str(), "Data Source") == 0)
            return value;
        // Steps over the semicolon. When the value ended the string, i becomes larger than its
        // size and the loop stops.
        i = j + 1;
    }
    return std::string();
}

// Turns year-month-day text, with an optional time, into "YYYY-MM-DD HH:MM:SS": "2024/3/5 7:08"
// becomes "2024-03-05 07:08:00". *iso is written only on success.
bool ToIsoDateText(const std::string& text, std::string* iso) {
    const char* p = text.c_str();
    while (*p == ' ')
        ++p;
    int year, month, day, hour = 0, minute = 0, second = 0;
    if (!ReadNumber(p, 4, &year))
        return false;
    char sep = *p;
    if (sep != '-' && sep != '/')
        return false;
    ++p;
    // The second separator has to equal the first, so "2024-03/05" is refused.
    if (!ReadNumber(p, 2, &month) || *p != sep)
        return false;
    ++p;
    if (!ReadNumber(p, 2, &day))
        return false;
    // The time may be left out, and spaces alone after the date are accepted; hour, minute and
    // second then keep their zeros. Seconds are optional too.
    if (*p == ' ') {
        while (*p == ' ')
            ++p;
        if (*p) {
            if (!ReadNumber(p, 2, &hour) || *p != ':')
                return false;
            ++p;
            if (!ReadNumber(p, 2, &minute))
                return false;
            if (*p == ':') {
                ++p;
                if (!ReadNumber(p, 2, &second))
                    return false;
            }
            while (*p == ' ')
                ++p;
        }
    }
    if (*p)
        return false;
    // The month is tested before DaysInMonth is called, because that function uses it as a table
    // index. ReadNumber takes no sign, so no lower bounds are needed for the time fields.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return false;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
    *iso = buf;
    return true;
}

}  // namespace platform

using namespace platform;

// The thread's first call fixes its model. Further calls with the same model are counted and
// answer S_FALSE; a call with the other model is refused and not counted, so it needs no matching
// CoUninitialize. Of coInit, just the apartment bit matters.
HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
    DWORD model = coInit & COINIT_APARTMENTTHREADED;
    if (t_comCount > 0) {
        if (model != t_comModel)
            return RPC_E_CHANGED_MODE;
        // Callers that never uninitialise (one call per record set) must not overflow it.
        if (t_comCount < INT32_MAX)
            ++t_comCount;
        return S_FALSE;
    }
    t_comModel = model;
    t_comCount = 1;
    if (model == COINIT_MULTITHREADED)
        ++g_mtaThreads;
    return S_OK;
}

// Undoes one counted call; the thread leaves its model when the count reaches zero. Surplus calls
// are ignored, so the count cannot go negative.
void CoUninitialize() {
    if (t_comCount == 0)
        return;
    if (--t_comCount == 0 && t_comModel == COINIT_MULTITHREADED)
        --g_mtaThreads;
}

_com_error::_com_error(HRESULT hr, std::string description) : hr_(hr), description_(std::move(description)) {}

const char* _com_error::ErrorMessage() const {
    switch (hr_) {
    case S_OK:
        return "The operation completed successfully.";
    case E_NOTIMPL:
        return "Not implemented";
    case E_POINTER:
        return "Invalid pointer";
    case E_FAIL:
        return "Unspecified error";
    case E_UNEXPECTED:
        return "Catastrophic failure";
    case E_OUTOFMEMORY:
        return "Not enough memory is available to complete this operation.";
    case E_INVALIDARG:
        return "The parameter is incorrect.";
    case DISP_E_TYPEMISMATCH:
        return "Type mismatch.";
    case RPC_E_CHANGED_MODE:
        return "Cannot change thread mode after it is set.";
    case CO_E_NOTINITIALIZED:
        return "CoInitialize has not been called.";
    default: {
        // The returned pointer has to outlive the call, so the buffer is static; being per thread,
        // it is overwritten just by the next unknown code on the same thread.
        static thread_local char buf[48];
        std::snprintf(buf, sizeof buf, "Unknown error 0x%08X", static_cast<unsigned>(hr_));
        return buf;
    }
    }
}

// Null is refused here because _Connection::Run dereferences each parameter without a test.
void Parameters::Append(const _ParameterPtr& parameter) {
    if (!parameter)
        throw _com_error(adErrInvalidArgument, "An empty parameter cannot be appended.");
    items_.push_back(parameter);
}

// Positions start at 0 here, while SQLite's binding positions start at 1; _Connection::Run adds
// the one.
_ParameterPtr Parameters::GetItem(long index) const {
    if (index < 0 || index >= GetCount())
        throw _com_error(adErrItemNotFound, "No parameter at position " + std::to_string(index) + ".");
    return items_[static_cast<size_t>(index)];
}

_Connection::_Connection() = default;

// Closing a null handle does nothing, so a connection that was not opened or is already closed
// needs no test.
_Connection::~_Connection() {
    sqlite3_close_v2(db_);
}

void _Connection::Open(const std::string& connectionString, const std::string&, const std::string&, long) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (db_)
        throw _com_error(adErrObjectOpen, "Operation is not allowed when the object is open.");
    std::string path = DataSourceOf(connectionString);
    if (path.empty())
        throw _com_error(E_FAIL, "The connection string names no Data Source.");
    // Assigned after OpenFile has succeeded: if it throws, db_ stays null and Open can be called
    // again.
    db_ = OpenFile(path);
}

void _Connection::Close() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!db_)
        throw _com_error(adErrObjectClosed, "Operation is not allowed when the object is closed.");
    sqlite3_close_v2(db_);
    // Reset so that the destructor does not close the handle a second time and later calls see a
    // closed connection.
    db_ = nullptr;
}

long _Connection::GetState() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return db_ ? adStateOpen : adStateClosed;
}

// Runs one statement and copies all its rows into memory, so the result stays usable after the
// connection closes. The lock is held from start to end, which keeps the error text and the change
// count those of this statement when threads share the connection. affected may be null.
RowSet _Connection::Run(const std::string& sql, const std::vector<_ParameterPtr>& params, long* affected) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!db_)
        throw _com_error(adErrObjectClosed, "Operation is not allowed when the object is closed.");
    if (sql.size() > static_cast<size_t>(INT32_MAX))
        throw _com_error(E_INVALIDARG, "The statement is too long.");
    StatementGuard st;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()) + 1, &st.stmt, &tail) != SQLITE_OK)
        ThrowSqlite(db_);
    // SQLite reports success with a null statement when the text holds nothing but blanks or
    // comments.
    if (!st.stmt)
        throw _com_error(E_FAIL, "The statement text is empty.");
    // One statement per call, as with Jet: text after the first statement is refused
    // rather than silently dropped or run.
    if (tail && !OnlySeparators(tail))
        throw _com_error(E_FAIL, "Characters found after the end of the statement.");
    // Checked because SQLite treats an unbound parameter as NULL without an error. The count is
    // the highest parameter number, so "?1" used twice takes one value.
    int wanted = sqlite3_bind_parameter_count(st.stmt);
    if (wanted != static_cast<int>(params.size()))
        throw _com_error(E_FAIL, "The statement takes " + std::to_string(wanted) + " parameters, " +
                                     std::to_string(params.size()) + " given.");
    for (size_t i = 0; i < params.size(); ++i)
        BindParameter(db_, st.stmt, static_cast<int>(i + 1), *params[i].GetInterfacePtr());

    RowSet out;
    int columns = sqlite3_column_count(st.stmt);
    // Separates a query that found no rows from a statement that has no result at all;
    // _Recordset::Fill opens the set for the first and not for the second.
    out.hasColumns = columns > 0;
    for (int c = 0; c < columns; ++c) {
        const char* name = sqlite3_column_name(st.stmt, c);
        out.names.push_back(name ? name : "");
    }
    // Counted from the connection's total so that a statement that changes no rows (a
    // CREATE TABLE) gives 0 and not the previous statement's count.
    sqlite3_int64 before = sqlite3_total_changes64(db_);
    for (;;) {
        int rc = sqlite3_step(st.stmt);
        if (rc == SQLITE_DONE)
            break;
        // An error in the middle of the rows throws away those already read: the caller gets the
        // exception and no partial result.
        if (rc != SQLITE_ROW)
            ThrowSqlite(db_);
        std::vector<_variant_t> row;
        row.reserve(static_cast<size_t>(columns));
        for (int c = 0; c < columns; ++c)
            row.push_back(ColumnValue(st.stmt, c));
        out.rows.push_back(std::move(row));
    }
    // The total also counts rows changed by triggers, so it can be higher than the rows named by
    // the statement itself.
    if (affected)
        *affected = static_cast<long>(sqlite3_total_changes64(db_) - before);
    return out;
}

// A statement without result columns still returns a record set, but a closed one whose reading
// calls throw.
_RecordsetPtr _Connection::Execute(const std::string& commandText, _variant_t* recordsAffected, long) {
    long affected = 0;
    RowSet rows = Run(commandText, {}, &affected);
    if (recordsAffected)
        *recordsAffected = _variant_t(static_cast<LONG>(affected));
    _RecordsetPtr rs(std::make_shared<_Recordset>());
    rs->Fill(std::move(rows));
    return rs;
}

// The parameter is not attached to the command; the caller appends it. Binding goes by order of
// appending, so Name does not select a place in the statement, and Size does not shorten the
// value. An unknown direction is taken as input.
_ParameterPtr _Command::CreateParameter(const std::string& name, DataTypeEnum type, ParameterDirectionEnum direction,
                                        long size, const _variant_t& value) {
    if (direction != adParamInput && direction != adParamUnknown)
        throw _com_error(adErrInvalidArgument, "Only input parameters are supported.");
    _ParameterPtr p(std::make_shared<_Parameter>());
    p->Name = name;
    p->Type = type;
    p->Direction = adParamInput;
    p->Size = size;
    p->Value = value;
    return p;
}

RowSet _Command::Run(long* affected) {
    if (!connection_)
        throw _com_error(adErrObjectClosed, "The command has no active connection.");
    // Collected in the order they were appended, which is the order of binding: item 0 goes to
    // SQLite's position 1.
    std::vector<_ParameterPtr> params;
    for (long i = 0; i < parameters_->GetCount(); ++i)
        params.push_back(parameters_->GetItem(i));
    return connection_->Run(text_, params, affected);
}

_RecordsetPtr _Command::Execute(_variant_t* recordsAffected, long) {
    long affected = 0;
    RowSet rows = Run(&affected);
    if (recordsAffected)
        *recordsAffected = _variant_t(static_cast<LONG>(affected));
    _RecordsetPtr rs(std::make_shared<_Recordset>());
    rs->Fill(std::move(rows));
    return rs;
}

// Replaces the whole content and starts at the first row. With columns but no rows the set is open
// and at EOF at once; without columns it counts as closed, and calls that go through CheckOpen
// throw.
void _Recordset::Fill(RowSet rows) {
    open_ = rows.hasColumns;
    data_ = std::move(rows);
    position_ = 0;
}

void _Recordset::Open(const std::string& source, const _ConnectionPtr& activeConnection, CursorTypeEnum, LockTypeEnum,
                      long) {
    if (open_)
        throw _com_error(adErrObjectOpen, "Operation is not allowed when the object is open.");
    if (!activeConnection)
        throw _com_error(adErrObjectClosed, "The record set has no active connection.");
    // Run throws before Fill is entered, so a failed statement leaves the set closed and it can be
    // opened again.
    Fill(activeConnection->Run(source, {}, nullptr));
}

void _Recordset::Open(const _CommandPtr& source, CursorTypeEnum, LockTypeEnum, long) {
    if (open_)
        throw _com_error(adErrObjectOpen, "Operation is not allowed when the object is open.");
    Fill(source->Run(nullptr));
}

void _Recordset::CheckOpen() const {
    if (!open_)
        throw _com_error(adErrObjectClosed, "Operation is not allowed when the object is closed.");
}

void _Recordset::Close() {
    CheckOpen();
    open_ = false;
    // Lets go of the rows right away instead of holding them until the object is destroyed.
    data_ = RowSet();
    position_ = 0;
}

// Exact right after opening, because all rows were fetched then.
long _Recordset::GetRecordCount() const {
    CheckOpen();
    return static_cast<long>(data_.rows.size());
}

void _Recordset::MoveFirst() {
    CheckOpen();
    position_ = 0;
}

// position_ runs from 0 to the number of rows, the last value meaning EOF. With two rows, two
// calls succeed, the second reaching EOF, and a third throws.
void _Recordset::MoveNext() {
    CheckOpen();
    if (position_ >= data_.rows.size())
        throw _com_error(adErrNoCurrentRecord, "Either BOF or EOF is true: there is no current record.");
    ++position_;
}

// True just for an empty set, since no move here goes to a place before the first row.
bool _Recordset::GetBOF() const {
    CheckOpen();
    return data_.rows.empty();
}

bool _Recordset::GetEOF() const {
    CheckOpen();
    return position_ >= data_.rows.size();
}

long _Recordset::GetFieldCount() const {
    CheckOpen();
    return static_cast<long>(data_.names.size());
}

std::string _Recordset::GetFieldName(long index) const {
    CheckOpen();
    if (index < 0 || static_cast<size_t>(index) >= data_.names.size())
        throw _com_error(adErrItemNotFound, "No field at position " + std::to_string(index) + ".");
    return data_.names[static_cast<size_t>(index)];
}

// Looks up the column before it checks the row, so a wrong name is reported as such even at EOF.
// Names compare without regard to letter case; if two columns share a name, the first one is
// returned.
_variant_t _Recordset::GetCollect(const std::string& name) const {
    CheckOpen();
    for (size_t c = 0; c < data_.names.size(); ++c) {
        if (strcasecmp(data_.names[c].c_str(), name.c_str()) != 0)
            continue;
        if (position_ >= data_.rows.size())
            throw _com_error(adErrNoCurrentRecord, "Either BOF or EOF is true: there is no current record.");
        return data_.rows[position_][c];
    }
    throw _com_error(adErrItemNotFound, "Item '" + name + "' cannot be found in the collection.");
}

namespace ADOX {

// Creates the file itself and then opens it like an existing one, because OpenFile does not create
// files. If a later step throws, the new file is removed again.
_ConnectionPtr _Catalog::Create(const std::string& connectionString) {
    std::string path = DataSourceOf(connectionString);
    if (path.empty())
        throw _com_error(E_FAIL, "The connection string names no Data Source.");
    // O_EXCL: an existing file (or one another process makes meanwhile) is never opened.
    std::string linuxPath = LinuxPathOf(path);
    int fd = open(linuxPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        // Saved at once, since building the message strings could change errno.
        int err = errno;
        if (err == EEXIST)
            throw _com_error(E_FAIL, "Database already exists ('" + path + "').");
        throw _com_error(E_FAIL, std::string(std::strerror(err)) + " ('" + path + "')");
    }
    // The descriptor served to create the file; SQLite opens it again by path.
    close(fd);
    _ConnectionPtr connection(std::make_shared<_Connection>());
    try {
        connection->Open(connectionString, "", "", adConnectUnspecified);
        // Writes the file's header, so that the new file is a database on its own and not
        // only an empty file that SQLite would accept.
        connection->Run("PRAGMA user_version = 0", {}, nullptr);
    } catch (...) {
        // Lets go of the connection before its file is removed. Removing it cannot hit an older
        // database, as O_EXCL has shown that this call made the file.
        connection.Release();
        unlink(linuxPath.c_str());
        throw;
    }
    return connection;
}

}  // namespace ADOX
