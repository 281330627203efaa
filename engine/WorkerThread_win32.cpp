// The worker thread's platform side on Windows: any user may raise a thread of their own process
// to THREAD_PRIORITY_HIGHEST, which keeps a healthy worker scheduled ahead of ordinary work. The
// system does not cheaply tell whether a thread is running or blocked, so the watchdog's second
// look there is the timed one alone.
#include "StreamThreads.h"

#include <windows.h>

bool RaiseThreadPriority() {
    return ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_HIGHEST) != 0;
}

int64_t CurrentThreadId() {
    return static_cast<int64_t>(::GetCurrentThreadId());
}

TThreadRunState ThreadRunState(int64_t) {
    return trsUnknown;
}
