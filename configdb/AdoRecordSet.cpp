/*
 * Implements the record set as a thin layer over a COM recordset pointer: each method forwards one
 * call and turns a _com_error into a comm_exception carrying the method's name. CAdoConn, a
 * friend, can reach the pointer directly. Fields are read from the current row, so a caller
 * executes a statement and moves to a row first.
 */
#include "configdb/AdoRecordSet.h"

#include "configdb/CommException.h"

namespace Q5580 {
namespace Data {

namespace {
const char kFile[] = "AdoRecordSet";
}

CAdoRecordSet::CAdoRecordSet() {
    // A thread already in the multithreaded apartment gets S_FALSE, which is no failure; one in a
    // single-threaded apartment gets RPC_E_CHANGED_MODE, and the constructor throws.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr))
        ThrowFromHresult(hr, kFile, "Q5580::Data::CAdoRecordSet::CAdoRecordSet", __LINE__);
    // A failed creation leaves the pointer empty; its first use throws.
    m_pRecordset.CreateInstance();
}

CAdoRecordSet::~CAdoRecordSet() {
    // An exception leaving a destructor would end the program, so a failed close is dropped here;
    // call Close to learn of it.
    try {
        if (m_pRecordset && m_pRecordset->GetState() == adStateOpen)
            m_pRecordset->Close();
    } catch (...) {
    }
    m_pRecordset.Release();
}

void CAdoRecordSet::Close() {
    try {
        if (m_pRecordset->GetState() == adStateOpen)
            m_pRecordset->Close();
    } catch (const _com_error& e) {
        ThrowFromComError(e, kFile, "Q5580::Data::CAdoRecordSet::Close", __LINE__);
    }
}

std::string CAdoRecordSet::readStr(const std::string& field) {
    try {
        return platform::VariantText(m_pRecordset->GetCollect(field));
    } catch (const _com_error& e) {
        ThrowFromComError(e, kFile, "Q5580::Data::CAdoRecordSet::readStr", __LINE__);
    }
}

int CAdoRecordSet::readInt(const std::string& field) {
    try {
        return m_pRecordset->GetCollect(field).lVal;
    } catch (const _com_error& e) {
        ThrowFromComError(e, kFile, "Q5580::Data::CAdoRecordSet::readInt", __LINE__);
    }
}

void CAdoRecordSet::MoveFirst() {
    try {
        m_pRecordset->MoveFirst();
    } catch (const _com_error& e) {
        ThrowFromComError(e, kFile, "Q5580::Data::CAdoRecordSet::MoveFirst", __LINE__);
    }
}

void CAdoRecordSet::MoveNext() {
    try {
        m_pRecordset->MoveNext();
    } catch (const _com_error& e) {
        ThrowFromComError(e, kFile, "Q5580::Data::CAdoRecordSet::MoveNext", __LINE__);
    }
}

int CAdoRecordSet::getRecordCount() {
    try {
        return static_cast<int>(m_pRecordset->GetRecordCount());
    } catch (const _com_error& e) {
        ThrowFromComError(e, kFile, "Q5580::Data::CAdoRecordSet::getRecordCount", __LINE__);
    }
}

}  // namespace Data
}  // namespace Q5580
