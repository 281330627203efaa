// Streaming on the stand-in: frame pacing, stalls and the resets that release them, the fault
// model, the call record, and calls from several threads at once.
#include "SimTestSupport.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

using Seconds = std::chrono::duration<double>;

std::string Config(const std::string &devices, const std::string &faults, const TempFile &record) {
    return devices + ";" + faults + ";record=" + record.Path();
}

// Position of the first record line whose text equals text, or -1.
long Find(const std::vector<RecordLine> &lines, const std::string &text, size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].Text == text)
            return static_cast<long>(i);
    return -1;
}

TEST(SimPacing, FramesTakeAtLeastTheirIdealTime) {
    struct Case {
        bool Dio;
        double Clock;
        uint32_t Points;
        int Frames;
    } cases[] = {
        {false, 100000, 2000, 10},  // 0.2 s
        {true, 441000, 11264, 8},   // about 0.204 s
        {false, 4410000, 11264, 50} // about 0.128 s
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.Dio ? "DIO" : "DAC") + " at " + std::to_string(c.Clock));
        ASSERT_EQ(PELDAQSim_Configure("device=1:0x800D:dio;device=2:0x8068:dac;stall=none"), 0);
        uint32_t index = c.Dio ? 1 : 2;
        std::vector<uint16_t> frame(c.Points, 100);
        ASSERT_EQ(OpenStream(index, c.Dio, c.Clock), 0u);
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < c.Frames; ++i)
            ASSERT_EQ(SendFrame(index, c.Dio, frame), 0u);
        Seconds took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(CloseStream(index, c.Dio), 0u);

        double ideal = c.Frames * c.Points / c.Clock;
        EXPECT_GE(took.count(), ideal);
        EXPECT_LT(took.count(), ideal + 30) << "hang guard";
    }
}

TEST(SimPacing, InstantFramesTakeNoTime) {
    ASSERT_EQ(PELDAQSim_Configure("device=0:0x8068:dac;stall=none;instant=1"), 0);
    // 2000 frames of 11264 points at 44100 Hz would take more than 8 minutes of real time.
    int sent = 0;
    Background worker([&] {
        std::vector<uint16_t> frame(11264, 3);
        if (OpenStream(0, false, 44100) != 0)
            return;
        for (int i = 0; i < 2000; ++i)
            sent += SendFrame(0, false, frame) == 0;
        CloseStream(0, false);
    });
    EXPECT_TRUE(worker.Finish(60s));
    EXPECT_EQ(sent, 2000);
}

