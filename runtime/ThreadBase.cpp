#include "runtime/ThreadBase.h"

CThreadBase::CThreadBase() {
    unsigned id = 0;
    uintptr_t h = _beginthreadex(nullptr, 0, &CThreadBase::ThreadProc, this, CREATE_SUSPENDED, &id);
    if (!h) return;
    HANDLE thread = reinterpret_cast<HANDLE>(h);
    HANDLE process = GetCurrentProcess();
    if (!DuplicateHandle(process, thread, process, &m_lifetime, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        // Without a way to wait for its end the thread must never run under this object.
        TerminateThread(thread, static_cast<DWORD>(-1));
        CloseHandle(thread);
        m_lifetime = nullptr;
        return;
    }
    m_thread = thread;
    m_threadId = id;
}

CThreadBase::~CThreadBase() {
    EndThread();
    WaitThreadGone();
}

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
    // On its own thread (an object torn down by its own code) terminating would park the
    // caller where it stands; the thread goes on to its end instead.
    if (GetCurrentThreadId() != m_threadId) TerminateThread(h, static_cast<DWORD>(-1));
    CloseHandle(h);
}

void CThreadBase::WaitThreadGone() {
    HANDLE h = m_lifetime;
    if (!h) return;
    m_lifetime = nullptr;
    if (GetCurrentThreadId() != m_threadId) WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
}

unsigned CThreadBase::ThreadProc(void* arg) {
    static_cast<CThreadBase*>(arg)->Run();
    return 0;
}
