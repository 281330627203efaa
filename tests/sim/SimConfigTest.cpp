// The configuration syntax: good strings give exactly the devices they name, malformed ones are
// reported on one stderr line and leave no devices, and PELDAQ_SIM is read on the first call.
#include "SimTestSupport.h"
#include "TestPlatform.h"

#include <cstring>
#include <gtest/gtest.h>
#include <optional>

namespace {

// One device a configuration must offer; Name is compared by content, because the value read back
// is a std::string.
struct Expected {
    uint32_t Index;
    uint32_t ProductId;
    const char *Name;
};

// Mask repeats the indices in Devices as bits, so indices 0 and 3 give 0x9. Keep the two in step:
// Devices proves that the listed devices answer, and Mask proves that no others are present.
struct GoodCase {
    const char *Config;
    uint32_t Mask;
    std::vector<Expected> Devices;
};

// Name and product id of a present index, through a generous buffer.
std::optional<std::pair<uint32_t, std::string>> Query(uint32_t index) {
    uint32_t productId = 0;
    char name[256] = {};
    // One less than the array, so the last zero stays in place when the library keeps to the size
    // it is told.
    uint32_t size = 255;
    // Any nonzero status counts as no device, which the caller sees as an empty optional rather
    // than as an empty name; an empty name is valid.
    if (QueryDeviceInfo(index, &productId, &size, name, nullptr, nullptr) != 0)
        return std::nullopt;
    // The call has replaced size with the name's length, without a terminator. The limit of 255
    // keeps the copy inside the array even if a larger length comes back.
    return std::make_pair(productId, std::string(name, std::min<uint32_t>(size, 255)));
}

// The refused configuration's line through PELDAQSim_ConfigError, as a caller would read it.
std::string ConfigError() {
    char buffer[512];
    // Filled with a nonzero byte so that the strlen check rests on the terminator the call writes;
    // a zeroed buffer would hide a missing one.
    std::memset(buffer, 'x', sizeof buffer);
    const uint32_t length = PELDAQSim_ConfigError(buffer, sizeof buffer);
    EXPECT_EQ(std::strlen(buffer), length);
    return buffer;
}

// A short buffer gets the start of the line and its terminating zero; the length is the whole.
TEST(SimConfig, ConfigErrorIsCutToTheBuffer) {
    // The captured line ends in a newline that PELDAQSim_ConfigError leaves out, hence size() - 1
    // in the comparisons below.
    std::string err = CaptureStderr([] { EXPECT_NE(PELDAQSim_Configure("devic=1"), 0); });
    // One byte more than the call is told about: the eleventh must still hold its 'x' afterwards.
    char buffer[11];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(PELDAQSim_ConfigError(buffer, 10), err.size() - 1);
    // Nine characters of "PELDAQ_SIM: ..." and the terminating zero fill the ten bytes.
    EXPECT_EQ(std::string(buffer), "PELDAQ_SI");
    EXPECT_EQ(buffer[10], 'x');
    // With no buffer and size 0 the call still returns the full length, so a caller can ask for it
    // first.
    EXPECT_EQ(PELDAQSim_ConfigError(nullptr, 0), err.size() - 1);
    // An accepted configuration clears the earlier error, leaving length 0 and an empty string.
    EXPECT_EQ(PELDAQSim_Configure(""), 0);
    EXPECT_EQ(PELDAQSim_ConfigError(buffer, sizeof buffer), 0u);
    EXPECT_EQ(buffer[0], '\0');
}

TEST(SimConfig, GoodConfigurationsOfferExactlyTheirDevices) {
    // Strings without a device item, even those with other settings, give the default device at
    // index 0. Ids may be decimal: 32780 is 0x800C. Only the first two colons separate fields, so
    // " device=5:0X800F:a:b: c " names the device "a:b: c", with the item's outer blanks dropped
    // and the inner one kept.
    const GoodCase cases[] = {
        {"", 0x1, {{0, 0x8068, "Simulated DAC"}}},
        {"  ;  ; ", 0x1, {{0, 0x8068, "Simulated DAC"}}},
        {"stall=none;instant=1;seed=5", 0x1, {{0, 0x8068, "Simulated DAC"}}},
        {"device=0:0x8068:My DAC;device=3:0x800E:DIO box",
         0x9,
         {{0, 0x8068, "My DAC"}, {3, 0x800E, "DIO box"}}},
        {"device=31:32780:", 0x80000000, {{31, 0x800C, ""}}},
        {" device=5:0X800F:a:b: c ; ;stall=none; ", 0x20, {{5, 0x800F, "a:b: c"}}},
        {"device=2:4294967295:max", 0x4, {{2, 0xFFFFFFFF, "max"}}},
        {"devices=none", 0x0, {}},
        {"device=1:0x8068:x;seed=42;stall=random;chance=0.25;stall.every=3;stall.frames=5,2,9;"
         "close.every=2;resets=3;gone.at=100;instant=0;stall.kind=spin",
         0x2,
         {{1, 0x8068, "x"}}},
    };
    for (const GoodCase &c : cases) {
        SCOPED_TRACE(std::string("config: '") + c.Config + "'");
        int result = -1;
        std::string err = CaptureStderr([&] { result = PELDAQSim_Configure(c.Config); });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(err, "");
        EXPECT_EQ(ConfigError(), "");
        EXPECT_EQ(GetDevices(), c.Mask);
        for (const Expected &e : c.Devices) {
            auto got = Query(e.Index);
            // Must be an ASSERT: the next lines dereference the optional.
            ASSERT_TRUE(got.has_value()) << "index " << e.Index;
            EXPECT_EQ(got->first, e.ProductId) << "index " << e.Index;
            EXPECT_EQ(got->second, e.Name) << "index " << e.Index;
        }
    }
}

// Item is the offending item as the message quotes it, which may be only part of Config. The
// members are std::string because one Reason is put together at run time.
struct BadCase {
    std::string Config;
    std::string Item;
    std::string Reason;
};

TEST(SimConfig, MalformedItemIsNamedAndLeavesNoDevices) {
    // Blanks around an item are dropped from the message, but those after '=' belong to the value,
    // so "gone.at= 5" reports ' 5'. For duplicates and for devices=none beside a device item, the
    // later item is blamed, whichever order they come in. 0x1FFFFFFFF needs 33 bits and so is no
    // valid id.
    const BadCase cases[] = {
        {"devic=1:2:x", "devic=1:2:x", "unknown key 'devic'"},
        {"device=0:0x8068:ok;bogus=1", "bogus=1", "unknown key 'bogus'"},
        {"noequals", "noequals", "expected key=value"},
        {"device=32:0x8068:x", "device=32:0x8068:x", "index 32 is out of range 0..31"},
        {"device=1:0x8068:a; device=1:0x800C:b ", "device=1:0x800C:b", "duplicate index 1"},
        {"device=1:zz:x", "device=1:zz:x", "bad number 'zz'"},
        {"device=x1:0x8068:a", "device=x1:0x8068:a", "bad number 'x1'"},
        {"device=1:0x1FFFFFFFF:a", "device=1:0x1FFFFFFFF:a", "bad number '0x1FFFFFFFF'"},
        {"device=1:-5:a", "device=1:-5:a", "bad number '-5'"},
        {"device=1:0x8068", "device=1:0x8068", "expected <index>:<product id>:<name>"},
        {"device=", "device=", "empty value"},
        {"seed=", "seed=", "empty value"},
        {"seed=-1", "seed=-1", "bad number '-1'"},
        {"seed=1;seed=2", "seed=2", "key 'seed' given twice"},
        {"stall.every=abc", "stall.every=abc", "bad number 'abc'"},
        {"stall.every=0", "stall.every=0", "must be at least 1"},
        {"close.every=1.5", "close.every=1.5", "bad number '1.5'"},
        {"resets=1x", "resets=1x", "bad number '1x'"},
        {"gone.at= 5", "gone.at= 5", "bad number ' 5'"},
        {"stall.frames=1,,2", "stall.frames=1,,2", "bad number ''"},
        {"stall.frames=0,3", "stall.frames=0,3", "frames are counted from 1"},
        {"stall=sometimes", "stall=sometimes", "expected 'random' or 'none'"},
        {"stall.kind=hang", "stall.kind=hang", "expected 'block' or 'spin'"},
        {"instant=yes", "instant=yes", "expected 0 or 1"},
        {"chance=-0.1", "chance=-0.1", "bad number '-0.1'"},
        {"chance=nan", "chance=nan", "bad number 'nan'"},
        {"devices=some", "devices=some", "expected 'none'"},
        {"faults.device=32", "faults.device=32", "index above 31"},
        {"devices=none;device=0:0x8068:a", "device=0:0x8068:a",
         "device item together with devices=none"},
        {"device=0:0x8068:a;devices=none", "devices=none",
         "devices=none together with device items"},
        {"record=/nonexistent-dir/x.rec", "record=/nonexistent-dir/x.rec",
         "cannot open: " + MissingDirectoryReason()},
    };
    for (const BadCase &c : cases) {
        SCOPED_TRACE("config: '" + c.Config + "'");
        // Each case starts from the default device, so the empty mask checked below comes from the
        // refusal and not from the case before.
        ASSERT_EQ(PELDAQSim_Configure(""), 0);
        ASSERT_EQ(GetDevices(), 0x1u);
        int result = 0;
        std::string err = CaptureStderr([&] { result = PELDAQSim_Configure(c.Config.c_str()); });
        EXPECT_NE(result, 0);
        // Compares the whole of stderr, so a second line or a missing newline fails too.
        EXPECT_EQ(err, "PELDAQ_SIM: bad item '" + c.Item + "': " + c.Reason + "\n");
        // The same line, for a program that shows it in a window.
        EXPECT_EQ(ConfigError() + "\n", err);
        // Holds even where a valid device item came before the bad one, as in
        // "device=0:0x8068:ok;bogus=1".
        EXPECT_EQ(GetDevices(), 0u);
        uint32_t productId = 0;
        EXPECT_NE(QueryDeviceInfo(0, &productId, nullptr, nullptr, nullptr, nullptr), 0u);
        EXPECT_NE(QueryDeviceInfo(OnlyDevice, &productId, nullptr, nullptr, nullptr, nullptr), 0u);
    }
}

// Runs the probe with PELDAQ_SIM set to value (unset when null); returns stdout and stderr.
std::pair<std::string, std::string> RunProbe(const char *value) {
    // Stays empty for null, which is distinct from an empty string: the first leaves the variable
    // unset, the second sets it to nothing.
    std::optional<std::string> setting;
    if (value != nullptr)
        setting = value;
    // The probe sits beside the test program.
    const std::filesystem::path probe = ExecutableDirectory() / SIM_ENV_PROBE_FILE;
    // Each value needs a new process, since the variable is read on the first call only.
    ProgramRun run = RunProgram(probe, {}, {{"PELDAQ_SIM", setting}});
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_TRUE(run.Started) << "cannot run " << probe << ": " << run.Error;
    EXPECT_EQ(run.ExitCode, 0) << "probe status";
    return {run.Out, run.Err};
}

TEST(SimConfig, EnvironmentIsReadOnceByTheFirstCall) {
    // The "only" line succeeds with exactly one device and fails with two or none. The "again"
    // line must repeat the first mask, while "reread" is the same in every case and so does not
    // depend on the starting value.
    struct Case {
        const char *Value;
        const char *Out;
        const char *Err;
    } cases[] = {
        {nullptr,
         "only ok 0x00008068\nmask 0x00000001\ndevice 0 0x00008068 Simulated DAC\n"
         "again 0x00000001\nreread 0x00000200\n",
         ""},
        {"",
         "only ok 0x00008068\nmask 0x00000001\ndevice 0 0x00008068 Simulated DAC\n"
         "again 0x00000001\nreread 0x00000200\n",
         ""},
        {"device=4:0x800D:Env box;instant=1",
         "only ok 0x0000800D\nmask 0x00000010\ndevice 4 0x0000800D Env box\n"
         "again 0x00000010\nreread 0x00000200\n",
         ""},
        {"device=1:0x8068:a;device=2:0x800C:b",
         "only failed\nmask 0x00000006\ndevice 1 0x00008068 a\ndevice 2 0x0000800C b\n"
         "again 0x00000006\nreread 0x00000200\n",
         ""},
        {"devic=1:2:x", "only failed\nmask 0x00000000\nagain 0x00000000\nreread 0x00000200\n",
         "PELDAQ_SIM: bad item 'devic=1:2:x': unknown key 'devic'\n"},
    };
    for (const Case &c : cases) {
        // A null Value is spelled out separately because a std::string cannot be built from it.
        SCOPED_TRACE(c.Value ? std::string("PELDAQ_SIM='") + c.Value + "'" : "PELDAQ_SIM unset");
        auto [out, err] = RunProbe(c.Value);
        EXPECT_EQ(out, c.Out);
        // An exact match, so the refusal is printed once although the probe goes on to make
        // further calls.
        EXPECT_EQ(err, c.Err);
    }
}

} // namespace
