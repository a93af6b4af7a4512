#include "runtime/ThreadBase.h"

CThreadBase::CThreadBase() {
    unsigned id = 0;
    uintptr_t h = _beginthreadex(nullptr, 0, &CThreadBase::ThreadProc, this, CREATE_SUSPENDED, &id);
    if (h) {
        m_thread = reinterpret_cast<HANDLE>(h);
        m_threadId = id;
    }
}

CThreadBase::~CThreadBase() { EndThread(); }

void CThreadBase::Run() { m_state = STATE_ENDED; }

void CThreadBase::Resume() {
    LONG state = m_state.load();
    if ((state != STATE_CREATED && state != STATE_SUSPENDED) || !m_thread) return;
    m_state = STATE_RUNNING;
    ResumeThread(m_thread);
}

void CThreadBase::EndThread() {
    HANDLE h = m_thread;
    if (!h) return;
    m_state = STATE_ENDED;
    m_thread = nullptr;
    if (GetCurrentThreadId() != m_threadId) {
        TerminateThread(h, static_cast<DWORD>(-1));
        // Deferred termination: wait until the thread is parked (at once when it is blocked in
        // a wait of the layer) or has ended, so the object can be freed under it.
        WaitForSingleObject(h, INFINITE);
    }
    // On its own thread the object is being torn down by its own code: terminating would
    // park the caller inside the destructor, so the thread just goes on to its end.
    CloseHandle(h);
}

unsigned CThreadBase::ThreadProc(void* arg) {
    static_cast<CThreadBase*>(arg)->Run();
    return 0;
}
