// One result set of the database wrapper: moves, field reads by column name, row count.
#pragma once

#include <string>

#include "platform/Win32.h"

namespace Q5580 {
namespace Data {

class CAdoConn;

class CAdoRecordSet {
public:
    CAdoRecordSet();
    ~CAdoRecordSet();
    CAdoRecordSet(const CAdoRecordSet&) = delete;
    CAdoRecordSet& operator=(const CAdoRecordSet&) = delete;

    void Close();
    // The named field of the current row as text; NULL gives an empty text.
    std::string readStr(const std::string& field);
    // The named field's 32-bit integer payload, without conversion; NULL gives 0.
    int readInt(const std::string& field);
    void MoveFirst();
    void MoveNext();
    int getRecordCount();

private:
    friend class CAdoConn;
    _RecordsetPtr m_pRecordset;
};

}  // namespace Data
}  // namespace Q5580
