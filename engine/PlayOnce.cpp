// Single playback (PlayOnce) and the watch that releases it when the device stalls.
#include "SoakRun.h"
#include "SoakRunParts.h"

#include <condition_variable>
#include <mutex>
#include <thread>

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using SoakRunParts::LookFor;

namespace {

// Stands by while a single playback is inside the device. Each call the player makes is watched
// from its own start: once it has been under way for an interval and the stall judgment finds the
// player stuck in it, the helper resets the chip, which releases the call; then again an interval
// later. Joined when the playback is over.
class TPlaybackWatch {
public:
    TPlaybackWatch(uint32_t index, int intervalMs)
        : FPlayer(CurrentThreadId()), FInterval(intervalMs),
          FThread(&TPlaybackWatch::Run, this, index) {}
    TPlaybackWatch(const TPlaybackWatch &) = delete;
    TPlaybackWatch &operator=(const TPlaybackWatch &) = delete;
    ~TPlaybackWatch() { Over(); }

    // The player enters a call.
    void Enter() {
        {
            std::lock_guard<std::mutex> hold(FLock);
            ++FCall;
            FInside = true;
            FSince = Clock::now();
            FInCall = 0;
        }
        FChanged.notify_all();
    }
    // The player's call returned status: resets issued during it released it when it failed.
    void Leave(uint32_t status) {
        {
            std::lock_guard<std::mutex> hold(FLock);
            FInside = false;
            if (status != 0)
                FReleased += FInCall;
        }
        FChanged.notify_all();
    }

    // Ends the watch.
    void Over() {
        {
            std::lock_guard<std::mutex> hold(FLock);
            FOver = true;
        }
        FChanged.notify_all();
        if (FThread.joinable())
            FThread.join();
    }
    int Released() const { return FReleased; } // after Over
    int Issued() const { return FIssued; }     // after Over

private:
    void Run(uint32_t index) {
        std::unique_lock<std::mutex> hold(FLock);
        for (;;) {
            FChanged.wait(hold, [this] { return FOver || FInside; });
            if (FOver)
                return;
            const uint64_t call = FCall;
            const auto over = [this, call] { return FOver || !FInside || FCall != call; };
            if (FChanged.wait_until(hold, FSince + milliseconds(FInterval), over))
                continue;
            // Under way for an interval: is the player stuck, or only waiting for a processor?
            hold.unlock();
            const TJudgment judgment = JudgeStill(
                FPlayer,
                [this, &over] {
                    std::lock_guard<std::mutex> look(FLock);
                    return over();
                },
                LookFor(FInterval));
            hold.lock();
            if (!judgment.Stalled || over())
                continue; // moved on, or waiting for a processor: look again
            // Counted to the call before it is issued, so that a call returning meanwhile knows.
            ++FInCall;
            ++FIssued;
            FSince = Clock::now();
            hold.unlock();
            ResetDevice(index);
            hold.lock();
        }
    }

    const int64_t FPlayer; // the playing thread
    const int FInterval;   // ms
    std::mutex FLock;      // guards everything below
    std::condition_variable FChanged;
    bool FOver = false;
    bool FInside = false; // the player is inside a watched call
    uint64_t FCall = 0;   // calls entered so far
    Clock::time_point FSince;
    int FInCall = 0; // resets issued during the current call
    int FReleased = 0;
    int FIssued = 0;
    std::thread FThread; // last: starts once the members above exist
};

} // namespace

TPlayResult PlayOnce(uint32_t index, const TARBWave &wave, double rateHz, int factor) {
    TPlayResult result;
    result.OpenStatus = OpenStream(index, rateHz);
    TPlaybackWatch watch(index, CheckInterval(rateHz, factor));
    watch.Enter();
    result.FrameStatus = SendFrame(index, wave);
    watch.Leave(result.FrameStatus);
    watch.Enter();
    result.CloseStatus = CloseStream(index);
    watch.Leave(result.CloseStatus);
    watch.Over();
    result.Resets = watch.Released();
    result.Issued = watch.Issued();
    return result;
}
