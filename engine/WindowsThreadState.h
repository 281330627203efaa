// How Windows tells a thread's scheduling state, read as its own tools read it: the system's
// process snapshot (NtQuerySystemInformation with SystemProcessInformation) lists each thread with
// its ThreadState and WaitReason. Windows only; WorkerThread_win32.cpp reads the worker's state
// through it, and the tests feed it snapshots laid out as Windows gives them.
#pragma once

#include "StreamThreads.h"

#include <cstddef>
#include <cstdint>

// The kernel's thread states (KTHREAD_STATE) as the snapshot gives them.
enum TWindowsThreadState : uint32_t {
    wtsInitialized = 0,
    wtsReady = 1,
    wtsRunning = 2,
    wtsStandby = 3,
    wtsTerminated = 4,
    wtsWaiting = 5,
    wtsTransition = 6,
    wtsDeferredReady = 7,
};

// Ready, Standby and DeferredReady wait for a processor and Running has one (trsRunnable);
// Waiting is blocked (trsWaiting). Initialized, the state wine gives every thread, and the rest
// tell nothing the judgment can use (trsUnknown).
TThreadRunState RunStateOfWindowsThread(uint32_t threadState, uint32_t waitReason);

// Finds thread threadId of process processId in a SystemProcessInformation snapshot of size
// bytes; sets state and waitReason and returns true when it is there. Walks the entries by their
// own offsets and never reads past size.
bool FindThreadInSnapshot(const void *snapshot, size_t size, uint32_t processId, uint32_t threadId,
                          uint32_t &state, uint32_t &waitReason);

// True when every thread of process processId in the snapshot reads Initialized, as under wine,
// which keeps no thread states: the system gives none, where a live process always has a thread
// running (the one that asked). False when the process is not there or its entries are cut.
bool SnapshotGivesNoStates(const void *snapshot, size_t size, uint32_t processId);
