// The stall judgment: whether a stream that has not moved for a while is really stuck (its worker
// blocked inside the device library, or running inside it without a frame completing), or only
// waiting for a processor that other work keeps busy. It counts only what happened inside one
// device call: its callers hand it a worker that was inside the same call at the start of the
// span it judges and still is (TWorkerView); a worker outside a call (waiting on the program's
// own locks, posting a notice) is never stalled, whatever its thread does. The watchdog's tick, the
// stop sequence's releases and Play Once's helper all ask it before a chip reset, so a busy machine
// cannot make any of them reset a healthy device. Free of Qt; the thread readings are the
// platform's (SampleThread in the WorkerThread_*.cpp files).
#pragma once

#include "StreamThreads.h"

#include <chrono>
#include <cstdint>
#include <functional>

// The worker as the judgment saw it.
enum class TWorkerState : uint8_t {
    Unknown,       // the platform does not tell
    Blocked,       // waiting inside a call, as for data to go out
    Running,       // using a processor without a frame completing: spinning in the library
    WaitingForCpu, // runnable, but not given a processor
    OutsideCall,   // not inside a device call, or not inside one call since the previous look
};

// "unknown", "blocked", "running", "waiting_for_cpu", "outside_call": the names the events file
// uses (a reset follows only the first three).
const char *WorkerStateName(TWorkerState state);

struct TJudgment {
    TWorkerState Worker = TWorkerState::Unknown;
    bool Moved = false;   // the stream moved on while the judgment looked
    bool Stalled = false; // a reset is due: blocked, running, or (where the platform does not
                          // tell) neither moving nor blocked within the look
};

// Processor time a thread may use inside a call without a frame completing before it counts as
// running there: a worker that is given a processor returns from a finished frame in microseconds.
constexpr std::chrono::microseconds SpinProof{500};

// Looks at the thread threadId for up to look, polling moved() (true once the stream has moved
// on), the thread's state and its processor time: blocked at once is stalled; processor time of
// SpinProof (or half the look, if less) without moving is running, stalled; still runnable at
// the end of the look without running is waiting for a processor, not stalled. Where the
// platform gives neither state nor times, the look is all there is: not moved within it is
// stalled (Unknown).
// moved() must also be true once the worker has left the call it is judged in, so that every
// reading the look takes is of the worker inside that call.
// first, when given, is a reading of the thread just taken inside the call (the caller's view),
// used as the look's first. since, when given, is a reading of the thread taken span ago, inside
// the same call, since when the stream has not moved: processor time of at least a quarter of
// the span (and SpinProof) used since then is running at once, without a look, as no healthy
// worker spends that long in one call.
TJudgment JudgeStill(int64_t threadId, const std::function<bool()> &moved,
                     std::chrono::steady_clock::duration look, const TThreadSample *since = nullptr,
                     std::chrono::steady_clock::duration span = {},
                     const TThreadSample *first = nullptr);

// The judgment of a worker that has not moved between two views of it (from, taken span ago, and
// now): outside a call, or in another call than at from, it is not stalled (OutsideCall); inside
// the one call all along, JudgeStill decides, with from's reading as since and now's as first.
// moved() as for JudgeStill.
TJudgment JudgeCall(int64_t threadId, const TWorkerView &from, const TWorkerView &now,
                    const std::function<bool()> &moved, std::chrono::steady_clock::duration look);
