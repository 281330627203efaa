// A run judged after every completed test (TSoakSettings::AfterTest) on the recording fake, whose
// tests take no time: the judgment is asked once per test, in order, with that test's figures,
// and the run ends with the test at which it says so, however fast the device goes. Free of Qt,
// so it also runs under the thread sanitizer.
#include "FakeDevice.h"
#include "LogReader.h"
#include "SoakRun.h"
#include "TestFiles.h"
#include "TestWave.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(RunEndTest, TheRunEndsWithTheTestAfterWhichTheJudgmentSaysSo) {
    TestFiles::TTempDir dir;
    ASSERT_TRUE(dir.Valid());
    FakeDevice::Install();
    StreamKind = skDAC;
    TARBWave wave;
    BuildWave(wave);
    // Each case: the test after which the judgment ends the run, and a test limit beside it.
    struct TCase {
        int64_t EndAt;
        int64_t MaxTests;
    } cases[] = {{1, 0}, {88, 0}, {500, 0}, {7, 7}};
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.EndAt);
        auto run = std::make_unique<TSoakRun>();
        std::vector<int64_t> asked; // written on the worker, read after the stop
        std::atomic<bool> ended{false};
        TSoakSettings settings;
        settings.Wave = wave;
        settings.StartHz = 4410000.0;
        settings.Seed = 1;
        settings.LogDir = dir.Path();
        settings.MaxTests = c.MaxTests;
        settings.AfterTest = [&asked, &c](int64_t tests, int64_t resets) {
            asked.push_back(tests);
            EXPECT_EQ(resets, 0);
            return tests >= c.EndAt;
        };
        settings.Notify = [&run, &ended] {
            if (run->EndedByItself())
                ended.store(true);
        };
        std::string error;
        ASSERT_TRUE(run->Start(settings, error)) << error;
        // Nothing drives the run but the worker's own end, so nothing polls the figures.
        const auto guard = std::chrono::steady_clock::now() + 30s;
        while (!ended.load() && std::chrono::steady_clock::now() < guard)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(ended.load());
        const TStopResult stop = run->Stop();
        EXPECT_EQ(stop.End, weAsked);
        ASSERT_EQ(static_cast<int64_t>(asked.size()), c.EndAt);
        for (size_t i = 0; i < asked.size(); ++i)
            EXPECT_EQ(asked[i], static_cast<int64_t>(i) + 1);
        EXPECT_EQ(run->Stats().Tests.load(), c.EndAt);
        EXPECT_EQ(FakeDevice::Frames() % FramesPerTest, 0);
        ASSERT_TRUE(stop.Written) << stop.Error;
        TRateStats table{};
        TLogError logError;
        ASSERT_TRUE(ReadRunLog(stop.LogPath.string(), table, logError))
            << LogErrorText(stop.LogName, logError);
        int64_t logged = 0;
        for (const TRateStat &stat : table)
            logged += stat.Tests;
        EXPECT_EQ(logged, c.EndAt);
    }
    FakeDevice::Uninstall();
    StreamKind = skNone;
}

} // namespace
