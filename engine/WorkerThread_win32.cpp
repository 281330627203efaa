// The worker thread's platform side on Windows: any user may raise a thread of their own process
// to THREAD_PRIORITY_HIGHEST, which keeps a healthy worker scheduled ahead of ordinary work. The
// thread's scheduling state comes from the system's process snapshot (WindowsThreadState.h), its
// processor use from its cycle count, so a worker waiting for a processor is told from a blocked
// one and a spinning worker from a still one. Where the snapshot gives no state (wine gives 0 for
// every thread), the state is unknown and the judgment keeps to what the cycles tell.
#include "StreamThreads.h"
#include "WindowsThreadState.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>
#include <windows.h>
#include <winternl.h>

// The snapshot's layout as Windows gives it: the thread entries follow each process entry.
static_assert(sizeof(SYSTEM_PROCESS_INFORMATION) == (sizeof(void *) == 8 ? 0x100 : 0xB8));
static_assert(sizeof(SYSTEM_THREAD_INFORMATION) == (sizeof(void *) == 8 ? 0x50 : 0x40));

TThreadRunState RunStateOfWindowsThread(uint32_t threadState, uint32_t) {
    switch (threadState) {
    case wtsReady:
    case wtsStandby:
    case wtsDeferredReady:
    case wtsRunning:
        return trsRunnable;
    case wtsWaiting:
        return trsWaiting;
    default:
        return trsUnknown;
    }
}

namespace {

enum class TWalk { Stopped, AllSeen, NotThere };

// Calls each(thread entry) for the threads of process processId in the snapshot, in order, until
// one returns true (Stopped); AllSeen when none did; NotThere when the process is not in the
// snapshot or its entries run past size.
template <typename Each>
TWalk EachThreadOf(const void *snapshot, size_t size, uint32_t processId, Each each) {
    const auto *bytes = static_cast<const unsigned char *>(snapshot);
    size_t at = 0;
    for (;;) {
        if (size < sizeof(SYSTEM_PROCESS_INFORMATION) ||
            at > size - sizeof(SYSTEM_PROCESS_INFORMATION))
            return TWalk::NotThere;
        SYSTEM_PROCESS_INFORMATION process;
        std::memcpy(&process, bytes + at, sizeof process);
        if (reinterpret_cast<uintptr_t>(process.UniqueProcessId) == processId) {
            const size_t first = at + sizeof process;
            for (ULONG i = 0; i < process.NumberOfThreads; ++i) {
                const size_t entry = first + i * sizeof(SYSTEM_THREAD_INFORMATION);
                if (entry > size - sizeof(SYSTEM_THREAD_INFORMATION))
                    return TWalk::NotThere;
                SYSTEM_THREAD_INFORMATION thread;
                std::memcpy(&thread, bytes + entry, sizeof thread);
                if (each(thread))
                    return TWalk::Stopped;
            }
            return TWalk::AllSeen;
        }
        if (process.NextEntryOffset == 0)
            return TWalk::NotThere;
        at += process.NextEntryOffset;
    }
}

} // namespace

bool FindThreadInSnapshot(const void *snapshot, size_t size, uint32_t processId, uint32_t threadId,
                          uint32_t &state, uint32_t &waitReason) {
    return EachThreadOf(snapshot, size, processId, [&](const SYSTEM_THREAD_INFORMATION &thread) {
               if (reinterpret_cast<uintptr_t>(thread.ClientId.UniqueThread) != threadId)
                   return false;
               state = thread.ThreadState;
               waitReason = thread.WaitReason;
               return true;
           }) == TWalk::Stopped;
}

bool SnapshotGivesNoStates(const void *snapshot, size_t size, uint32_t processId) {
    int threads = 0;
    const TWalk walk =
        EachThreadOf(snapshot, size, processId, [&](const SYSTEM_THREAD_INFORMATION &thread) {
            ++threads;
            return thread.ThreadState != wtsInitialized;
        });
    return walk == TWalk::AllSeen && threads > 0;
}

namespace {

using TNtQuerySystemInformation = LONG(NTAPI *)(ULONG, PVOID, ULONG, PULONG);
constexpr ULONG SystemProcessInformationClass = 5;
constexpr LONG StatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

TNtQuerySystemInformation NtQuery() {
    static const auto query = reinterpret_cast<TNtQuerySystemInformation>(reinterpret_cast<void *>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    return query;
}

// The state of thread id of this process from a fresh snapshot; trsUnknown when none is read.
// One buffer, grown as the system needs, serves every caller in turn.
TThreadRunState SnapshotState(DWORD id) {
    // Once a snapshot has shown every thread of this process Initialized (wine's answer), the
    // system gives no states: no more snapshots, whose making costs the whole system's listing
    // at every look.
    static std::atomic<bool> noStates{false};
    const TNtQuerySystemInformation query = NtQuery();
    if (query == nullptr || noStates.load(std::memory_order_relaxed))
        return trsUnknown;
    static std::mutex guard;
    static std::vector<unsigned char> buffer(256 * 1024);
    std::lock_guard hold(guard);
    for (int attempt = 0; attempt < 4; ++attempt) {
        ULONG needed = 0;
        const LONG status = query(SystemProcessInformationClass, buffer.data(),
                                  static_cast<ULONG>(buffer.size()), &needed);
        if (status == StatusInfoLengthMismatch) {
            // Processes come and go between the calls: some room to spare.
            buffer.resize(std::max<size_t>(buffer.size() * 2, needed + needed / 4));
            continue;
        }
        if (status < 0)
            return trsUnknown;
        const size_t size = std::min<size_t>(needed, buffer.size());
        if (SnapshotGivesNoStates(buffer.data(), size, ::GetCurrentProcessId())) {
            noStates.store(true, std::memory_order_relaxed);
            return trsUnknown;
        }
        uint32_t state = 0, reason = 0;
        if (!FindThreadInSnapshot(buffer.data(), size, ::GetCurrentProcessId(), id, state, reason))
            return trsUnknown;
        return RunStateOfWindowsThread(state, reason);
    }
    return trsUnknown;
}

} // namespace

bool RaiseThreadPriority() {
    return ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_HIGHEST) != 0;
}

int64_t CurrentThreadId() {
    return static_cast<int64_t>(::GetCurrentThreadId());
}

TThreadRunState ThreadRunState(int64_t id) {
    if (id <= 0)
        return trsUnknown;
    return SnapshotState(static_cast<DWORD>(id));
}

TThreadSample SampleThread(int64_t id) {
    TThreadSample sample;
    if (id <= 0)
        return sample;
    sample.State = ThreadRunState(id);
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