// A stalled call blocks (or spins, stall.kind=spin) until a reset from another thread releases
// it; the released call returns non-zero. After a released frame the stream is still open; a
// released close has closed it.
TEST(SimReset, ReleasesStalledFrameAndClose) {
    struct Case {
        const char *Name;
        bool Dio;
        bool StallClose; // else the first frame stalls
        const char *Kind;
    } cases[] = {
        {"DAC frame", false, false, "block"},         {"DIO frame", true, false, "block"},
        {"DAC close", false, true, "block"},          {"DIO close", true, true, "block"},
        {"DAC frame spinning", false, false, "spin"}, {"DIO close spinning", true, true, "spin"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        TempFile record;
        const std::string faults =
            std::string(c.StallClose ? "stall=none;instant=1;close.every=2"
                                     : "stall=none;instant=1;stall.frames=1") +
            ";stall.kind=" + c.Kind;
        ASSERT_EQ(PELDAQSim_Configure(
                      Config("device=4:0x800F:dio;device=6:0x8068:dac", faults, record).c_str()),
                  0);
        uint32_t index = c.Dio ? 4 : 6;
        std::string frameFn = c.Dio ? "DIO_StreamFrame" : "DACOutputFrameRaw";
        std::string closeFn = c.Dio ? "DIO_StreamClose" : "DACOutputClose";
        std::string stalledFn = c.StallClose ? closeFn : frameFn;

        std::vector<uint32_t> statuses; // of the calls after the stall, in order
        uint32_t stalled = 0;
        Background worker([&] {
            std::vector<uint16_t> frame(100, 9);
            if (c.StallClose) {
                OpenStream(index, c.Dio, 44100);
                CloseStream(index, c.Dio); // close 1
                OpenStream(index, c.Dio, 44100);
                stalled = CloseStream(index, c.Dio); // close 2 stalls
                statuses.push_back(OpenStream(index, c.Dio, 44100));
                statuses.push_back(SendFrame(index, c.Dio, frame));
            } else {
                OpenStream(index, c.Dio, 44100);
                stalled = SendFrame(index, c.Dio, frame); // frame 1 stalls
                statuses.push_back(SendFrame(index, c.Dio, frame));
            }
            statuses.push_back(CloseStream(index, c.Dio));
        });
        std::string stallLine = "stall " + stalledFn + " " + std::to_string(index);
        ASSERT_TRUE(WaitUntil([&] { return HasLine(record, stallLine); }));
        EXPECT_FALSE(worker.Done());
        EXPECT_EQ(PELDAQ_ResetChip(index), 0u);
        ASSERT_TRUE(worker.Finish());

        EXPECT_NE(stalled, 0u);
        EXPECT_EQ(statuses, std::vector<uint32_t>(statuses.size(), 0u));
        // Stall, then the reset, then the released call's own line.
        auto lines = ParseRecord(record.Lines());
        long stall = Find(lines, stallLine);
        long reset = Find(lines, "PELDAQ_ResetChip " + std::to_string(index) + " = 0");
        ASSERT_GE(stall, 0);
        ASSERT_GT(reset, stall);
        ASSERT_LT(static_cast<size_t>(reset + 1), lines.size());
        EXPECT_EQ(lines[reset + 1].Fields.front(), stalledFn);
        EXPECT_NE(lines[reset + 1].Fields.back(), "0");
    }
}

TEST(SimReset, CutsShortAFrameWaitingOutItsTime) {
    ASSERT_EQ(PELDAQSim_Configure("device=0:0x8068:dac;stall=none"), 0);
    ASSERT_EQ(OpenStream(0, false, 1000), 0u);
    uint32_t status = 0;
    Background worker([&] {
        std::vector<uint16_t> frame(1000000, 1); // 1000 s at 1000 Hz
        status = SendFrame(0, false, frame);
    });
    // A reset before the frame has started is only recorded, so keep resetting until it returns.
    bool released = WaitUntil([&] {
        PELDAQ_ResetChip(0);
        return worker.Done();
    });
    EXPECT_TRUE(released);
    EXPECT_TRUE(worker.Finish(1s));
    EXPECT_NE(status, 0u);
    EXPECT_EQ(CloseStream(0, false), 0u) << "the stream stays open after a reset";
}

// A device plays from a one-frame buffer: a frame that arrives within one frame time of the
// previous frame's end is chained on that end, so a caller that comes back a little late loses
// nothing. Frames of 1 s; the caller waits 0.5 s after the first frame before the second, which,
// chained, then takes about half a frame time; started anew from its call, as an unbuffered
// device would, it takes a whole one. Should the machine hold the caller up past the buffer's
// reach, the round proves nothing and is repeated.
TEST(SimPacing, AFrameWithinOneFrameTimeIsChainedOnThePreviousEnd) {
    ASSERT_EQ(PELDAQSim_Configure("device=0:0x8068:dac;stall=none"), 0);
    std::vector<uint16_t> frame(10000, 5); // 1 s at 10 000 Hz
    const auto frameTime = 1000ms;
    bool judged = false;
    for (int round = 0; round < 10 && !judged; ++round) {
        ASSERT_EQ(OpenStream(0, false, 10000), 0u);
        const auto firstStart = std::chrono::steady_clock::now();
        ASSERT_EQ(SendFrame(0, false, frame), 0u);
        std::this_thread::sleep_for(frameTime / 2);
        const auto secondStart = std::chrono::steady_clock::now();
        ASSERT_EQ(SendFrame(0, false, frame), 0u);
        const auto secondEnd = std::chrono::steady_clock::now();
        ASSERT_EQ(CloseStream(0, false), 0u);
        // The first frame ended no earlier than one frame time after its call began; a second
        // call later than one more frame time may have found the device run dry.
        if (secondStart - firstStart > frameTime * 2 - 50ms)
            continue;
        judged = true;
        EXPECT_LT(secondEnd - secondStart, frameTime);
    }
    EXPECT_TRUE(judged) << "the machine never let the caller back within a frame time";
}

// resets=2: the first reset leaves the stall in place; a reset while nothing is blocked counts
// towards no later stall.
TEST(SimReset, StallNeedsTheConfiguredNumberOfResets) {
    TempFile record;
    ASSERT_EQ(PELDAQSim_Configure(Config("device=8:0x800C:dio",
                                         "stall=none;instant=1;stall.frames=1;resets=2", record)
                                      .c_str()),
              0);
    EXPECT_EQ(PELDAQ_ResetChip(8), 0u); // idle: just recorded
    ASSERT_EQ(OpenStream(8, true, 4410000), 0u);
    uint32_t status = 0;
    Background worker([&] {
        std::vector<uint16_t> frame(64, 2);
        status = SendFrame(8, true, frame);
    });
    ASSERT_TRUE(WaitUntil([&] { return HasLine(record, "stall DIO_StreamFrame 8"); }));
    EXPECT_EQ(PELDAQ_ResetChip(8), 0u);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(worker.Done()) << "one reset released a stall that needs two";
    EXPECT_EQ(PELDAQ_ResetChip(8), 0u);
    EXPECT_TRUE(worker.Finish());
    EXPECT_NE(status, 0u);

    auto lines = ParseRecord(record.Lines());
    long stall = Find(lines, "stall DIO_StreamFrame 8");
    long first = Find(lines, "PELDAQ_ResetChip 8 = 0", static_cast<size_t>(stall));
    long second = Find(lines, "PELDAQ_ResetChip 8 = 0", static_cast<size_t>(first + 1));
    ASSERT_GE(stall, 0);
    ASSERT_GT(first, stall);
    ASSERT_GT(second, first);
    ASSERT_LT(static_cast<size_t>(second + 1), lines.size());
    EXPECT_EQ(lines[second + 1].Fields.front(), "DIO_StreamFrame");
}

// Runs streams x frames on one device while another thread keeps resetting it, so every stall is
// released soon after it starts.
void StreamWhileResetting(uint32_t index, bool dio, double clock, int streams, int frames) {
    Background worker([=] {
        std::vector<uint16_t> frame(32, 5);
        for (int s = 0; s < streams; ++s) {
            OpenStream(index, dio, clock);
            for (int f = 0; f < frames; ++f)
                SendFrame(index, dio, frame);
            CloseStream(index, dio);
        }
    });
    WaitUntil([&] {
        PELDAQ_ResetChip(index);
        std::this_thread::sleep_for(200us);
        return worker.Done();
    });
    EXPECT_TRUE(worker.Finish(1s));
}

struct Stalled {
    std::vector<uint64_t> Frames; // numbers of the frame calls that stalled, counted from 1
    std::vector<uint64_t> Closes; // likewise for close calls
};

// Reads the stalled calls of one device off the record: a call stalled when its stall line came
// before its own line. Stalled calls must have failed, all others succeeded.
Stalled StalledCalls(const TempFile &record, bool dio, uint32_t index) {
    const std::string frameFn = dio ? "DIO_StreamFrame" : "DACOutputFrameRaw";
    const std::string closeFn = dio ? "DIO_StreamClose" : "DACOutputClose";
    const std::string at = std::to_string(index);
    Stalled out;
    uint64_t frames = 0;
    uint64_t closes = 0;
    std::string pending;
    for (const RecordLine &r : ParseRecord(record.Lines())) {
        if (r.Fields.size() == 3 && r.Fields[0] == "stall" && r.Fields[2] == at) {
            EXPECT_EQ(pending, "") << "two stalls at once";
            pending = r.Fields[1];
            continue;
        }
        if (r.Fields.size() < 2 || r.Fields[1] != at ||
            (r.Fields[0] != frameFn && r.Fields[0] != closeFn))
            continue;
        bool isFrame = r.Fields[0] == frameFn;
        uint64_t n = isFrame ? ++frames : ++closes;
        if (pending == r.Fields[0]) {
            (isFrame ? out.Frames : out.Closes).push_back(n);
            EXPECT_NE(r.Fields.back(), "0") << r.Text;
            pending.clear();
        } else {
            EXPECT_EQ(r.Fields.back(), "0") << r.Text;
        }
    }
    EXPECT_EQ(pending, "") << "a stalled call never returned";
    return out;
}

// Frames are counted over the device's life, across streams: three streams of three frames are
// frames 1..9 and closes 1..3.
TEST(SimFaults, DeterministicStallsHitTheCountedCalls) {
    struct Case {
        const char *Faults;
        std::vector<uint64_t> Frames;
        std::vector<uint64_t> Closes;
    } cases[] = {
        {"", {}, {}},
        {"stall.every=4", {4, 8}, {}},
        {"stall.frames=9,1,5", {1, 5, 9}, {}},
        {"stall.every=3;stall.frames=2,3", {2, 3, 6, 9}, {}},
        {"close.every=2", {}, {2}},
        {"stall.every=5;close.every=1", {5}, {1, 2, 3}},
        {"stall.frames=4;resets=3", {4}, {}},
    };
    for (const Case &c : cases) {
        for (bool dio : {false, true}) {
            SCOPED_TRACE(std::string(dio ? "DIO, " : "DAC, ") + c.Faults);
            TempFile record;
            std::string faults = std::string("stall=none;instant=1;") + c.Faults;
            ASSERT_EQ(
                PELDAQSim_Configure(
                    Config("device=3:0x800D:dio;device=7:0x8068:dac", faults, record).c_str()),
                0);
            uint32_t index = dio ? 3 : 7;
            StreamWhileResetting(index, dio, 44100, 3, 3);
            Stalled got = StalledCalls(record, dio, index);
            EXPECT_EQ(got.Frames, c.Frames);
            EXPECT_EQ(got.Closes, c.Closes);
        }
    }
}

TEST(SimFaults, RandomStallsFollowChanceClockAndSeed) {
    auto run = [](const std::string &faults, double clock, int frames) {
        TempFile record;
        EXPECT_EQ(PELDAQSim_Configure(
                      Config("device=7:0x8068:dac", "instant=1;" + faults, record).c_str()),
                  0);
        StreamWhileResetting(7, false, clock, 1, frames);
        return StalledCalls(record, false, 7).Frames;
    };
    std::vector<uint64_t> all(100);
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = i + 1;

    // Probability chance x clock / 4410000: 1 at the top clock, none without random stalls.
    EXPECT_EQ(run("chance=1", 4410000, 100), all);
    EXPECT_EQ(run("stall=none;chance=1", 4410000, 100), std::vector<uint64_t>{});
    // Half at half the clock: 400 frames give 200 +- 10 (one standard deviation).
    size_t half = run("chance=1;seed=3", 2205000, 400).size();
    EXPECT_GT(half, 120u);
    EXPECT_LT(half, 280u);
    // The default 0.0005 at the top clock: about 10 in 20000.
    size_t rare = run("", 4410000, 20000).size();
    EXPECT_GT(rare, 0u);
    EXPECT_LT(rare, 40u);
    // The seed decides which frames stall.
    auto seeded = run("chance=0.5;seed=11", 4410000, 200);
    EXPECT_EQ(run("chance=0.5;seed=11", 4410000, 200), seeded);
    EXPECT_NE(run("chance=0.5;seed=12", 4410000, 200), seeded);
}

TEST(SimFaults, GoneDeviceFailsEveryCallFromItsFrame) {
    TempFile record;
    ASSERT_EQ(PELDAQSim_Configure(Config("device=4:0x8068:dac;device=7:0x800C:dio",
                                         "stall=none;instant=1;gone.at=3", record)
                                      .c_str()),
              0);
    std::vector<uint16_t> frame(16, 4);
    ASSERT_EQ(OpenStream(4, false, 44100), 0u);
    EXPECT_EQ(SendFrame(4, false, frame), 0u);
    EXPECT_EQ(SendFrame(4, false, frame), 0u);
    EXPECT_NE(SendFrame(4, false, frame), 0u) << "frame 3 is where the device goes";
    EXPECT_EQ(GetDevices(), 1u << 7);
    uint32_t productId = 0;
    EXPECT_NE(QueryDeviceInfo(4, &productId, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_NE(SendFrame(4, false, frame), 0u);
    EXPECT_NE(CloseStream(4, false), 0u);
    EXPECT_NE(PELDAQ_ResetChip(4), 0u);
    EXPECT_NE(DACSetBoardRange(4, 0), 0u);
    EXPECT_NE(OpenStream(4, false, 44100), 0u);

    // The other device counts its own frames.
    ASSERT_EQ(OpenStream(7, true, 44100), 0u);
    EXPECT_EQ(SendFrame(7, true, frame), 0u);
    EXPECT_EQ(SendFrame(7, true, frame), 0u);
    EXPECT_NE(SendFrame(7, true, frame), 0u);
    EXPECT_EQ(GetDevices(), 0u);

    auto lines = ParseRecord(record.Lines());
    ASSERT_GE(Find(lines, "DACOutputFrameRaw 4 16 4 = 0"), 0);
    long third = Find(lines, "DACOutputFrameRaw 4 16 4 = 0",
                      static_cast<size_t>(Find(lines, "DACOutputFrameRaw 4 16 4 = 0") + 1)) +
                 1;
    ASSERT_GT(third, 0);
    EXPECT_EQ(lines[third].Fields.front(), "DACOutputFrameRaw");
    EXPECT_NE(lines[third].Fields.back(), "0");
}

TEST(SimFaults, FaultsOfOneDeviceLeaveTheOthersHealthy) {
    TempFile record;
    ASSERT_EQ(PELDAQSim_Configure(Config("device=4:0x8068:dac;device=7:0x8068:dac",
                                         "stall=none;instant=1;gone.at=3;faults.device=7", record)
                                      .c_str()),
              0);
    std::vector<uint16_t> frame(16, 4);
    ASSERT_EQ(OpenStream(4, false, 44100), 0u);
    ASSERT_EQ(OpenStream(7, false, 44100), 0u);
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(SendFrame(4, false, frame), 0u) << "frame " << i << " of the healthy device";
        if (i >= 3)
            EXPECT_NE(SendFrame(7, false, frame), 0u) << "frame " << i << " of the faulty one";
        else
            EXPECT_EQ(SendFrame(7, false, frame), 0u) << "frame " << i << " of the faulty one";
    }
    EXPECT_EQ(GetDevices(), 1u << 4);
}

TEST(SimRecord, OneLinePerCallWithArgumentsAndStatus) {
    TempFile record;
    {
        std::FILE *f = std::fopen(record.Path().c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("earlier run\n", f);
        std::fclose(f);
    }
    ASSERT_EQ(PELDAQSim_Configure(
                  Config("device=2:0x800E:dio;device=5:0x8068:dac", "stall=none;instant=1", record)
                      .c_str()),
              0);
    uint32_t productId = 0;
    char name[256];
    uint32_t size = 256;
    uint8_t mask = 0x08;
    uint32_t data = 0xFFFFFFFF;
    double read = 0.1;
    double write = 44100.5;
    double clock = 4000000.25;
    uint16_t dioFrame[] = {7, 8, 9};
    std::vector<uint16_t> dacFrame(11264, 1);
    dacFrame[0] = 32766;
    uint32_t transferred = 0;

    EXPECT_EQ(GetDevices(), 0x24u);
    EXPECT_EQ(QueryDeviceInfo(2, &productId, &size, name, nullptr, nullptr), 0u);
    EXPECT_EQ(QueryDeviceInfo(5, &productId, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(DIO_Configure(2, 0, &mask, &data), 0u);
    EXPECT_EQ(DIO_StreamOpen(2, 0), 0u);
    EXPECT_EQ(DIO_StreamSetClocks(2, &read, &write), 0u);
    EXPECT_EQ(DIO_StreamFrame(2, 3, dioFrame, &transferred), 0u);
    EXPECT_EQ(transferred, 3u);
    EXPECT_EQ(DIO_StreamClose(2), 0u);
    EXPECT_EQ(DACSetBoardRange(5, 0), 0u);
    EXPECT_EQ(DACOutputOpen(5, &clock), 0u);
    EXPECT_EQ(DACOutputFrameRaw(5, 11264, dacFrame.data()), 0u);
    EXPECT_EQ(DACOutputClose(5, 0xFFFFFFFF), 0u);
    EXPECT_EQ(PELDAQ_ResetChip(5), 0u);
    EXPECT_NE(DIO_StreamFrame(OnlyDevice, 3, dioFrame, &transferred), 0u);

    const std::vector<std::string> expected = {
        "earlier run",
        "1 GetDevices = 0x00000024",
        "2 QueryDeviceInfo 2 256 = 0",
        "3 QueryDeviceInfo 5 - = 0",
        "4 DIO_Configure 2 0x00 0x08 0xFFFFFFFF = 0",
        "5 DIO_StreamOpen 2 0 = 0",
        "6 DIO_StreamSetClocks 2 0.10000000000000001 44100.5 = 0",
        "7 DIO_StreamFrame 2 3 7 = 0",
        "8 DIO_StreamClose 2 = 0",
        "9 DACSetBoardRange 5 0 = 0",
        "10 DACOutputOpen 5 4000000.25 = 0",
        "11 DACOutputFrameRaw 5 11264 32766 = 0",
        "12 DACOutputClose 5 4294967295 = 0",
        "13 PELDAQ_ResetChip 5 = 0",
    };
    std::vector<std::string> lines = record.Lines();
    ASSERT_EQ(lines.size(), expected.size() + 1);
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(lines[i], expected[i]);
    // A failing call: the index as given and a non-zero status.
    EXPECT_EQ(lines.back().rfind("14 DIO_StreamFrame 4294967293 3 7 = ", 0), 0u) << lines.back();
    EXPECT_NE(lines.back(), "14 DIO_StreamFrame 4294967293 3 7 = 0");

    // A new configuration appends and counts from 1 again.
    ASSERT_EQ(
        PELDAQSim_Configure(Config("device=2:0x800E:dio", "stall=none;instant=1", record).c_str()),
        0);
    EXPECT_EQ(PELDAQ_ResetChip(2), 0u);
    lines = record.Lines();
    ASSERT_EQ(lines.size(), expected.size() + 2);
    EXPECT_EQ(lines.back(), "1 PELDAQ_ResetChip 2 = 0");
}

TEST(SimConcurrency, ReconfigurationReleasesBlockedCalls) {
    TempFile record;
    ASSERT_EQ(
        PELDAQSim_Configure(Config("device=1:0x8068:dac;device=2:0x800E:dio;device=3:0x8068:slow",
                                   "stall=none;stall.frames=2;close.every=2", record)
                                .c_str()),
        0);
    uint32_t stalledFrame = 0;
    uint32_t stalledClose = 0;
    uint32_t pacedFrame = 0;
    Background frameWorker([&] {
        std::vector<uint16_t> frame(10, 1);
        OpenStream(1, false, 4410000);
        SendFrame(1, false, frame);
        stalledFrame = SendFrame(1, false, frame); // frame 2 stalls
    });
    Background closeWorker([&] {
        OpenStream(2, true, 44100);
        CloseStream(2, true);
        OpenStream(2, true, 44100);
        stalledClose = CloseStream(2, true); // close 2 stalls
    });
    Background pacedWorker([&] {
        std::vector<uint16_t> frame(1000000, 1); // 1000 s at 1000 Hz
        OpenStream(3, false, 1000);
        pacedFrame = SendFrame(3, false, frame);
    });
    ASSERT_TRUE(WaitUntil([&] {
        return HasLine(record, "stall DACOutputFrameRaw 1") &&
               HasLine(record, "stall DIO_StreamClose 2") &&
               HasLine(record, "DACOutputOpen 3 1000 = 0");
    }));
    std::this_thread::sleep_for(50ms); // lets the paced frame start its wait
    EXPECT_FALSE(frameWorker.Done());
    EXPECT_FALSE(closeWorker.Done());
    EXPECT_FALSE(pacedWorker.Done());

    ASSERT_EQ(PELDAQSim_Configure("device=1:0x8068:dac;stall=none"), 0);
    EXPECT_TRUE(frameWorker.Finish(5s));
    EXPECT_TRUE(closeWorker.Finish(5s));
    EXPECT_TRUE(pacedWorker.Finish(5s));
    EXPECT_NE(stalledFrame, 0u);
    EXPECT_NE(stalledClose, 0u);
    EXPECT_NE(pacedFrame, 0u);

    // The new configuration starts afresh: device 1 has no open stream and streams normally.
    std::vector<uint16_t> frame(10, 1);
    EXPECT_NE(SendFrame(1, false, frame), 0u);
    EXPECT_EQ(OpenStream(1, false, 4410000), 0u);
    EXPECT_EQ(SendFrame(1, false, frame), 0u);
    EXPECT_EQ(CloseStream(1, false), 0u);
}

// Two workers stream on two devices full of stalls while a third thread resets both chips and
// queries them. Run under ThreadSanitizer in CI; here it must end, keep every stream's state
// sound, and keep the record complete and in order.
TEST(SimConcurrency, FramesAndResetsFromSeveralThreads) {
    TempFile record;
    ASSERT_EQ(PELDAQSim_Configure(Config("device=0:0x8068:dac;device=1:0x800E:dio",
                                         "stall.every=3;close.every=4;chance=0.5;seed=9", record)
                                      .c_str()),
              0);
    constexpr int Streams = 20;
    constexpr int Frames = 10;
    struct Tally {
        int Opened = 0;
        int Sent = 0;
        int Closed = 0;
    };
    auto stream = [](uint32_t index, bool dio, Tally &t) {
        std::vector<uint16_t> frame(441, 6); // 0.1 ms at 4410000 Hz
        for (int s = 0; s < Streams; ++s) {
            t.Opened += OpenStream(index, dio, 4410000) == 0;
            for (int f = 0; f < Frames; ++f) {
                SendFrame(index, dio, frame);
                ++t.Sent;
            }
            CloseStream(index, dio);
            ++t.Closed;
        }
    };
    Tally dac, dio;
    Background dacWorker([&] { stream(0, false, dac); });
    Background dioWorker([&] { stream(1, true, dio); });
    std::atomic<bool> stop{false};
    Background resetter([&] {
        while (!stop.load()) {
            PELDAQ_ResetChip(0);
            PELDAQ_ResetChip(1);
            uint32_t productId = 0;
            char name[8];
            uint32_t size = sizeof name;
            EXPECT_EQ(GetDevices(), 0x3u);
            EXPECT_EQ(QueryDeviceInfo(1, &productId, &size, name, nullptr, nullptr), 0u);
            std::this_thread::sleep_for(100us);
        }
    });
    EXPECT_TRUE(dacWorker.Finish(60s));
    EXPECT_TRUE(dioWorker.Finish(60s));
    stop.store(true);
    EXPECT_TRUE(resetter.Finish(5s));

    // A released close still closes, so every open found the stream closed.
    for (const Tally *t : {&dac, &dio}) {
        EXPECT_EQ(t->Opened, Streams);
        EXPECT_EQ(t->Sent, Streams * Frames);
        EXPECT_EQ(t->Closed, Streams);
    }

    auto lines = ParseRecord(record.Lines());
    int frames[2] = {0, 0};
    int closes[2] = {0, 0};
    std::vector<std::string> pending[2];
    // Every line once, whole and numbered; a device's lines in the order of its calls (lines of
    // different devices are not kept waiting for each other, so their numbers may interleave).
    std::vector<bool> seen(lines.size() + 1, false);
    uint64_t lastOf[2] = {0, 0};
    for (size_t i = 0; i < lines.size(); ++i) {
        const RecordLine &r = lines[i];
        ASSERT_TRUE(r.Seq >= 1 && r.Seq <= lines.size() && !seen[r.Seq])
            << "line " << i + 1 << " numbered " << r.Seq;
        seen[r.Seq] = true;
        ASSERT_GE(r.Fields.size(), 2u);
        int device = r.Fields[r.Fields[0] == "stall" ? 2 : 1] == "1" ? 1 : 0;
        if (r.Fields[0] != "GetDevices" && r.Fields[0] != "QueryDeviceInfo") {
            ASSERT_GT(r.Seq, lastOf[device])
                << "device " << device << " out of order at line " << i + 1;
            lastOf[device] = r.Seq;
        }
        const std::string &fn = r.Fields[0];
        if (fn == "stall") {
            pending[device].push_back(r.Fields[1]);
        } else if (fn == "DACOutputFrameRaw" || fn == "DIO_StreamFrame" || fn == "DACOutputClose" ||
                   fn == "DIO_StreamClose") {
            bool isFrame = fn == "DACOutputFrameRaw" || fn == "DIO_StreamFrame";
            ++(isFrame ? frames : closes)[device];
            auto stalled = std::find(pending[device].begin(), pending[device].end(), fn);
            if (stalled != pending[device].end()) {
                EXPECT_NE(r.Fields.back(), "0") << "released call succeeded: " << r.Text;
                pending[device].erase(stalled);
            }
        }
    }
    for (int d = 0; d < 2; ++d) {
        EXPECT_EQ(frames[d], Streams * Frames);
        EXPECT_EQ(closes[d], Streams);
        EXPECT_TRUE(pending[d].empty()) << "a stall without its call's line";
    }
}

} // namespace
