/*
 * Builds the exception that carries message, source file, method and line, and throws it from
 * either of two sources: the description of a caught _com_error, or the system's text for a bare
 * HRESULT.
 */
#include "configdb/CommException.h"

namespace Q5580 {
namespace StdLib {

comm_exception::comm_exception(std::string message, std::string file, std::string function, int line)
    : message_(std::move(message)), file_(std::move(file)), function_(std::move(function)), line_(line) {}

comm_exception::~comm_exception() = default;

}  // namespace StdLib

namespace Data {

void ThrowFromComError(const _com_error& e, const char* file, const char* function, int line) {
    throw StdLib::comm_exception(e.Description(), file, function, line);
}

void ThrowFromHresult(HRESULT hr, const char* file, const char* function, int line) {
    throw StdLib::comm_exception(_com_error(hr).ErrorMessage(), file, function, line);
}

}  // namespace Data
}  // namespace Q5580
