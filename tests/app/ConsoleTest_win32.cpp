// The Windows console handler against the end of its TEndSignals: a close event waits for the
// program's end and is then let go, a handler inside the program's callback holds the end back,
// and an event after the end is left to the system without touching what the object owned.
#include "Console.h"
#include "ConsoleEvents_win32.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Generous: only a hang guard.
constexpr auto Guard = std::chrono::seconds(60);

struct TCalls {
    std::mutex Lock;
    std::condition_variable Changed;
    int Count = 0;
    int Last = 0;
    bool Hold = false; // the callback waits while set

    void Call(int signum) {
        std::unique_lock<std::mutex> hold(Lock);
        ++Count;
        Last = signum;
        Changed.notify_all();
        Changed.wait_for(hold, Guard, [this] { return !Hold; });
    }
    bool WaitForCount(int count) {
        std::unique_lock<std::mutex> hold(Lock);
        return Changed.wait_for(hold, Guard, [&] { return Count >= count; });
    }
};

TEST(ConsoleHandler, CtrlCCallsTheProgramAndReturns) {
    TCalls calls;
    {
        TEndSignals signals([&](int signum) { calls.Call(signum); });
        EXPECT_EQ(DeliverConsoleEvent(CTRL_C_EVENT), TRUE);
        EXPECT_EQ(calls.Count, 1);
        EXPECT_EQ(calls.Last, SIGINT);
    }
    // Gone: the event is the system's again, and the program is not called.
    EXPECT_EQ(DeliverConsoleEvent(CTRL_C_EVENT), FALSE);
    EXPECT_EQ(DeliverConsoleEvent(CTRL_CLOSE_EVENT), FALSE);
    EXPECT_EQ(calls.Count, 1);
}

TEST(ConsoleHandler, CloseWaitsForTheEndThenReturns) {
    TCalls calls;
    auto signals = std::make_unique<TEndSignals>([&](int signum) { calls.Call(signum); });
    std::atomic<bool> returned{false};
    BOOL result = FALSE;
    std::thread system([&] {
        result = DeliverConsoleEvent(CTRL_CLOSE_EVENT);
        returned.store(true);
    });
    ASSERT_TRUE(calls.WaitForCount(1));
    EXPECT_EQ(calls.Last, SIGTERM);
    // Until the program's end the handler stays, or the system would end the process.
    EXPECT_FALSE(returned.load());
    signals.reset();
    system.join();
    EXPECT_EQ(result, TRUE);
    EXPECT_EQ(DeliverConsoleEvent(CTRL_SHUTDOWN_EVENT), FALSE);
}

TEST(ConsoleHandler, TheEndWaitsForAHandlerInsideTheProgram) {
    TCalls calls;
    calls.Hold = true;
    auto signals = std::make_unique<TEndSignals>([&](int signum) { calls.Call(signum); });
    std::thread system([] { DeliverConsoleEvent(CTRL_LOGOFF_EVENT); });
    ASSERT_TRUE(calls.WaitForCount(1));
    std::atomic<bool> ended{false};
    std::thread end([&] {
        signals.reset();
        ended.store(true);
    });
    // The callback is still running: the end may not free what it uses.
    EXPECT_FALSE(ended.load());
    {
        std::lock_guard<std::mutex> hold(calls.Lock);
        calls.Hold = false;
    }
    calls.Changed.notify_all();
    end.join();
    system.join();
    EXPECT_TRUE(ended.load());
    // A second program's handler works as the first did.
    TEndSignals again([&](int signum) { calls.Call(signum); });
    EXPECT_EQ(DeliverConsoleEvent(CTRL_BREAK_EVENT), TRUE);
    EXPECT_EQ(calls.Last, SIGBREAK);
}

} // namespace
