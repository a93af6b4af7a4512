// The machine and the process: processor and memory figures, the end of the process and
// its exit status.
#include "platform/kernel/Kernel.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/kernel/Failure.h"

namespace platform {

// Reports processor and memory figures in the Win32 structures from sysconf and sysinfo, ends the
// process, and folds a wide result into a one-byte exit status. The queries share no state and can
// be called in any order. The status is the low byte of the result, except that a nonzero result
// with a zero low byte becomes 1, so a failure never reads as success.
int ExitStatusFor(long long result) {
    int low = static_cast<int>(static_cast<unsigned long long>(result) & 0xFF);
    return (result != 0 && low == 0) ? 1 : low;
}

}  // namespace platform

using namespace platform;

void GetSystemInfo(LPSYSTEM_INFO info) {
    std::memset(info, 0, sizeof(*info));
    info->wProcessorArchitecture = 9;  // x64
    info->dwPageSize = static_cast<DWORD>(sysconf(_SC_PAGESIZE));
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    info->dwNumberOfProcessors = n > 0 ? static_cast<DWORD>(n) : 1;
    info->dwActiveProcessorMask = 0;
    // Shifting a 64-bit one by 64 or more is undefined, so processors past the 64th are counted
    // but get no bit; 4 processors give 0xF.
    for (DWORD i = 0; i < info->dwNumberOfProcessors && i < 64; ++i) info->dwActiveProcessorMask |= (1ULL << i);
    info->dwAllocationGranularity = 65536;
    info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
    info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFFFFFEFFFFULL);
}

BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX status) {
    if (!status || status->dwLength != sizeof(MEMORYSTATUSEX)) return Fail(ERROR_INVALID_PARAMETER);
    struct sysinfo si;
    if (sysinfo(&si) != 0) return Fail(Win32ErrorFromErrno(errno));
    ULONGLONG unit = si.mem_unit ? si.mem_unit : 1;
    status->ullTotalPhys = si.totalram * unit;
    status->ullAvailPhys = (si.freeram + si.bufferram) * unit;
    status->ullTotalPageFile = (si.totalram + si.totalswap) * unit;
    status->ullAvailPageFile = (si.freeram + si.bufferram + si.freeswap) * unit;
    status->ullTotalVirtual = 0x7FFFFFFEFFFFULL;
    status->ullAvailVirtual = 0x7FFFFFFEFFFFULL;
    status->ullAvailExtendedVirtual = 0;
    // The free share is rounded down, so the load rounds up: 3 of 8 GiB free gives 37, hence 63.
    status->dwMemoryLoad = status->ullTotalPhys
                               ? static_cast<DWORD>(100 - (status->ullAvailPhys * 100) / status->ullTotalPhys)
                               : 0;
    return TRUE;
}

void ExitProcess(UINT exitCode) {
    // _exit does not flush stdio, so buffered output would be lost without this.
    std::fflush(nullptr);
    _exit(static_cast<int>(exitCode));
}
