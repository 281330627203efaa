// Device enumeration and queries, the only-device index, and calls the stand-in must refuse.
#include "SimTestSupport.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>

namespace {

// Exercises the simulated PELDAQ devices' query and call checking through the public functions.
// Each test first installs a device list with PELDAQSim_Configure, because that configuration is
// shared by the whole process and decides which indices exist. Query results are then compared
// byte by byte, while streaming calls run through the OpenStream, SendFrame and CloseStream
// helpers. Calls that may block run on a Background worker, so that the test thread stays free to
// reset the device or to time out.
TEST(SimQuery, NameSizeHoldsCapacityOnEntryAndLengthOnReturn) {
    ASSERT_EQ(PELDAQSim_Configure("device=6:0x800E:Twelve chars;stall=none;instant=1"), 0);
    const std::string name = "Twelve chars";
    // The name has 12 characters, so 11 cuts off the last one, 12 fits exactly with no room for a
    // terminator, and 13 is the first capacity that gets one.
    for (uint32_t capacity : {0u, 1u, 4u, 11u, 12u, 13u, 256u}) {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        // Larger than the biggest capacity, 256, so a write past the stated capacity lands in
        // bytes the loop below still checks.
        char buf[300];
        std::memset(buf, '#', sizeof buf);
        // The call overwrites size with the length, so every round needs a fresh copy of its
        // capacity.
        uint32_t size = capacity;
        uint32_t productId = 0;
        ASSERT_EQ(QueryDeviceInfo(6, &productId, &size, buf, nullptr, nullptr), 0u);
        EXPECT_EQ(productId, 0x800Eu);
        // The full length comes back even when the copy was cut: capacity 4 yields "Twel" but a
        // size of 12, which tells a caller how much room to provide.
        EXPECT_EQ(size, name.size());
        size_t copied = std::min<size_t>(capacity, name.size());
        EXPECT_EQ(std::string(buf, copied), name.substr(0, copied));
        // A terminator only where there is room for it; nothing beyond is touched.
        size_t end = copied;
        // The comparison is strict: at capacity 12 buf[12] must still be '#', while at 13 it is
        // the terminator and the untouched part starts at 13.
        if (capacity > name.size()) {
            EXPECT_EQ(buf[end], '\0');
            ++end;
        }
        for (size_t i = end; i < sizeof buf; ++i)
            ASSERT_EQ(buf[i], '#') << "byte " << i;
    }

    uint32_t size = 256;
    uint32_t productId = 0;
    EXPECT_EQ(QueryDeviceInfo(6, &productId, &size, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(size, name.size()) << "a size query without a buffer still gives the length";

    char buf[8] = "#######";
    EXPECT_EQ(QueryDeviceInfo(6, &productId, nullptr, buf, nullptr, nullptr), 0u);
    EXPECT_STREQ(buf, "#######") << "without a capacity nothing may be copied";

    // The product id is the one output that may not be null; the calls above leave out the others
    // and succeed.
    EXPECT_NE(QueryDeviceInfo(6, nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
}

TEST(SimQuery, AbsentAndOutOfRangeIndicesFail) {
    ASSERT_EQ(PELDAQSim_Configure("device=1:0x8068:a;device=30:0x800C:b;stall=none"), 0);
    // GetDevices returns a mask with bit i set for device i, here 0x40000002.
    EXPECT_EQ(GetDevices(), (1u << 1) | (1u << 30));
    // The large values catch a shift that wraps modulo 32: 33 would become device 1 and 0xFFFFFFFE
    // device 30, both of which exist. OnlyDevice fails because two devices are configured.
    for (uint32_t index : {0u, 2u, 29u, 31u, 32u, 33u, 0xFFFFFFFEu, 0xFFFFFFFFu, OnlyDevice}) {
        SCOPED_TRACE("index " + std::to_string(index));
        // Recognisable starting values show that a failed query leaves the product id and the name
        // alone.
        uint32_t productId = 0xDEADBEEF;
        uint32_t size = 16;
        char name[16] = "untouched";
        EXPECT_NE(QueryDeviceInfo(index, &productId, &size, name, nullptr, nullptr), 0u);
        EXPECT_EQ(productId, 0xDEADBEEFu);
        EXPECT_STREQ(name, "untouched");
    }
    uint32_t productId = 0;
    EXPECT_EQ(QueryDeviceInfo(30, &productId, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(productId, 0x800Cu);
}

// With exactly one device, 0xFFFFFFFD is that device for every function; with none or several it
// names nothing.
TEST(SimOnlyDevice, StandsForTheSingleDeviceOnly) {
    // Dio selects the function family to call, Resolves says whether the only-device index should
    // name a device, and ProductId is compared only if it does.
    struct Case {
        const char *Devices;
        bool Dio;
        bool Resolves;
        uint32_t ProductId;
    } cases[] = {
        {"device=9:0x8068:dac", false, true, 0x8068},
        {"device=17:0x2800E:dio", true, true, 0x2800E},
        {"devices=none", false, false, 0},
        {"device=9:0x8068:dac;device=10:0x8068:other", false, false, 0},
        {"device=3:0x800E:dio;device=4:0x800F:other", true, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Devices);
        // A new record for each case, so the wait for the stall line cannot be satisfied by a line
        // from an earlier case.
        TempFile record;
        // The first frame stalls, so a reset on the only-device index must reach the same device.
        std::string config =
            std::string(c.Devices) + ";stall=none;instant=1;stall.frames=1;record=" + record.Path();
        ASSERT_EQ(PELDAQSim_Configure(config.c_str()), 0);

        uint32_t productId = 0;
        uint32_t query =
            QueryDeviceInfo(OnlyDevice, &productId, nullptr, nullptr, nullptr, nullptr);
        std::vector<uint16_t> frame(64, 7);
        if (!c.Resolves) {
            EXPECT_NE(query, 0u);
            // On a thread of its own: wrongly taken for a device, the frame would stall.
            std::vector<uint32_t> statuses;
            // All four calls are made even though the open is refused, since each has to reject
            // the index by itself.
            Background calls([&] {
                statuses.push_back(OpenStream(OnlyDevice, c.Dio, 44100));
                statuses.push_back(SendFrame(OnlyDevice, c.Dio, frame));
                statuses.push_back(CloseStream(OnlyDevice, c.Dio));
                statuses.push_back(PELDAQ_ResetChip(OnlyDevice));
            });
            EXPECT_TRUE(calls.Finish(10s));
            for (uint32_t status : statuses)
                EXPECT_NE(status, 0u);
            continue;
        }
        EXPECT_EQ(query, 0u);
        EXPECT_EQ(productId, c.ProductId);
        // The setup call must suit the kind of device, as each kind refuses the other's functions.
        if (c.Dio) {
            uint8_t mask = 0x08;
            uint32_t data = 0xFFFFFFFF;
            EXPECT_EQ(DIO_Configure(OnlyDevice, 0, &mask, &data), 0u);
        } else {
            EXPECT_EQ(DACSetBoardRange(OnlyDevice, 0), 0u);
        }
        // Without an open stream the frame would be refused instead of stalling, and the wait for
        // the stall line would be in vain.
        ASSERT_EQ(OpenStream(OnlyDevice, c.Dio, 44100), 0u);
        uint32_t stalled = 0;
        // The frame blocks until a reset arrives from another thread, so it cannot be sent from
        // this one.
        Background worker([&] { stalled = SendFrame(OnlyDevice, c.Dio, frame); });
        const char *fn = c.Dio ? "DIO_StreamFrame" : "DACOutputFrameRaw";
        // The record shows the index as the caller passed it, 4294967293 being 0xFFFFFFFD, not the
        // 9 or 17 it resolves to. The reset has to wait for this line, because a reset before the
        // stall would not release it.
        EXPECT_TRUE(
            WaitUntil([&] { return HasLine(record, std::string("stall ") + fn + " 4294967293"); }));
        EXPECT_EQ(PELDAQ_ResetChip(OnlyDevice), 0u);
        // The worker must have ended before stalled is read, as it writes that variable when the
        // frame returns.
        EXPECT_TRUE(worker.Finish());
        EXPECT_NE(stalled, 0u) << "a released frame has not gone out";
        // This is frame 2 and stall.frames lists only 1, so it passes at once; it also shows that
        // the released frame left the stream open.
        EXPECT_EQ(SendFrame(OnlyDevice, c.Dio, frame), 0u);
        EXPECT_EQ(CloseStream(OnlyDevice, c.Dio), 0u);
    }
}

// Collects the bad calls in a table first and runs them afterwards, each on newly configured
// devices. The stored calls refer to the locals declared here, which therefore have to outlive the
// final loop.
TEST(SimBadCalls, ReturnNonZeroWithoutCrashing) {
    // 2: digital I/O, 5: DAC, 9: a product of neither kind.
    const char *config =
        "device=2:0x800E:dio;device=5:0x8068:dac;device=9:0x1234:other;stall=none;instant=1";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    uint16_t samples[16] = {};
    uint8_t mask = 0x08;
    uint32_t data = 0xFFFFFFFF;
    uint32_t transferred = 0;
    // The library takes clocks by pointer; this wrapper lets the cases pass plain values,
    // including NaN and infinity.
    auto clocks = [](uint32_t index, double read, double write) {
        return DIO_StreamSetClocks(index, &read, &write);
    };
    auto dacOpen = [](uint32_t index, double clock) { return DACOutputOpen(index, &clock); };
    // A DIO stream needs its clocks set after opening before it accepts frames, so both steps are
    // done here; a frame refused afterwards is refused for its own arguments.
    auto dioOpen = [&](uint32_t index) {
        EXPECT_EQ(DIO_StreamOpen(index, 0), 0u);
        EXPECT_EQ(clocks(index, 0, 44100), 0u);
    };

    // Call does any setup it needs and returns the status of the one call that must fail; What
    // names the case in failure output.
    struct Case {
        std::string What;
        std::function<uint32_t()> Call;
    };
    std::vector<Case> cases = {
        {"DIO frame without a stream",
         [&] { return DIO_StreamFrame(2, 16, samples, &transferred); }},
        {"DAC frame without a stream", [&] { return DACOutputFrameRaw(5, 16, samples); }},
        {"DIO close without a stream", [&] { return DIO_StreamClose(2); }},
        {"DAC close without a stream", [&] { return DACOutputClose(5, 0xFFFFFFFF); }},
        {"DIO frame before clocks",
         [&] {
             // Setup steps are expected to succeed inside the case, so that a broken setup is not
             // mistaken for the refusal being tested.
             EXPECT_EQ(DIO_StreamOpen(2, 0), 0u);
             return DIO_StreamFrame(2, 16, samples, &transferred);
         }},
        {"DIO frame of null samples",
         [&] {
             dioOpen(2);
             return DIO_StreamFrame(2, 16, nullptr, &transferred);
         }},
        {"DIO frame of no points",
         [&] {
             dioOpen(2);
             return DIO_StreamFrame(2, 0, samples, &transferred);
         }},
        {"DAC frame of null samples",
         [&] {
             EXPECT_EQ(dacOpen(5, 44100), 0u);
             return DACOutputFrameRaw(5, 16, nullptr);
         }},
        {"DAC opened twice",
         [&] {
             // Both opens use the same valid clock, leaving the already open stream as the only
             // reason to refuse the second.
             EXPECT_EQ(dacOpen(5, 44100), 0u);
             return dacOpen(5, 44100);
         }},
        {"DIO opened twice",
         [&] {
             EXPECT_EQ(DIO_StreamOpen(2, 0), 0u);
             return DIO_StreamOpen(2, 0);
         }},
        {"DIO read stream", [&] { return DIO_StreamOpen(2, 1); }},
        {"DIO null write clock", [&] { return DIO_StreamSetClocks(2, nullptr, nullptr); }},
        {"DIO zero write clock", [&] { return clocks(2, 0, 0); }},
        {"DIO negative write clock", [&] { return clocks(2, 0, -44100); }},
        {"DIO NaN write clock", [&] { return clocks(2, 0, nan); }},
        {"DIO infinite write clock", [&] { return clocks(2, 0, inf); }},
        {"DIO negative read clock", [&] { return clocks(2, -1, 44100); }},
        {"DAC null clock", [&] { return DACOutputOpen(5, nullptr); }},
        {"DAC zero clock", [&] { return dacOpen(5, 0); }},
        {"DAC negative clock", [&] { return dacOpen(5, -1); }},
        {"DAC NaN clock", [&] { return dacOpen(5, nan); }},
        {"DIO configure null mask", [&] { return DIO_Configure(2, 0, nullptr, &data); }},
        {"DIO configure null data", [&] { return DIO_Configure(2, 0, &mask, nullptr); }},
        {"query null product id",
         [&] { return QueryDeviceInfo(5, nullptr, nullptr, nullptr, nullptr, nullptr); }},
    };
    // Every call of the wrong kind, on either kind and on the unsupported product.
    for (uint32_t index : {2u, 5u, 9u}) {
        // DIO calls go to devices 5 and 9 and DAC calls to 2 and 9, so the product of neither kind
        // gets both sets. The index is captured by value because the loop variable is gone when
        // the calls run.
        if (index != 2) {
            cases.push_back({"DIO configure on a non-DIO device",
                             [&, index] { return DIO_Configure(index, 0, &mask, &data); }});
            cases.push_back(
                {"DIO open on a non-DIO device", [index] { return DIO_StreamOpen(index, 0); }});
            cases.push_back(
                {"DIO clocks on a non-DIO device", [&, index] { return clocks(index, 0, 44100); }});
            cases.push_back({"DIO frame on a non-DIO device", [&, index] {
                                 return DIO_StreamFrame(index, 16, samples, &transferred);
                             }});
            cases.push_back(
                {"DIO close on a non-DIO device", [index] { return DIO_StreamClose(index); }});
        }
        if (index != 5) {
            cases.push_back(
                {"DAC range on a non-DAC device", [index] { return DACSetBoardRange(index, 0); }});
            cases.push_back(
                {"DAC open on a non-DAC device", [&, index] { return dacOpen(index, 44100); }});
            cases.push_back({"DAC frame on a non-DAC device",
                             [&, index] { return DACOutputFrameRaw(index, 16, samples); }});
            cases.push_back({"DAC close on a non-DAC device",
                             [index] { return DACOutputClose(index, 0xFFFFFFFF); }});
        }
    }
    // Every function on indices that name no device.
    for (uint32_t index : {0u, 3u, 31u, 32u, 0xFFFFFFFFu, OnlyDevice}) {
        // OnlyDevice belongs in this list because the configuration holds three devices, so it
        // stands for none of them.
        std::string at = " at index " + std::to_string(index);
        auto add = [&](const std::string &what, std::function<uint32_t()> call) {
            cases.push_back({what + at, std::move(call)});
        };
        uint32_t productId = 0;
        // productId is local to this loop pass, so the call keeps its own copy, and mutable lets
        // the query take a writable pointer to it.
        add("QueryDeviceInfo", [index, productId]() mutable {
            return QueryDeviceInfo(index, &productId, nullptr, nullptr, nullptr, nullptr);
        });
        add("PELDAQ_ResetChip", [index] { return PELDAQ_ResetChip(index); });
        add("DIO_Configure", [&, index] { return DIO_Configure(index, 0, &mask, &data); });
        add("DIO_StreamOpen", [index] { return DIO_StreamOpen(index, 0); });
        add("DIO_StreamSetClocks", [&, index] { return clocks(index, 0, 44100); });
        add("DIO_StreamFrame",
            [&, index] { return DIO_StreamFrame(index, 16, samples, &transferred); });
        add("DIO_StreamClose", [index] { return DIO_StreamClose(index); });
        add("DACSetBoardRange", [index] { return DACSetBoardRange(index, 0); });
        add("DACOutputOpen", [&, index] { return dacOpen(index, 44100); });
        add("DACOutputFrameRaw", [&, index] { return DACOutputFrameRaw(index, 16, samples); });
        add("DACOutputClose", [index] { return DACOutputClose(index, 0xFFFFFFFF); });
    }

    for (const Case &c : cases) {
        SCOPED_TRACE(c.What);
        // Reconfiguring drops streams left open by the previous case; otherwise the first open in
        // a case such as "DAC opened twice" would already fail.
        ASSERT_EQ(PELDAQSim_Configure(config), 0);
        EXPECT_NE(c.Call(), 0u);
    }

    // After all that the devices still work.
    ASSERT_EQ(PELDAQSim_Configure(config), 0);
    std::vector<uint16_t> frame(16, 1);
    // Device 9 is left out since it supports neither kind of stream.
    for (auto [index, dio] : {std::pair{2u, true}, std::pair{5u, false}}) {
        EXPECT_EQ(OpenStream(index, dio, 44100), 0u);
        EXPECT_EQ(SendFrame(index, dio, frame), 0u);
        EXPECT_EQ(CloseStream(index, dio), 0u);
    }
}

} // namespace
