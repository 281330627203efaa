// The run's stalls as the watchdog's ticks see them: their events, their count and their time.
#include "SoakRun.h"

#include <algorithm>
#include <cmath>

using Clock = std::chrono::steady_clock;

namespace {

int64_t Ns(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

double Seconds(Clock::duration d) {
    // To the millisecond, as the events file's other lengths.
    return std::round(std::chrono::duration<double>(d).count() * 1000.0) / 1000.0;
}

} // namespace

Clock::duration TSoakRun::CurrentStall() const {
    const int64_t since = FStallSince.load();
    if (since == 0)
        return Clock::duration::zero();
    return std::max(Clock::duration::zero(),
                    Clock::now().time_since_epoch() - std::chrono::nanoseconds(since));
}

Clock::duration TSoakRun::StallTime() const {
    return std::chrono::nanoseconds(FStats->StallNs.load()) + CurrentStall();
}

Clock::duration TSoakRun::LongestStall() const {
    return std::max<Clock::duration>(std::chrono::nanoseconds(FStats->LongestStallNs.load()),
                                     CurrentStall());
}

void TSoakRun::NoteStall(bool stalled, Clock::time_point now) {
    if (!stalled) {
        if (FStallSince.load() != 0)
            EndStall(now, "moved");
        return;
    }
    if (FStallSince.load() != 0)
        return;
    // The stream has not moved since the latest tick that saw it move.
    const Clock::time_point from = FLastProgress.load();
    const int64_t number = FStats->Stalls.fetch_add(1) + 1;
    FStallResets = 0;
    FStallFrames = FWorker->Frames.load(std::memory_order_relaxed);
    FStallSince.store(std::max<int64_t>(1, Ns(from)));
    const TResetEvent where = ResetEvent(TResetBy::Watchdog);
    FEvents.Post("stall", {{"stall", number},
                           {"test", where.Test},
                           {"rate_hz", where.RateHz},
                           {"frame", where.Frame},
                           {"still_s", Seconds(now - from)},
                           {"worker", where.Worker}});
}

void TSoakRun::EndStall(Clock::time_point now, const char *ended) {
    const int64_t since = FStallSince.exchange(0);
    if (since == 0)
        return;
    const Clock::duration length =
        std::max(Clock::duration::zero(), now.time_since_epoch() - std::chrono::nanoseconds(since));
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(length).count();
    // It left CurrentStall above before its time joins StallNs: a reader in between counts it
    // short for a moment, never twice.
    int64_t longest = FStats->LongestStallNs.load();
    while (ns > longest && !FStats->LongestStallNs.compare_exchange_weak(longest, ns)) {
    }
    FStats->StallNs.fetch_add(ns);
    FEvents.Post("stall_end", {{"stall", FStats->Stalls.load()},
                               {"length_s", Seconds(length)},
                               {"resets", FStallResets},
                               {"ended", ended}});
}
