// The database connection of the wrapper: open, run a query into a record set, run a
// statement, create a new database file. Values always travel as bound parameters.
#pragma once

#include <string>
#include <vector>

#include "configdb/AdoRecordSet.h"
#include "configdb/CommException.h"
#include "platform/Win32.h"

namespace Q5580 {
namespace Data {

// One bound value of a statement, for its next '?' in order.
struct CAdoParam {
    enum Kind { Text, Integer, Date };
    Kind kind = Text;
    std::string text;  // Text, and Date as "YYYY-MM-DD HH:MM:SS" or "%d-%d-%d %d:%d:%d"
    int value = 0;     // Integer

    static CAdoParam Str(std::string s) { return CAdoParam{Text, std::move(s), 0}; }
    static CAdoParam Int(int v) { return CAdoParam{Integer, std::string(), v}; }
    static CAdoParam DateTime(std::string s) { return CAdoParam{Date, std::move(s), 0}; }
};

// The connection string of a database file, its path quoted so that any character of the
// path (an apostrophe, a semicolon) stays part of it.
std::string MakeConnectionString(const std::string& path);

class CAdoConn {
public:
    CAdoConn();
    explicit CAdoConn(const std::string& connectionString);
    virtual ~CAdoConn();
    CAdoConn(const CAdoConn&) = delete;
    CAdoConn& operator=(const CAdoConn&) = delete;

    void Init();
    void SetConnectionString(const std::string& connectionString);
    std::string GetConnectionString();

    // Creates a new, empty database file at path; fails when a file is already there.
    int CreateAccessDBFile(const std::string& path);
    void Open();
    void Close();
    bool IsOpen();
    // Runs a query into rs (closing its previous result) and returns its row count.
    int Execute(const std::string& sql, CAdoRecordSet& rs);
    // Runs a statement and returns the number of records it inserted, updated or deleted.
    int ExecuteNonQuery(const std::string& sql);
    int ExecuteWithParams(const std::string& sql, CAdoRecordSet& rs, const std::vector<CAdoParam>& params);
    int ExecuteNonQueryWithParams(const std::string& sql, const std::vector<CAdoParam>& params);

private:
    _CommandPtr MakeCommand(const std::string& sql, const std::vector<CAdoParam>& params);

    _ConnectionPtr m_pConnection;
    std::string m_connectionString;
    // The lazy open of Execute and the statement after it must not interleave with
    // another thread's open or close of the same connection.
    CRITICAL_SECTION m_lock;
};

}  // namespace Data
}  // namespace Q5580
