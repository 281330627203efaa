// What the worker tests share: the fake device's index, the seed and a failing status, the
// statistics table checks, and the fixture that installs the fake device and runs a worker on it
// for one stream kind (a test's parameter).
#pragma once

#include "FakeDevice.h"
#include "StreamThreads.h"
#include "TestWave.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// Names the kind in test output (gtest would print the raw byte).
inline void PrintTo(TStreamKind kind, std::ostream *out) {
    *out << (kind == skDIO ? "skDIO" : kind == skDAC ? "skDAC" : "skNone");
}

inline void PrintTo(TWorkerEnd end, std::ostream *out) {
    *out << (end == weTestLimit      ? "weTestLimit"
             : end == weNotAnswering ? "weNotAnswering"
                                     : "weNone");
}

namespace worker_test {

using namespace std::chrono_literals;

inline constexpr uint32_t Device = 3;
inline constexpr uint32_t Seed = 20240611;
// A library status for a call the device did not carry out.
inline constexpr uint32_t Failure = 0x1F;
// Hang guard only: every wait below ends at once in a working build.
inline constexpr auto Guard = 30s;

inline bool AllZero(const TRateStats &stats) {
    for (const TRateStat &stat : stats)
        if (stat.Resets != 0 || stat.Tests != 0)
            return false;
    return true;
}

inline int64_t TotalTests(const TRateStats &stats) {
    int64_t total = 0;
    for (const TRateStat &stat : stats)
        total += stat.Tests;
    return total;
}

inline bool SameTable(const TRateStats &a, const TRateStats &b) {
    for (size_t k = 0; k < a.size(); ++k)
        if (a[k].Tests != b[k].Tests || a[k].Resets != b[k].Resets)
            return false;
    return true;
}

inline void ExpectEntries(const TRateStats &actual, const TRateStats &expected) {
    for (size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(actual[k].Tests, expected[k].Tests) << "index " << k;
        EXPECT_EQ(actual[k].Resets, expected[k].Resets) << "index " << k;
    }
}

// The entry a test opened at clockHz is charged to.
inline size_t EntryOf(double clockHz) {
    return static_cast<size_t>(RateIndexOf(clockHz));
}

class WorkerTest : public ::testing::TestWithParam<TStreamKind> {
protected:
    void SetUp() override {
        StreamKind = GetParam();
        FakeDevice::Install();
        BuildWave(Wave);
        Stats = std::make_unique<TRunStats>();
        Stats->PostRateChanged = [this](uintptr_t wParam, intptr_t lParam) {
            std::lock_guard<std::mutex> hold(NoticeLock);
            Notices.emplace_back(wParam, lParam);
        };
    }

    void TearDown() override {
        if (Thread) {
            Thread->Terminate();
            FakeDevice::Unblock();
            Thread->WaitFor(Guard);
            Thread.reset();
        }
        FakeDevice::OnFrame(nullptr);
        FakeDevice::Uninstall();
        StreamKind = skNone;
    }

    // The start sequence: clear the statistics for the first rate, then create, fill and resume.
    void Start(double clockHz) {
        Stats->Clear(clockHz, Seed);
        Thread = std::make_unique<TStreamThread>(*Stats);
        Thread->Wave = Wave;
        Thread->DeviceIndex = Device;
        Thread->ClockHz = clockHz;
        Thread->MaxTests = MaxTests;
        Thread->Period = Period;
        TStreamThread *worker = Thread.get();
        Thread->EndedByItself = [this, worker] {
            EndSeen.store(worker->End.load());
            DoneAtEnd.store(worker->Done.load());
            EndCalls.fetch_add(1);
        };
        Thread->Resume();
    }

    // Lets exactly `tests` tests complete, then terminates during the first frame of the next.
    void RunTests(double clockHz, int tests) {
        StartTests(clockHz, tests);
        FinishTests();
    }
    void StartTests(double clockHz, int tests) {
        FakeDevice::HoldFrame(int64_t{tests} * FramesPerTest + 1);
        Start(clockHz);
    }
    void FinishTests() {
        ASSERT_TRUE(FakeDevice::WaitUntilHeld(Guard));
        Thread->Terminate();
        FakeDevice::Release();
        ASSERT_TRUE(Thread->WaitFor(Guard));
        ASSERT_TRUE(Thread->Done.load(std::memory_order_acquire));
    }

    // A reset as the controller makes it: counted in Resets and ChipResets, then issued.
    void ResetAsTheController() { Stats->IssueReset(Device); }

    // Issues 0 to 3 resets in the middle of each test, as the window would during a stall.
    void IssueResetsMidTest(int64_t frame) {
        if ((frame - 1) % FramesPerTest != FramesPerTest / 2)
            return;
        const int64_t test = (frame - 1) / FramesPerTest + 1;
        const auto count = static_cast<int32_t>(test % 4);
        Stats->Resets.fetch_add(count);
        IssuedInTest[test] += count;
    }

    std::vector<std::pair<uintptr_t, intptr_t>> TakeNotices() {
        std::lock_guard<std::mutex> hold(NoticeLock);
        return Notices;
    }

    // The open and close calls of the current kind, opens carrying their clock.
    std::vector<std::string> ExpectedCycle() const {
        if (GetParam() == skDIO)
            return {"DIO_StreamOpen", "DIO_StreamSetClocks", "DIO_StreamClose"};
        return {"DACOutputOpen", "DACOutputClose"};
    }

    // Checks that the calls are `streams` open/close cycles of the current kind on Device.
    void ExpectStreamCycles(size_t streams) const {
        const std::vector<FakeDevice::TCall> calls = FakeDevice::Calls();
        const std::vector<std::string> cycle = ExpectedCycle();
        ASSERT_EQ(calls.size(), streams * cycle.size());
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].Name, cycle[i % cycle.size()]) << "call " << i;
            EXPECT_EQ(calls[i].Index, Device) << "call " << i;
        }
    }

    TARBWave Wave;
    std::unique_ptr<TRunStats> Stats; // outlives the worker
    std::unique_ptr<TStreamThread> Thread;
    int64_t MaxTests = 0;
    std::chrono::nanoseconds Period = SnapshotPeriod;

    std::mutex NoticeLock; // guards Notices
    std::vector<std::pair<uintptr_t, intptr_t>> Notices;
    // Resets that the frame hook issued per test (test numbers from 1); written on the worker
    // thread, read after the worker is done.
    std::map<int64_t, int32_t> IssuedInTest;
    // What the worker's EndedByItself saw; written on the worker.
    std::atomic<int> EndCalls{0};
    std::atomic<TWorkerEnd> EndSeen{weNone};
    std::atomic<bool> DoneAtEnd{false};
};

} // namespace worker_test
