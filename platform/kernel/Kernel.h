// Kernel services: handles; waits and synchronisation (events, semaphores, critical
// sections, interlocked operations); threads; time; the machine and the process.
#pragma once

#include "platform/kernel/WinTypes.h"
#include "platform/kernel/WinError.h"

// ---- handles ----

BOOL CloseHandle(HANDLE h);
BOOL DuplicateHandle(HANDLE srcProcess, HANDLE src, HANDLE dstProcess, HANDLE* dst,
                     DWORD access, BOOL inherit, DWORD options);
#define DUPLICATE_SAME_ACCESS 0x2u
HANDLE GetCurrentProcess();

// ---- waits and synchronisation ----

#define WAIT_OBJECT_0 0u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCSTR name);
#define CreateEvent CreateEventA
BOOL SetEvent(HANDLE h);
BOOL ResetEvent(HANDLE h);

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES sa, LONG initialCount, LONG maximumCount, LPCSTR name);
#define CreateSemaphore CreateSemaphoreA
BOOL ReleaseSemaphore(HANDLE h, LONG releaseCount, LONG* previousCount);

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
void Sleep(DWORD milliseconds);

// A recursive lock, as on Windows. The storage is opaque so that records holding one
// keep a fixed layout.
struct CRITICAL_SECTION {
    alignas(8) unsigned char opaque[48];
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;

void InitializeCriticalSection(LPCRITICAL_SECTION cs);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);
void EnterCriticalSection(LPCRITICAL_SECTION cs);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs);

LONG InterlockedIncrement(LONG volatile* p);
LONG InterlockedDecrement(LONG volatile* p);
LONG InterlockedExchange(LONG volatile* p, LONG v);
LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand);
LONGLONG InterlockedExchangeAdd64(LONGLONG volatile* p, LONGLONG v);

// ---- threads ----

#define STILL_ACTIVE 259u
#define CREATE_SUSPENDED 0x4u

// _beginthreadex returns the thread's handle (0 on failure, errno set and the last error
// set). A thread created with CREATE_SUSPENDED runs only after ResumeThread.
typedef unsigned (*_beginthreadex_proc_type)(void*);
uintptr_t _beginthreadex(void* security, unsigned stackSize, _beginthreadex_proc_type start,
                         void* arg, unsigned initFlag, unsigned* threadId);
[[noreturn]] void _endthreadex(unsigned exitCode);
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID);
HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID arg, DWORD flags, LPDWORD threadId);
[[noreturn]] void ExitThread(DWORD exitCode);
DWORD ResumeThread(HANDLE thread);
// Deferred termination: the thread is parked for good at its next wait, sleep or blocking
// call in the layer (at once when it is blocked in one now), and its handle is signalled
// then. It is never unwound and never stopped asynchronously.
BOOL TerminateThread(HANDLE thread, DWORD exitCode);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
DWORD GetCurrentThreadId();

// ---- time ----

DWORD GetTickCount();
ULONGLONG GetTickCount64();
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
void GetLocalTime(LPSYSTEMTIME st);
BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st);
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft);

// ---- the machine and the process ----

struct SYSTEM_INFO {
    WORD wProcessorArchitecture;
    WORD wReserved;
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
};
typedef SYSTEM_INFO* LPSYSTEM_INFO;
void GetSystemInfo(LPSYSTEM_INFO info);

struct MEMORYSTATUSEX {
    DWORD dwLength;
    DWORD dwMemoryLoad;
    ULONGLONG ullTotalPhys;
    ULONGLONG ullAvailPhys;
    ULONGLONG ullTotalPageFile;
    ULONGLONG ullAvailPageFile;
    ULONGLONG ullTotalVirtual;
    ULONGLONG ullAvailVirtual;
    ULONGLONG ullAvailExtendedVirtual;
};
typedef MEMORYSTATUSEX* LPMEMORYSTATUSEX;
BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX status);

// Ends the process at once with the given status, after flushing the C streams. Static
// destructors are not run, so no object is torn down under a thread that still runs.
[[noreturn]] void ExitProcess(UINT exitCode);

namespace platform {

// The process exit status for a program result: its low byte, except that a non-zero
// result whose low byte is 0 gives 1.
int ExitStatusFor(long long result);

}  // namespace platform
