/*
 * Wraps one ADO connection and runs SQL on it, with or without bound parameters. The four execute
 * methods take the lock, open the connection if it is closed, and then run; they can call Open and
 * Open can call Close under that lock because a critical section may be entered again by its
 * owning thread. COM errors from ADO calls are caught and passed to ThrowFromComError with the
 * method's name.
 */
#include "configdb/AdoConn.h"

#include "runtime/Lock.h"

namespace Q5580 {
namespace Data {

namespace {

const char kFile[] = "AdoConn";

// Picks the quote that the path does not hold; with both, the quote is doubled inside.
std::string QuotedValue(const std::string& value) {
    char quote = value.find('\'') == std::string::npos ? '\'' : value.find('"') == std::string::npos ? '"' : '\'';
    std::string out(1, quote);
    for (char c : value) {
        out += c;
        // Doubling happens only when the path holds both quotes: a'b"c becomes 'a''b"c', while a'b
        // simply becomes "a'b".
        if (c == quote)
            out += c;
    }
    out += quote;
    return out;
}

}  // namespace

std::string MakeConnectionString(const std::string& path) {
    return "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + QuotedValue(path) + ";Jet OLEDB:Engine Type=5";
}

CAdoConn::CAdoConn() : CAdoConn(std::string()) {}

CAdoConn::CAdoConn(const std::string& connectionString) : m_connectionString(connectionString) {
    InitializeCriticalSection(&m_lock);
    // The destructor does not run for an object whose constructor throws, so the critical section
    // has to be deleted here.
    try {
        Init();
    } catch (...) {
        DeleteCriticalSection(&m_lock);
        throw;
    }
}

CAdoConn::~CAdoConn() {
    // An exception leaving a destructor would end the program, so a failed close is swallowed. The
    // pointer test covers a connection that Init could not create.
    try {
        if (m_pConnection && m_pConnection->GetState() == adStateOpen)
            m_pConnection->Close();
    } catch (...) {
    }
    m_pConnection.Release();
    DeleteCriticalSection(&m_lock);
}

void CAdoConn::Init() {
    // A thread already initialised in the same mode returns S_FALSE, which passes the check. A
    // thread set up as single-threaded apartment returns an error, so construction fails there.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr))
        ThrowFromHresult(hr, kFile, "Q5580::Data::CAdoConn::Init", __LINE__);
    // A failed creation leaves the pointer empty; its first use throws.
    m_pConnection.CreateInstance();
}

void CAdoConn::SetConnectionString(const std::string& connectionString) {
    ScopedLock lock(&m_lock);
    m_connectionString = connectionString;
}

std::string CAdoConn::GetConnectionString() {
    ScopedLock lock(&m_lock);
    return m_connectionString;
}

// Works apart from this object's connection and stored string: the new file is not opened here,
// and a caller that wants it must set the connection string and call Open.
int CAdoConn::CreateAccessDBFile(const std::string& path) {
    ADOX::_CatalogPtr catalog;
    HRESULT hr = catalog.CreateInstance();
    if (FAILED(hr))
        ThrowFromHresult(hr, kFile, "Q5580::Data::CAdoConn::CreateAccessDBFile", __LINE__);
    try {
        // The connection the catalog returns is dropped at once.
        catalog->Create(MakeConnectionString(path));
    } catch (const _com_error& e) {
        ThrowFromComError(e, kFile, "Q5580::Data::CAdoConn::CreateAccessDBFile", __LINE__);
    }
    return 0;
}

void CAdoConn::Open() {
    ScopedLock lock(&m_lock);
    // ADO refuses to open a connection that is already open. Closing first also lets a changed
    // connection string take effect, but it closes record sets still open on the old connection.
    if (IsOpen())
        Close();
    try {
        m_pConnection->Open(m_connectionString, "", "", adConnectUnspecified);
    } catch (const _com_error& e) {
        ThrowFromComError(e, kFile, "Q5580::Data::CAdoConn::Open", __LINE__);
    }
}

void CAdoConn::Close() {
    ScopedLock lock(&m_lock);
    try {
        // ADO raises an error when a closed connection is closed, so the state test makes repeated
        // calls harmless.
        if (m_pConnection->GetState() == adStateOpen)
            m_pConnection->Close();
    } catch (const _com_error& e) {
        ThrowFromComError(e, kFile, "Q5580::Data::CAdoConn::Close", __LINE__);
    }
}

// Takes no lock itself; the methods here that act on the answer already hold it. An empty
// connection pointer raises a COM error rather than giving false.
bool CAdoConn::IsOpen() {
    try {
        return m_pConnection->GetState() == adStateOpen;
    } catch (const _com_error& e) {
        ThrowFromComError(e, kFile, "Q5580::Data::CAdoConn::IsOpen", __LINE__);
    }
}

int CAdoConn::Execute(const std::string& sql, CAdoRecordSet& rs) {
    ScopedLock lock(&m_lock);
    if (!IsOpen())
        Open();
    // An ADO record set cannot be opened again while it is open.
    rs.Close();
    try {
        // A static cursor knows its row count; a forward-only one would report -1.
        rs.m_pRecordset->Open(sql, m_pConnection, adOpenStatic, adLockOptimistic, adCmdUnknown);
        return static_cast<int>(rs.m_pRecordset->GetRecordCount());
    } catch (const _com_error& e) {
        ThrowFromComError(e, kFile, "Q5580::Data::CAdoConn::Execute", __LINE__);
    }
}

int CAdoConn::ExecuteNonQuery(const std::string& sql) {
    ScopedLock lock(&m_lock);
    if (!IsOpen())
        Open();
    try {
        _variant_t affected;
        // ADO returns a record set object even for a statement without rows, and Release drops it
        // at once.
        m_pConnection->Execute(sql, &affected, adCmdText).Release();
        return affected.lVal;
    } catch (const _com_error& e) {
        ThrowFromComError(e, kFile, "Q5580::Data::CAdoConn::ExecuteNonQuery", __LINE__);
    }
}

// Needs an open connection and the caller's lock. Its COM errors are left to the caller's try
// block.
_CommandPtr CAdoConn::MakeCommand(const std::string& sql, const std::vector<CAdoParam>& params) {
    _CommandPtr command;
    command.CreateInstance();
    command->PutActiveConnection(m_pConnection);
    command->PutCommandText(sql);
    command->PutCommandType(adCmdText);
    // Parameters have no names, so order alone binds them: for "SET a=? WHERE id=?", the list
    // Str("x"), Int(7) gives a the text and id the 7.
    for (const CAdoParam& p : params) {
        _ParameterPtr parameter;
        switch (p.kind) {
        case CAdoParam::Integer:
            parameter = command->CreateParameter("", adInteger, adParamInput, 4, _variant_t(static_cast<LONG>(p.value)));
            break;
        case CAdoParam::Date:
            parameter = command->CreateParameter("", adDBTimeStamp, adParamInput, 0, _variant_t(p.text));
            break;
        default:
            // The size is the byte length of this value, so "abc" gives 3.
            parameter = command->CreateParameter("", adLongVarChar, adParamInput,
                                                 static_cast<long>(p.text.size()), _variant_t(p.text));
            break;
        }
        command->GetParameters()->Append(parameter);
    }
    return command;
}

int CAdoConn::ExecuteWithParams(const std::string& sql, CAdoRecordSet& rs, const std::vector<CAdoParam>& params) {
    ScopedLock lock(&m_lock);
    if (!IsOpen())
        Open();
    rs.Close();
    try {
        // No connection is passed, since the command already carries it.
        rs.m_pRecordset->Open(MakeCommand(sql, params), adOpenStatic, adLockOptimistic, adCmdUnknown);
        return static_cast<int>(rs.m_pRecordset->GetRecordCount());
    } catch (const _com_error& e) {
        ThrowFromComError(e, kFile, "Q5580::Data::CAdoConn::ExecuteWithParams", __LINE__);
    }
}

int CAdoConn::ExecuteNonQueryWithParams(const std::string& sql, const std::vector<CAdoParam>& params) {
    ScopedLock lock(&m_lock);
    if (!IsOpen())
        Open();
    try {
        _variant_t affected;
        // Building the command inside the try block means a rejected parameter is reported the
        // same way as a failed statement.
        MakeCommand(sql, params)->Execute(&affected, adCmdText).Release();
        return affected.lVal;
    } catch (const _com_error& e) {
        ThrowFromComError(e, kFile, "Q5580::Data::CAdoConn::ExecuteNonQueryWithParams", __LINE__);
    }
}

}  // namespace Data
}  // namespace Q5580
