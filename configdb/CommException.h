// The exception that every failure of the database wrapper becomes.
#pragma once

#include <exception>
#include <string>

#include "platform/Win32.h"

namespace Q5580 {
namespace StdLib {

class comm_exception : public std::exception {
public:
    comm_exception(std::string message, std::string file, std::string function, int line);
    comm_exception(const comm_exception& other) = default;
    ~comm_exception() override;

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& Message() const { return message_; }
    const std::string& File() const { return file_; }
    const std::string& Function() const { return function_; }
    int Line() const { return line_; }

private:
    std::string message_;
    std::string file_;
    std::string function_;
    int line_;
};

}  // namespace StdLib

namespace Data {

// A COM failure inside a wrapper method, rethrown with the description its error carried.
[[noreturn]] void ThrowFromComError(const _com_error& e, const char* file, const char* function, int line);
// A failed COM call that carries no error object: the system's text for its HRESULT.
[[noreturn]] void ThrowFromHresult(HRESULT hr, const char* file, const char* function, int line);

}  // namespace Data
}  // namespace Q5580
