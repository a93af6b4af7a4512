// I/O completion ports: created, associated with sockets, dequeued and posted as on Windows.
#pragma once

#include "platform/kernel/WinTypes.h"
#include "platform/kernel/WinError.h"

// FileHandle INVALID_HANDLE_VALUE with no existing port creates a port; a socket (cast to a
// HANDLE) is associated with the existing port, or with a new one when none is given.
// Concurrency is accepted and not enforced.
HANDLE CreateIoCompletionPort(HANDLE fileHandle, HANDLE existingPort, ULONG_PTR completionKey,
                              DWORD numberOfConcurrentThreads);

// TRUE with a packet; FALSE with *overlapped set for a failed operation (the last error is
// its code); FALSE with *overlapped null for a time-out (258), a closed port (735) or a bad
// handle (6).
BOOL GetQueuedCompletionStatus(HANDLE completionPort, LPDWORD numberOfBytes, ULONG_PTR* completionKey,
                               LPOVERLAPPED* overlapped, DWORD milliseconds);

BOOL PostQueuedCompletionStatus(HANDLE completionPort, DWORD numberOfBytes, ULONG_PTR completionKey,
                                LPOVERLAPPED overlapped);
