#include "StallJudge.h"

#include "StreamThreads.h"

#include <algorithm>
#include <thread>

using Clock = std::chrono::steady_clock;

namespace {
constexpr auto Poll = std::chrono::microseconds(250);
}

const char *WorkerStateName(TWorkerState state) {
    switch (state) {
    case TWorkerState::Blocked:
        return "blocked";
    case TWorkerState::Running:
        return "running";
    case TWorkerState::WaitingForCpu:
        return "waiting_for_cpu";
    case TWorkerState::OutsideCall:
        return "outside_call";
    case TWorkerState::Unknown:
        break;
    }
    return "unknown";
}

TJudgment JudgeStill(int64_t threadId, const std::function<bool()> &moved, Clock::duration look,
                     const TThreadSample *since, Clock::duration span, const TThreadSample *first) {
    TJudgment judgment;
    const auto until = Clock::now() + look;
    // At least some processor time: a look of no length sees none.
    const int64_t spinNs = std::max<int64_t>(
        1,
        std::min<int64_t>(std::chrono::nanoseconds(SpinProof).count(),
                          std::chrono::duration_cast<std::chrono::nanoseconds>(look).count() / 2));
    const TThreadSample start = first != nullptr ? *first : SampleThread(threadId);
    TThreadSample latest = start;
    // Spinning through the whole span already: on a busy machine the look may be too short for
    // the worker to be given SpinProof of processor time again.
    const int64_t spanSpinNs =
        std::max<int64_t>(std::chrono::nanoseconds(SpinProof).count(),
                          std::chrono::duration_cast<std::chrono::nanoseconds>(span).count() / 4);
    if (since != nullptr && since->HasCpu && start.HasCpu &&
        start.CpuNs - since->CpuNs >= spanSpinNs && start.State != trsWaiting && !moved()) {
        judgment.Worker = TWorkerState::Running;
        judgment.Stalled = true;
        return judgment;
    }
    for (;;) {
        if (moved()) {
            judgment.Moved = true;
            return judgment;
        }
        if (latest.State == trsWaiting) {
            judgment.Worker = TWorkerState::Blocked;
            judgment.Stalled = true;
            return judgment;
        }
        if (latest.HasCpu && start.HasCpu && latest.CpuNs - start.CpuNs >= spinNs) {
            judgment.Worker = TWorkerState::Running;
            judgment.Stalled = true;
            return judgment;
        }
        if (Clock::now() >= until)
            break;
        std::this_thread::sleep_for(Poll);
        latest = SampleThread(threadId);
    }
    // Runnable all along without being given a processor (or without a reading of its time).
    if (latest.State == trsRunnable && latest.HasCpu) {
        judgment.Worker = TWorkerState::WaitingForCpu;
        return judgment;
    }
    // The platform tells no state: a thread that used no processor time may be blocked or
    // waiting; the timed look decides, as the only evidence there is.
    judgment.Stalled = true;
    return judgment;
}

TJudgment JudgeCall(int64_t threadId, const TWorkerView &from, const TWorkerView &now,
                    const std::function<bool()> &moved, Clock::duration look) {
    if (!now.Inside || !from.SameCallAs(now)) {
        // Between calls (the program's own work, or its locks), or in a call begun since from:
        // that call has not been under way for the span, and what the thread did before it was
        // not the device's.
        TJudgment judgment;
        judgment.Worker = TWorkerState::OutsideCall;
        return judgment;
    }
    const bool sampled = now.Sample.State != trsUnknown || now.Sample.HasCpu;
    return JudgeStill(threadId, moved, look, from.Sample.HasCpu ? &from.Sample : nullptr,
                      now.At - from.At, sampled ? &now.Sample : nullptr);
}
