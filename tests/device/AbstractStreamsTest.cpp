// The device operations against a recording fake behind the function table: exact calls, order
// and arguments for each stream kind.
#include "AbstractStreams.h"

#include "PELDAQ.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Runs the device operations with the global table PELDAQ replaced by fakes that each append one
// line of text to this log. Comparing the whole log makes a missing, extra or reordered call fail
// just as a wrong argument does. The fixture swaps the table in and empties the log before each of
// its tests, then puts the table back. StreamKind, also global, selects the calls made, so the
// playback tests set it before their first operation.
std::vector<std::string> Calls;

// The arguments pass through C varargs, so their types must match the format. Text beyond 255
// characters is cut off.
std::string Fmt(const char *fmt, auto... args) {
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

// The library's calling convention on the fakes too: on 32-bit Windows the table holds stdcall
// pointers.
TPELDAQ Recording() {
    // Only lambdas without captures convert to plain function pointers, which is why the log is a
    // global rather than a captured local.
    TPELDAQ t;
    t.GetDevices = []() PELDAQ_CALL {
        Calls.push_back("GetDevices");
        return 1u;
    };
    t.QueryDeviceInfo = [](uint32_t i, uint32_t *pid, uint32_t *size, char *name, uint32_t *r1,
                           uint32_t *r2) PELDAQ_CALL {
        // Pointers are logged as 1 or 0 for set or null, since addresses would differ from run to
        // run.
        Calls.push_back(Fmt("QueryDeviceInfo %u %d %d %d %d", i, size != nullptr, name != nullptr,
                            r1 != nullptr, r2 != nullptr));
        *pid = 0x1234800E;
        // A status other than 0, so the test can see that it is passed on unchanged.
        return 7u;
    };
    t.PELDAQ_ResetChip = [](uint32_t i) PELDAQ_CALL {
        Calls.push_back(Fmt("PELDAQ_ResetChip %u", i));
        return 0u;
    };
    t.DIO_Configure = [](uint32_t i, uint8_t tristate, uint8_t *mask, uint32_t *data) PELDAQ_CALL {
        // Logs the values pointed to. With %#x a nonzero value gets the 0x prefix, while zero
        // prints as a bare 0.
        Calls.push_back(Fmt("DIO_Configure %u %u %#x %#x", i, tristate, *mask, *data));
        return 0u;
    };
    t.DIO_StreamOpen = [](uint32_t i, uint32_t isRead) PELDAQ_CALL {
        Calls.push_back(Fmt("DIO_StreamOpen %u %u", i, isRead));
        return 0u;
    };
    t.DIO_StreamSetClocks = [](uint32_t i, double *read, double *write) PELDAQ_CALL {
        // 17 significant digits identify a double exactly, so a clock rounded on the way would
        // show.
        Calls.push_back(Fmt("DIO_StreamSetClocks %u %.17g %.17g", i, *read, *write));
        return 0u;
    };
    t.DIO_StreamFrame = [](uint32_t i, uint32_t points, uint16_t *samples, uint32_t *out)
                            PELDAQ_CALL {
                                // The last sample proves that count and buffer belong together:
                                // Frame stores each index as its value, so 11264 points log 11263.
                                // At least one point is needed, because points - 1 wraps around at
                                // 0.
                                Calls.push_back(Fmt("DIO_StreamFrame %u %u %u %d", i, points,
                                                    samples[points - 1], out != nullptr));
                                return 0u;
                            };
    t.DIO_StreamClose = [](uint32_t i) PELDAQ_CALL {
        Calls.push_back(Fmt("DIO_StreamClose %u", i));
        return 0u;
    };
    t.DACSetBoardRange = [](uint32_t i, uint32_t range) PELDAQ_CALL {
        Calls.push_back(Fmt("DACSetBoardRange %u %u", i, range));
        return 0u;
    };
    t.DACOutputOpen = [](uint32_t i, double *clock) PELDAQ_CALL {
        Calls.push_back(Fmt("DACOutputOpen %u %.17g", i, *clock));
        return 0u;
    };
    t.DACOutputFrameRaw = [](uint32_t i, uint32_t points, uint16_t *samples) PELDAQ_CALL {
        Calls.push_back(Fmt("DACOutputFrameRaw %u %u %u", i, points, samples[points - 1]));
        return 0u;
    };
    t.DACOutputClose = [](uint32_t i, uint32_t wait) PELDAQ_CALL {
        Calls.push_back(Fmt("DACOutputClose %u %#x", i, wait));
        return 0u;
    };
    return t;
}

class AbstractStreams : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps the table from before the test, so that later tests in the same process do not
        // reach the fakes.
        Saved = PELDAQ;
        PELDAQ = Recording();
        Calls.clear();
    }
    // GoogleTest calls this even after a fatal failure in the test body, so neither global leaks
    // into the next test.
    void TearDown() override {
        PELDAQ = Saved;
        StreamKind = skNone;
    }
    TPELDAQ Saved{};
};

