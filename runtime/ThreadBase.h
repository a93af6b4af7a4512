// A thread object: the thread is created suspended together with its object, runs the
// object's virtual Run and starts on an explicit Resume.
#pragma once

#include <atomic>

#include "platform/Win32.h"

class CThreadBase {
public:
    enum State : LONG {
        STATE_CREATED = 0,  // suspended, not yet resumed
        STATE_RUNNING = 1,
        STATE_SUSPENDED = 2,  // accepted by Resume; nothing sets it
        STATE_ENDED = 3,
    };

    CThreadBase();
    // Ends the thread if it is still there and waits until it is gone (see WaitThreadGone).
    virtual ~CThreadBase();
    CThreadBase(const CThreadBase&) = delete;
    CThreadBase& operator=(const CThreadBase&) = delete;

    // The thread's body. The default sets the state to ended and returns.
    virtual void Run();

    // Starts the thread when it was created and not yet resumed; otherwise does nothing.
    void Resume();

    // Forced end: state ended, the thread terminated with exit code -1, the handle closed
    // and cleared; nothing when there is no handle. Termination is deferred on this
    // platform: the thread is parked at its next wait, sleep or blocking call in the layer
    // (at once when it is blocked in one), so it may still be running when this returns.
    void EndThread();

    // Waits until the thread has ended (or, after EndThread, is parked for good), so that
    // the object can be freed under it. A derived class whose Run uses its own members
    // calls EndThread and then this first in its destructor. No wait on the object's own
    // thread.
    void WaitThreadGone();

    // The start routine given to _beginthreadex: runs Run, then the thread ends with 0.
    static unsigned ThreadProc(void* arg);

    DWORD m_threadId = 0;
    HANDLE m_thread = nullptr;  // null when there is none or after it was ended
    std::atomic<LONG> m_state{STATE_CREATED};

private:
    // A second handle to the thread that EndThread does not close: the destructor waits on
    // it after the thread's own handle is gone.
    HANDLE m_lifetime = nullptr;
};
