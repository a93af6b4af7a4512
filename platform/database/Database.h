// Database access shaped like ADO over COM, over SQLite 3: connections opened by a
// connection string whose Data Source names the file, record sets read whole with a
// static cursor, commands with bound parameters, and the catalog's create of an empty
// file. Failures are thrown as _com_error, as the smart-pointer wrappers of ADO do.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/WinTypes.h"

#define S_OK static_cast<HRESULT>(0)
#define S_FALSE static_cast<HRESULT>(1)
#define E_NOTIMPL static_cast<HRESULT>(0x80004001u)
#define E_POINTER static_cast<HRESULT>(0x80004003u)
#define E_FAIL static_cast<HRESULT>(0x80004005u)
#define E_UNEXPECTED static_cast<HRESULT>(0x8000FFFFu)
#define E_OUTOFMEMORY static_cast<HRESULT>(0x8007000Eu)
#define E_INVALIDARG static_cast<HRESULT>(0x80070057u)
#define DISP_E_TYPEMISMATCH static_cast<HRESULT>(0x80020005u)
#define RPC_E_CHANGED_MODE static_cast<HRESULT>(0x80010106u)
#define CO_E_NOTINITIALIZED static_cast<HRESULT>(0x800401F0u)
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

// The ADO errors that the layer raises itself (ErrorValueEnum in the FACILITY_CONTROL
// range).
#define adErrInvalidArgument static_cast<HRESULT>(0x800A0BB9u)
#define adErrNoCurrentRecord static_cast<HRESULT>(0x800A0BCDu)
#define adErrItemNotFound static_cast<HRESULT>(0x800A0CC1u)
#define adErrObjectClosed static_cast<HRESULT>(0x800A0E78u)
#define adErrObjectOpen static_cast<HRESULT>(0x800A0E79u)

#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u

// COM on the calling thread. A thread's first call gives S_OK, later ones S_FALSE; asking
// for the other apartment model than the thread already has gives RPC_E_CHANGED_MODE.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
void CoUninitialize();

// A COM failure: the HRESULT and the description its error object carried (empty when it
// carried none).
class _com_error {
public:
    explicit _com_error(HRESULT hr, std::string description = std::string());
    HRESULT Error() const { return hr_; }
    // The system's message text for the HRESULT.
    const char* ErrorMessage() const;
    const std::string& Description() const { return description_; }

private:
    HRESULT hr_;
    std::string description_;
};

typedef unsigned short VARTYPE;
enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I4 = 3,
    VT_R8 = 5,
    VT_BSTR = 8,
    VT_I8 = 20,
};

// A field or parameter value. lVal is the 32-bit payload of an integer value (the low
// half of a VT_I8) and 0 for every other type.
class _variant_t {
public:
    _variant_t() = default;
    _variant_t(LONG v) : vt(VT_I4), lVal(v), llVal(v) {}
    _variant_t(LONGLONG v) : vt(VT_I8), lVal(static_cast<LONG>(v)), llVal(v) {}
    _variant_t(double v) : vt(VT_R8), dblVal(v) {}
    _variant_t(const char* s) : vt(VT_BSTR), bstrVal(s ? s : "") {}
    _variant_t(std::string s) : vt(VT_BSTR), bstrVal(std::move(s)) {}
    static _variant_t Null() {
        _variant_t v;
        v.vt = VT_NULL;
        return v;
    }

    VARTYPE vt = VT_EMPTY;
    LONG lVal = 0;
    LONGLONG llVal = 0;
    double dblVal = 0;
    std::string bstrVal;
};

enum ObjectStateEnum { adStateClosed = 0, adStateOpen = 1 };
enum CursorTypeEnum { adOpenUnspecified = -1, adOpenForwardOnly = 0, adOpenKeyset = 1, adOpenDynamic = 2, adOpenStatic = 3 };
enum LockTypeEnum { adLockUnspecified = -1, adLockReadOnly = 1, adLockPessimistic = 2, adLockOptimistic = 3, adLockBatchOptimistic = 4 };
enum CommandTypeEnum { adCmdUnspecified = -1, adCmdText = 1, adCmdTable = 2, adCmdStoredProc = 4, adCmdUnknown = 8 };
enum ConnectOptionEnum { adConnectUnspecified = -1, adAsyncConnect = 16 };
enum ParameterDirectionEnum { adParamUnknown = 0, adParamInput = 1 };
enum DataTypeEnum {
    adSmallInt = 2,
    adInteger = 3,
    adDate = 7,
    adBSTR = 8,
    adBigInt = 20,
    adChar = 129,
    adDBDate = 133,
    adDBTimeStamp = 135,
    adVarChar = 200,
    adLongVarChar = 201,
    adVarWChar = 202,
    adLongVarWChar = 203,
};

namespace platform {
// A value as text, as ADO converts it: numbers in decimal, NULL and empty as "".
std::string VariantText(const _variant_t& v);

// True when the calling thread may create COM objects: it initialised COM, or some thread
// of the process holds the multithreaded apartment (which every thread then joins).
bool ComCreationAllowed();
}  // namespace platform

// The smart pointer of a COM interface: CreateInstance makes the object, and a call
// through an empty pointer throws the null-pointer error.
template <class T>
class _com_ptr_t {
public:
    _com_ptr_t() = default;
    _com_ptr_t(std::nullptr_t) {}
    explicit _com_ptr_t(std::shared_ptr<T> p) : p_(std::move(p)) {}

