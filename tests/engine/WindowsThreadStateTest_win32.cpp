// The worker's scheduling state on Windows: the state mapping on the states and wait reasons
// Windows gives, the search of a process snapshot laid out as the system lays it out (thread
// entries after each process entry, the image name after them, entries linked by their offsets),
// and the live reading, where the system gives states at all.
#include "WindowsThreadState.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>
#include <windows.h>
#include <winternl.h>

namespace {

TEST(WindowsThreadState, MapsTheKernelStatesAsTheJudgmentNeedsThem) {
    // (ThreadState, WaitReason) pairs as the system's snapshot shows them for threads in those
    // states: a thread in a device call waits as Executive (0) or UserRequest (6), one sleeping
    // as DelayExecution (4); a preempted ready thread has WrPreempted (32) or WrDispatchInt (31).
    const struct {
        uint32_t State, Reason;
        TThreadRunState Want;
    } cases[] = {
        {1, 32, trsRunnable}, // Ready, preempted: waits for a processor
        {1, 31, trsRunnable}, // Ready
        {3, 0, trsRunnable},  // Standby: chosen to run next
        {7, 32, trsRunnable}, // DeferredReady
        {2, 0, trsRunnable},  // Running
        {5, 0, trsWaiting},   // Waiting, Executive: blocked in a driver
        {5, 6, trsWaiting},   // Waiting, UserRequest: WaitForSingleObject
        {5, 4, trsWaiting},   // Waiting, DelayExecution: Sleep
        {0, 0, trsUnknown},   // Initialized: what wine gives every thread
        {4, 0, trsUnknown},   // Terminated
        {6, 0, trsUnknown},   // Transition: its stack is paged out
        {9, 0, trsUnknown},   // WaitingForProcessSwap
        {99, 0, trsUnknown},  // anything a later Windows adds
    };
    for (const auto &c : cases)
        EXPECT_EQ(RunStateOfWindowsThread(c.State, c.Reason), c.Want)
            << "state " << c.State << ", wait reason " << c.Reason;
}

// A snapshot as the system writes it: per process its entry, its threads, then its image name,
// padded to 8 bytes; each entry's NextEntryOffset leads to the next, the last's is 0.
class Snapshot {
public:
    struct TThread {
        uint32_t Id, State, Reason;
    };
    void Add(uint32_t processId, const std::vector<TThread> &threads, const std::wstring &name) {
        const size_t threadsAt = sizeof(SYSTEM_PROCESS_INFORMATION);
        const size_t nameAt = threadsAt + threads.size() * sizeof(SYSTEM_THREAD_INFORMATION);
        const size_t nameBytes = (name.size() + 1) * sizeof(wchar_t);
        std::vector<unsigned char> entry((nameAt + nameBytes + 7) / 8 * 8);
        SYSTEM_PROCESS_INFORMATION p{};
        p.NumberOfThreads = static_cast<ULONG>(threads.size());
        p.UniqueProcessId = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(processId));
        std::memcpy(entry.data(), &p, sizeof p);
        for (size_t i = 0; i < threads.size(); ++i) {
            SYSTEM_THREAD_INFORMATION t{};
            t.ClientId.UniqueProcess = p.UniqueProcessId;
            t.ClientId.UniqueThread =
                reinterpret_cast<HANDLE>(static_cast<uintptr_t>(threads[i].Id));
            t.ThreadState = threads[i].State;
            t.WaitReason = threads[i].Reason;
            std::memcpy(entry.data() + threadsAt + i * sizeof t, &t, sizeof t);
        }
        std::memcpy(entry.data() + nameAt, name.c_str(), nameBytes);
        if (!Starts.empty()) {
            // The previous entry leads here.
            const auto next = static_cast<ULONG>(Bytes.size() - Starts.back());
            std::memcpy(Bytes.data() + Starts.back() +
                            offsetof(SYSTEM_PROCESS_INFORMATION, NextEntryOffset),
                        &next, sizeof next);
        }
        Starts.push_back(Bytes.size());
        Bytes.insert(Bytes.end(), entry.begin(), entry.end());
    }
    std::vector<unsigned char> Bytes;
    std::vector<size_t> Starts; // where each process entry begins
};

