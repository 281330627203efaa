// Which test a chip reset is charged to, with the controller held between its steps and the
// worker held at the taking of a test's resets: each reset must go to the test during whose calls
// the device received it (from the test's open until its close returned), and one received
// between two tests to the next. The recording fake says where each reset was received.
#include "FakeDevice.h"
#include "StreamThreads.h"
#include "TestWave.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using TResetStep = TRunStats::TResetStep;

constexpr uint32_t Device = 2;
constexpr uint32_t Seed = 977;
// Hang guard only: every wait below ends at once in a working build.
constexpr auto Guard = 30s;

// Holds one thread at one point until the test lets it go on.
class TGate {
public:
    // Called by the held thread: blocks there while the gate is shut.
    void Pass() {
        std::unique_lock<std::mutex> hold(FLock);
        ++FArrived;
        FChanged.notify_all();
        FChanged.wait_for(hold, Guard, [this] { return FOpen; });
    }
    // Called by a thread that is not to be held: only says it came.
    void Note() {
        std::lock_guard<std::mutex> hold(FLock);
        ++FArrived;
        FChanged.notify_all();
    }
    bool WaitUntilArrived() {
        std::unique_lock<std::mutex> hold(FLock);
        return FChanged.wait_for(hold, Guard, [this] { return FArrived > 0; });
    }
    void Open() {
        std::lock_guard<std::mutex> hold(FLock);
        FOpen = true;
        FChanged.notify_all();
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    int FArrived = 0;
    bool FOpen = false;
};

// Notes when the worker has reached the taking of a given stream's resets, or holds it there.
struct TTakeWatch {
    int64_t Stream = 0;
    bool Hold = false;
    TGate Gate;
};

class ResetChargeTest : public ::testing::Test {
protected:
    void SetUp() override {
        StreamKind = skDAC;
        FakeDevice::Install();
        BuildWave(Wave);
        Stats = std::make_unique<TRunStats>();
    }
    void TearDown() override {
        ControllerGate.Open();
        Take.Gate.Open();
        if (Controller.joinable())
            Controller.join();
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

    void Start(int64_t maxTests) {
        Stats->Clear(500000.0, Seed);
        Stats->ResetStepHook = [this](TResetStep step) {
            if (HoldAt && step == *HoldAt)
                ControllerGate.Pass();
        };
        Stats->TakeHook = [this](int64_t stream) {
            if (stream == Take.Stream)
                Take.Hold ? Take.Gate.Pass() : Take.Gate.Note();
        };
        Thread = std::make_unique<TStreamThread>(*Stats);
        Thread->Wave = Wave;
        Thread->DeviceIndex = Device;
        Thread->ClockHz = 500000.0;
        Thread->MaxTests = maxTests;
        Thread->Resume();
    }

    // One reset as a controller issues it, on a thread of its own.
    void ResetFromTheController() {
        Controller = std::thread([this] { Stats->IssueReset(Device); });
    }

    // Each completed test's entry holds the resets the device received among its calls; those
    // received during the test the run ended in, or after it, are the run's uncharged remainder.
    void ExpectChargesAsTheDeviceReceivedThem() {
        const std::vector<double> opens = FakeDevice::OpenClocks();
        const std::vector<int64_t> received = FakeDevice::ResetStreams();
        const int64_t completed = Stats->Tests.load();
        ASSERT_GE(static_cast<int64_t>(opens.size()), completed);
        TRateStats expected{};
        int32_t remainder = 0;
        for (int64_t k = 0; k < completed; ++k)
            expected[static_cast<size_t>(RateIndexOf(opens[static_cast<size_t>(k)]))].Tests += 1;
        for (const int64_t stream : received) {
            if (stream <= completed)
                expected[static_cast<size_t>(RateIndexOf(opens[static_cast<size_t>(stream - 1)]))]
                    .Resets += 1;
            else
                ++remainder;
        }
        for (size_t k = 0; k < expected.size(); ++k) {
            EXPECT_EQ(Stats->RateStats[k].Tests, expected[k].Tests) << "index " << k;
            EXPECT_EQ(Stats->RateStats[k].Resets, expected[k].Resets) << "index " << k;
        }
        EXPECT_EQ(Stats->Resets.load(), remainder);
    }

    TARBWave Wave;
    std::unique_ptr<TRunStats> Stats;
    std::unique_ptr<TStreamThread> Thread;
    std::thread Controller;
    std::optional<TResetStep> HoldAt; // where the controller is held, if anywhere
    TGate ControllerGate;
    TTakeWatch Take;
};

// The controller decides on a reset in the first test and is held before the library's call
// while the worker goes on; the device receives the reset in the fourth test, stalled in its
// 50th frame, which the reset releases.
TEST_F(ResetChargeTest, AResetHeldBeforeItsCallGoesToTheTestItReachesTheDeviceIn) {
    FakeDevice::HoldFrame(3 * FramesPerTest + 50);
    // The first test goes on only once the controller is held.
    FakeDevice::OnFrame([this](int64_t frame) {
        if (frame == 10)
            ControllerGate.WaitUntilArrived();
    });
    HoldAt = TResetStep::BeforeCall;
    Start(4);
    ResetFromTheController();
    ASSERT_TRUE(ControllerGate.WaitUntilArrived());
    ASSERT_TRUE(FakeDevice::WaitUntilHeld(Guard));
    ControllerGate.Open();
    Controller.join();
    ASSERT_TRUE(Thread->WaitFor(Guard));
    ASSERT_EQ(Stats->Tests.load(), 4);
    EXPECT_EQ(FakeDevice::ResetStreams(), std::vector<int64_t>{4});
    ExpectChargesAsTheDeviceReceivedThem();
}

// The reset releases the last frame of the first test, and the controller is held after the
// library's call: the worker closes that test meanwhile, and the reset is still that test's.
TEST_F(ResetChargeTest, AResetThatReleasesATestsLastFrameIsThatTestsWhenItsCountComesLate) {
    FakeDevice::HoldFrame(FramesPerTest);
    HoldAt = TResetStep::Called;
    Take.Stream = 1;
    Start(2);
    ASSERT_TRUE(FakeDevice::WaitUntilHeld(Guard));
    ResetFromTheController();
    ASSERT_TRUE(ControllerGate.WaitUntilArrived());
    // The worker's frame is released and its stream closed: it is at the taking of its resets.
    ASSERT_TRUE(Take.Gate.WaitUntilArrived());
    ControllerGate.Open();
    Controller.join();
    ASSERT_TRUE(Thread->WaitFor(Guard));
    ASSERT_EQ(Stats->Tests.load(), 2);
    EXPECT_EQ(FakeDevice::ResetStreams(), std::vector<int64_t>{1});
    ExpectChargesAsTheDeviceReceivedThem();
}

// The worker is held after the first test's close returned, before it takes that test's resets;
// a reset issued then reaches the device between two tests and goes to the second.
TEST_F(ResetChargeTest, AResetBetweenTwoTestsGoesToTheNext) {
    Take.Stream = 1;
    Take.Hold = true;
    Start(2);
    ASSERT_TRUE(Take.Gate.WaitUntilArrived());
    Stats->IssueReset(Device);
    Take.Gate.Open();
    ASSERT_TRUE(Thread->WaitFor(Guard));
    ASSERT_EQ(Stats->Tests.load(), 2);
    EXPECT_EQ(FakeDevice::ResetStreams(), std::vector<int64_t>{2});
    ExpectChargesAsTheDeviceReceivedThem();
}

// Resets issued as fast as a controller can while tests end on a device that takes no time:
// every reset the device received is in exactly one figure.
TEST_F(ResetChargeTest, EveryResetIsCountedOnceWhileTestsEndAroundIt) {
    constexpr int64_t Tests = 3000;
    std::atomic<bool> over{false};
    std::atomic<int64_t> issued{0};
    Take.Stream = 1;
    Take.Hold = true; // the hammer has begun before the first test is taken
    Start(Tests);
    Controller = std::thread([&] {
        while (!over.load()) {
            Stats->IssueReset(Device);
            if (issued.fetch_add(1) == 0)
                Take.Gate.Open();
        }
    });
    ASSERT_TRUE(Thread->WaitFor(Guard));
    over.store(true);
    Controller.join();
    int64_t charged = 0;
    for (const TRateStat &stat : Stats->RateStats)
        charged += stat.Resets;
    EXPECT_EQ(Stats->Tests.load(), Tests);
    EXPECT_GT(issued.load(), 0);
    EXPECT_EQ(FakeDevice::ChipResets(), issued.load());
    EXPECT_EQ(charged, Stats->ChargedResets.load());
    EXPECT_EQ(charged + Stats->UnchargedResets.load() + Stats->Resets.load(), issued.load());
}

} // namespace