    HRESULT CreateInstance() {
        if (!platform::ComCreationAllowed())
            return CO_E_NOTINITIALIZED;
        p_ = std::make_shared<T>();
        return S_OK;
    }
    T* operator->() const {
        if (!p_)
            throw _com_error(E_POINTER);
        return p_.get();
    }
    T* GetInterfacePtr() const { return p_.get(); }
    explicit operator bool() const { return p_ != nullptr; }
    void Release() { p_.reset(); }

private:
    std::shared_ptr<T> p_;
};

class _Connection;
class _Recordset;
class _Command;
class _Parameter;
class Parameters;
typedef _com_ptr_t<_Connection> _ConnectionPtr;
typedef _com_ptr_t<_Recordset> _RecordsetPtr;
typedef _com_ptr_t<_Command> _CommandPtr;
typedef _com_ptr_t<_Parameter> _ParameterPtr;
typedef _com_ptr_t<Parameters> ParametersPtr;

struct sqlite3;

namespace platform {
// The rows of one statement, read whole.
struct RowSet {
    std::vector<std::string> names;
    std::vector<std::vector<_variant_t>> rows;
    bool hasColumns = false;
};
}  // namespace platform

class _Parameter {
public:
    DataTypeEnum Type = adVarChar;
    ParameterDirectionEnum Direction = adParamInput;
    long Size = 0;
    std::string Name;
    _variant_t Value;
};

class Parameters {
public:
    void Append(const _ParameterPtr& parameter);
    long GetCount() const { return static_cast<long>(items_.size()); }
    _ParameterPtr GetItem(long index) const;

private:
    std::vector<_ParameterPtr> items_;
};

// One connection. Every call on it runs under its own lock, so threads may share it.
class _Connection {
public:
    _Connection();
    ~_Connection();
    _Connection(const _Connection&) = delete;
    _Connection& operator=(const _Connection&) = delete;

    // Opens the file that the string's Data Source names. A missing file is an error: the
    // connection never creates one (only _Catalog::Create does).
    void Open(const std::string& connectionString, const std::string& userId, const std::string& password,
              long options);
    void Close();
    long GetState();
    // Runs one statement; recordsAffected (may be null) receives the number of rows the
    // statement inserted, updated or deleted (0 for any other statement). The returned
    // record set holds the rows of a query and is closed for any other statement.
    _RecordsetPtr Execute(const std::string& commandText, _variant_t* recordsAffected, long options);

    // Internal to the layer: runs one statement with its parameters under the lock.
    platform::RowSet Run(const std::string& sql, const std::vector<_ParameterPtr>& params, long* affected);

private:
    std::recursive_mutex lock_;
    sqlite3* db_ = nullptr;
};

class _Command {
public:
    void PutActiveConnection(const _ConnectionPtr& connection) { connection_ = connection; }
    _ConnectionPtr GetActiveConnection() const { return connection_; }
    void PutCommandText(const std::string& text) { text_ = text; }
    const std::string& GetCommandText() const { return text_; }
    void PutCommandType(CommandTypeEnum type) { type_ = type; }
    _ParameterPtr CreateParameter(const std::string& name, DataTypeEnum type, ParameterDirectionEnum direction,
                                  long size, const _variant_t& value);
    ParametersPtr GetParameters() const { return parameters_; }
    _RecordsetPtr Execute(_variant_t* recordsAffected, long options);

    // Internal to the layer.
    platform::RowSet Run(long* affected);

private:
    _ConnectionPtr connection_;
    std::string text_;
    CommandTypeEnum type_ = adCmdText;
    ParametersPtr parameters_{std::make_shared<Parameters>()};
};

// A record set with a static cursor: the rows are read whole when it opens, so its
// record count is exact and it no longer needs the connection.
class _Recordset {
public:
    void Open(const std::string& source, const _ConnectionPtr& activeConnection, CursorTypeEnum cursorType,
              LockTypeEnum lockType, long options);
    void Open(const _CommandPtr& source, CursorTypeEnum cursorType, LockTypeEnum lockType, long options);
    void Close();
    long GetState() const { return open_ ? adStateOpen : adStateClosed; }
    long GetRecordCount() const;
    void MoveFirst();
    void MoveNext();
    bool GetBOF() const;
    bool GetEOF() const;
    long GetFieldCount() const;
    std::string GetFieldName(long index) const;
    // The named field of the current row (names compare without regard to case).
    _variant_t GetCollect(const std::string& name) const;

    // Internal to the layer: takes a statement's rows; a statement without columns
    // leaves the record set closed, as ADO does.
    void Fill(platform::RowSet rows);

private:
    void CheckOpen() const;
    bool open_ = false;
    platform::RowSet data_;
    size_t position_ = 0;
};

namespace ADOX {
class _Catalog {
public:
    // Creates an empty database file at the Data Source of the string and returns an open
    // connection on it. An existing file is never touched: the create fails.
    _ConnectionPtr Create(const std::string& connectionString);
};
typedef _com_ptr_t<_Catalog> _CatalogPtr;
}  // namespace ADOX

namespace platform {
// The Data Source of a connection string: keys compare without regard to case, a value
// may be quoted with ' or " (the quote doubled inside stands for itself). Empty when the
// string names none.
std::string DataSourceOf(const std::string& connectionString);

// A date text as the database stores it, "YYYY-MM-DD HH:MM:SS". Accepts years, months,
// days and times with or without leading zeros ("2010-2-3 9:5:7"), '-' or '/' between
// the date's numbers and a date without a time (midnight). False for anything else.
bool ToIsoDateText(const std::string& text, std::string* iso);
}  // namespace platform