TEST(WindowsThreadState, FindsTheThreadOfTheProcessInASnapshot) {
    Snapshot s;
    s.Add(0, {{0, 2, 0}}, L"");                                             // the idle process
    s.Add(4, {{8, 5, 6}, {12, 1, 32}}, L"System");                          // thread 12 of another
    s.Add(4242, {{12, 5, 0}, {4300, 1, 32}, {4304, 2, 0}}, L"tolvane.exe"); // ours
    s.Add(5000, {{4400, 5, 4}}, L"notepad.exe");
    const struct {
        uint32_t Process, Thread;
        bool Found;
        uint32_t State, Reason;
    } cases[] = {
        {4242, 12, true, 5, 0}, // the same thread id in another process does not count
        {4242, 4300, true, 1, 32}, {4242, 4304, true, 2, 0},
        {5000, 4400, true, 5, 4}, // the last entry
        {4242, 4400, false, 0, 0}, {777, 12, false, 0, 0},
    };
    for (const auto &c : cases) {
        uint32_t state = 0, reason = 0;
        EXPECT_EQ(FindThreadInSnapshot(s.Bytes.data(), s.Bytes.size(), c.Process, c.Thread, state,
                                       reason),
                  c.Found)
            << c.Process << "/" << c.Thread;
        if (c.Found) {
            EXPECT_EQ(std::make_pair(state, reason), std::make_pair(c.State, c.Reason))
                << c.Process << "/" << c.Thread;
        }
    }
}

TEST(WindowsThreadState, ACutSnapshotIsNotReadPastItsEnd) {
    Snapshot s;
    s.Add(4, {{8, 5, 6}}, L"System");
    s.Add(4242, {{4300, 1, 32}, {4304, 2, 0}}, L"tolvane.exe");
    const size_t second = s.Starts[1];
    uint32_t state = 0, reason = 0;
    // Cut inside the second thread entry: the first is read, the second is not there.
    const size_t cut =
        second + sizeof(SYSTEM_PROCESS_INFORMATION) + sizeof(SYSTEM_THREAD_INFORMATION) + 8;
    std::vector<unsigned char> bytes(s.Bytes.begin(), s.Bytes.begin() + cut);
    EXPECT_TRUE(FindThreadInSnapshot(bytes.data(), bytes.size(), 4242, 4300, state, reason));
    EXPECT_FALSE(FindThreadInSnapshot(bytes.data(), bytes.size(), 4242, 4304, state, reason));
    // Cut inside the second process entry, and nothing at all.
    EXPECT_FALSE(FindThreadInSnapshot(s.Bytes.data(), second + 16, 4242, 4300, state, reason));
    EXPECT_FALSE(FindThreadInSnapshot(s.Bytes.data(), 0, 4, 8, state, reason));
}

// Wine lists every thread Initialized; Windows has at least the asking thread running. A snapshot
// without the process, or cut inside its entries, decides nothing.
TEST(WindowsThreadState, TellsASnapshotWithoutStates) {
    Snapshot s;
    s.Add(4, {{8, 5, 6}}, L"System");
    s.Add(4242, {{4300, 0, 0}, {4304, 0, 0}, {4308, 0, 0}}, L"tolvane.exe"); // wine's answer
    s.Add(5000, {{4400, 0, 0}, {4404, 2, 0}}, L"notepad.exe");               // a running one
    s.Add(6000, {{4500, 5, 6}, {4504, 0, 0}}, L"PELDAQ.exe");                // one is waiting
    s.Add(7000, {}, L"zombie.exe");                                          // no threads
    const struct {
        uint32_t Process;
        size_t Size;
        bool NoStates;
    } cases[] = {
        {4242, s.Bytes.size(), true},
        {5000, s.Bytes.size(), false},
        {6000, s.Bytes.size(), false},
        {7000, s.Bytes.size(), false},
        {777, s.Bytes.size(), false},
        // Cut inside the third thread of 4242: its state is not known.
        {4242,
         s.Starts[1] + sizeof(SYSTEM_PROCESS_INFORMATION) + 2 * sizeof(SYSTEM_THREAD_INFORMATION) +
             8,
         false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SnapshotGivesNoStates(s.Bytes.data(), c.Size, c.Process), c.NoStates)
            << c.Process << " in " << c.Size << " bytes";
}

// The system's own answer for threads of this process: the calling thread is running, and one
// blocked in a wait is waiting. Skipped where the system gives no states.
TEST(WindowsThreadState, ReadsTheStatesOfThisProcesssThreads) {
    if (ThreadRunState(CurrentThreadId()) == trsUnknown)
        GTEST_SKIP() << "the system gives no thread state (wine gives state 0 for every thread)";
    EXPECT_EQ(ThreadRunState(CurrentThreadId()), trsRunnable);
    HANDLE never = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(never, nullptr);
    std::atomic<int64_t> id{0};
    std::thread waiter([&] {
        id = CurrentThreadId();
        ::WaitForSingleObject(never, INFINITE);
    });
    while (id.load() == 0)
        std::this_thread::yield();
    // It is waiting once it has got into the wait; a generous guard against a hang only.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    TThreadRunState seen = trsUnknown;
    while ((seen = ThreadRunState(id.load())) != trsWaiting &&
           std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(seen, trsWaiting);
    ::SetEvent(never);
    waiter.join();
    ::CloseHandle(never);
}

} // namespace
