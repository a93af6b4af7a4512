#include "runtime/Lock.h"

// Out of line on purpose: one place where every lock of the runtime is entered.
void EnterLock(LPCRITICAL_SECTION cs) { EnterCriticalSection(cs); }
