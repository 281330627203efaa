// The worker thread's platform side on Windows: any user may raise a thread of their own process
// to THREAD_PRIORITY_HIGHEST, which keeps a healthy worker scheduled ahead of ordinary work. The
// system does not cheaply tell whether a thread is running, waiting for a processor or blocked;
// its cycle count tells whether it has been running, so a spinning worker is told from a still
// one.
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

TThreadSample SampleThread(int64_t id) {
    TThreadSample sample;
    if (id <= 0)
        return sample;
    HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
    if (thread == nullptr)
        return sample;
    ULONG64 cycles = 0;
    if (::QueryThreadCycleTime(thread, &cycles)) {
        // Cycles taken as nanoseconds at 1 GHz: only how far the count moves while the watchdog
        // looks matters, and today's processors run faster, so a spin shows all the more.
        sample.HasCpu = true;
        sample.CpuNs = static_cast<int64_t>(cycles);
    }
    ::CloseHandle(thread);
    return sample;
}