// Sample values equal their index up to 65535 and then start again at 0; the sizes used here stay
// below that.
TARBWave Frame(size_t points) {
    auto f = std::make_shared<std::vector<uint16_t>>(points);
    for (size_t i = 0; i < points; ++i)
        (*f)[i] = static_cast<uint16_t>(i);
    return f;
}

} // namespace

TEST(KindOfProduct, ClassifiesOnLow16BitsOnly) {
    // Tries the neighbours on both sides of each accepted range. 0xFFFF800C counts as 0x800C once
    // the upper half is dropped, while 0x800C0000 leaves 0 and is no known product.
    struct Case {
        uint32_t id;
        TStreamKind kind;
    } cases[] = {
        {0x800B, skNone},     {0x800C, skDIO},      {0x800D, skDIO},      {0x800E, skDIO},
        {0x800F, skDIO},      {0x8010, skNone},     {0x8067, skNone},     {0x8068, skDAC},
        {0x8069, skNone},     {0xFFFF800C, skDIO},  {0x0001800F, skDIO},  {0x12348068, skDAC},
        {0x800C0000, skNone}, {0x00000000, skNone}, {0xFFFFFFFF, skNone},
    };
    for (const Case &c : cases)
        EXPECT_EQ(KindOfProduct(c.id), c.kind) << std::hex << c.id;
}

TEST_F(AbstractStreams, QueryPassesOnlyTheProductIdAndReturnsTheStatus) {
    uint32_t pid = 0;
    EXPECT_EQ(QueryDevice(OnlyDevice, pid), 7u);
    // The full 32 bits come back, upper half included; dropping it is left to KindOfProduct.
    EXPECT_EQ(pid, 0x1234800Eu);
    // 4294967293 is OnlyDevice printed as an unsigned number, and the four zeros are the null
    // size, name and last two pointers.
    EXPECT_EQ(Calls, std::vector<std::string>{"QueryDeviceInfo 4294967293 0 0 0 0"});
}

TEST_F(AbstractStreams, DigitalIOPlaybackCalls) {
    StreamKind = skDIO;
    ConfigureDevice(5);
    OpenStream(5, 4000050.5);
    SendFrame(5, Frame(11264));
    CloseStream(5);
    ResetDevice(5);
    // The stream is opened and closed once before DIO_Configure, then opened again for playback.
    // The rate goes in as the write clock, with the read clock at 0.
    EXPECT_EQ(Calls, (std::vector<std::string>{
                         "DIO_StreamOpen 5 0",
                         "DIO_StreamClose 5",
                         "DIO_Configure 5 0 0x8 0xffffffff",
                         "DIO_StreamOpen 5 0",
                         "DIO_StreamSetClocks 5 0 4000050.5",
                         "DIO_StreamFrame 5 11264 11263 1",
                         "DIO_StreamClose 5",
                         "PELDAQ_ResetChip 5",
                     }));
}

TEST_F(AbstractStreams, DACPlaybackCalls) {
    StreamKind = skDAC;
    ConfigureDevice(OnlyDevice);
    OpenStream(OnlyDevice, 44123.0);
    SendFrame(OnlyDevice, Frame(11264));
    CloseStream(OnlyDevice);
    ResetDevice(OnlyDevice);
    // This kind has no separate clock call: the rate goes in with DACOutputOpen. The whole number
    // 44123.0 prints without a decimal point under %.17g.
    EXPECT_EQ(Calls, (std::vector<std::string>{
                         "DACSetBoardRange 4294967293 0",
                         "DACOutputOpen 4294967293 44123",
                         "DACOutputFrameRaw 4294967293 11264 11263",
                         "DACOutputClose 4294967293 0xffffffff",
                         "PELDAQ_ResetChip 4294967293",
                     }));
}

TEST_F(AbstractStreams, UnsupportedKindOnlyResets) {
    StreamKind = skNone;
    ConfigureDevice(0);
    OpenStream(0, 44100.0);
    // A frame with samples in it, so that a stray send would be logged rather than index before
    // the buffer.
    SendFrame(0, Frame(16));
    CloseStream(0);
    ResetDevice(0);
    // The reset does not depend on the stream kind; the four operations before it must leave no
    // trace.
    EXPECT_EQ(Calls, std::vector<std::string>{"PELDAQ_ResetChip 0"});
}
