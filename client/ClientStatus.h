// What the client reports to the window that listens, through CNotifyInterface::Status.
#pragma once

enum ClientStatus : int {
    CLIENT_STATUS_FIND_REGISTRY = 0,
    CLIENT_STATUS_REGISTRY_FAILED = 1,
    CLIENT_STATUS_REGISTRY_OK = 2,
    CLIENT_STATUS_REGISTRY_FOUND = 3,  // defined, never sent
    CLIENT_STATUS_FIND_DOWNLOAD = 4,   // defined, never sent
    CLIENT_STATUS_DOWNLOAD_FOUND = 5,  // defined, never sent
    CLIENT_STATUS_RECEIVING = 6,
    CLIENT_STATUS_RECEIVED = 7,  // defined, never sent
    CLIENT_STATUS_FIND_RECOVER = 8,
    CLIENT_STATUS_RECOVER_FOUND = 9,
    CLIENT_STATUS_RECOVERING = 10,
    CLIENT_STATUS_SUCCESS = 11,
    CLIENT_STATUS_FAILED = 12,
    // Shown by the windows for a finished task with a non-zero result; never sent.
    CLIENT_STATUS_TASK_FAILED = 13,
    // Carries the number of waits left.
    CLIENT_STATUS_WAIT_DATA = 14,
    CLIENT_STATUS_WAIT_RECOVER = 15,
    CLIENT_STATUS_WAIT_WRITE = 16,
    CLIENT_STATUS_DROP_DATA = 17,
};
