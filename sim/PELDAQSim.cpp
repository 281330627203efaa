// The stand-in device library: simulated devices at indices 0..31 behind the 12 library
// functions, with real-time frame pacing, injected stalls that only a chip reset releases, and an
// optional record of every call. Configured from PELDAQ_SIM on the first call, or from
// PELDAQSim_Configure; a configuration it refuses is also kept for PELDAQSim_ConfigError, which
// the program looks up, without requiring it, to show the reason in its window.
//
// Record file: one line per event, appended and written with one write each (SimPlatform.h), so a
// reader sees every line even if the process is killed. Fields are separated by single spaces; seq
// counts all lines from 1 since the last configuration; <index> is the index as the caller gave it,
// in decimal (4294967293 for the only-device index); '-' stands for a null pointer.
//   <seq> GetDevices = 0x<mask, 8 hex digits>
//   <seq> QueryDeviceInfo <index> <name capacity on entry, or '-' without a name buffer> = <st>
//   <seq> PELDAQ_ResetChip <index> = <st>      (when the reset takes effect, before waking)
//   <seq> DIO_Configure <index> 0x<tristate, 2 hex> 0x<mask, 2 hex> 0x<data, 8 hex> = <st>
//   <seq> DIO_StreamOpen <index> <isRead> = <st>
//   <seq> DIO_StreamSetClocks <index> <read clock> <write clock> = <st>   (%.17g)
//   <seq> DIO_StreamFrame <index> <points> <first sample> = <st>
//   <seq> DIO_StreamClose <index> = <st>
//   <seq> DACSetBoardRange <index> <range code> = <st>
//   <seq> DACOutputOpen <index> <clock> = <st>                             (%.17g)
//   <seq> DACOutputFrameRaw <index> <points> <first sample> = <st>
//   <seq> DACOutputClose <index> <wait> = <st>
//   <seq> stall <Function> <index>             (when a frame or close call starts blocking)
// Call lines are written when the call returns. A call released by a reconfiguration writes none.
#include "PELDAQSim.h"

#include "SimConfig.h"
#include "SimPlatform.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

// The library functions are the stand-in's exports; everything else stays hidden.
#pragma GCC visibility push(default)
#include "PELDAQ.h"
#pragma GCC visibility pop

// The program calls the two entries of the stand-in's own through these types.
static_assert(std::is_same_v<decltype(&PELDAQSim_ConfigError), TConfigErrorProc>);
static_assert(std::is_same_v<decltype(&PELDAQSim_Configure), TSimConfigureProc>);

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t OnlyDevice = 0xFFFFFFFD;

// Statuses, after the Windows error codes the real library passes on.
constexpr uint32_t StatusOk = 0;
constexpr uint32_t StatusNotReady = 21;         // no stream open, or no clock set
constexpr uint32_t StatusNotSupported = 50;     // call for the other kind of device
constexpr uint32_t StatusNoDevice = 55;         // absent, gone, or a bad index
constexpr uint32_t StatusInvalidParameter = 87; // null pointer, zero points, bad clock
constexpr uint32_t StatusBusy = 170;            // stream already open
constexpr uint32_t StatusAborted = 995;         // released by a chip reset or reconfiguration

// Longest time one frame may take, so a tiny clock cannot overflow the deadline.
constexpr double MaxFrameNanoseconds = 1e15;

enum class Kind { None, DIO, DAC };

Kind KindOfProduct(uint32_t productId) {
    uint32_t low = productId & 0xFFFF;
    if (low >= 0x800C && low <= 0x800F)
        return Kind::DIO;
    if (low == 0x8068)
        return Kind::DAC;
    return Kind::None;
}

// The call record. Lines of one device are already ordered by that device's lock; lines of
// different devices are written without waiting for each other: a caller preempted while it
// writes must not hold every other device's calls (a watchdog would see them blocked in the
// library). Each line is one append, so lines never mix; their numbers may come out of order
// across devices.
class Record {
public:
    void Restart(AppendFile file) {
        std::unique_lock lock(M);
        File = std::move(file);
        Seq.store(0);
        On.store(static_cast<bool>(File), std::memory_order_relaxed);
    }

    // Lets callers skip formatting lines nobody will read: the frame path is measured against a
    // bare loop.
    bool Active() const { return On.load(std::memory_order_relaxed); }

    void Line(const std::string &text) {
        std::shared_lock lock(M);
        if (!File)
            return;
        // A line that cannot be written is dropped; the call goes on.
        File.Append(std::to_string(Seq.fetch_add(1) + 1) + ' ' + text + '\n');
    }

private:
    std::shared_mutex M; // Line shares it; only Restart takes it alone
    std::atomic<bool> On{false};
    AppendFile File; // replaced only under M taken alone
    std::atomic<uint64_t> Seq{0};
};

// Everything a device is, reset as a whole by a reconfiguration.
struct DeviceState {
    bool present = false;
    bool gone = false;
    uint32_t productId = 0;
    std::string name;
    Kind kind = Kind::None;

    bool instant = false;
    bool randomStalls = false;
    double chance = 0;
    uint64_t stallEvery = 0;
    std::vector<uint64_t> stallFrames;
    uint64_t closeEvery = 0;
    uint64_t resetsPerStall = 1;
    bool spinStalls = false;
    uint64_t goneAt = 0;
    std::mt19937_64 random;

    uint64_t frames = 0; // frame calls so far, over the device's life
    uint64_t closes = 0; // stream close calls so far
    uint64_t resets = 0; // chip resets so far; waiters compare against the value they started with

    bool open = false;
    double clock = 0; // output clock in Hz, 0 until set
    Clock::time_point deadline{};
    double deadlineFraction = 0; // nanoseconds below the deadline's resolution, carried over
};

struct Device {
    std::mutex M;
    std::condition_variable Changed; // a reset, a reconfiguration, or the device going away
    uint64_t Epoch = 0;              // guarded by M; bumped by every reconfiguration
    DeviceState S;                   // guarded by M
};

struct Sim {
    std::once_flag Once;
    std::mutex ConfigureMutex; // one reconfiguration at a time
    std::atomic<uint32_t> Present{0};
    Device Devices[SimConfig::MaxDevices];
    Record Rec;
    std::mutex ErrorMutex;   // guards ConfigError
    std::string ConfigError; // the line printed for a refused configuration; empty when read
};

// Never destroyed: a worker may still be blocked in the library while the process ends.
Sim &S() {
    static Sim &sim = *new Sim;
    return sim;
}

[[gnu::format(printf, 1, 2)]] void Log(const char *format, ...) {
    if (!S().Rec.Active())
        return;
    char buf[256];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n > 0)
        S().Rec.Line(std::string(buf, std::min(static_cast<size_t>(n), sizeof buf - 1)));
}

// Formats a clock for the record; skipped when no record is kept.
std::string Real(const double *value) {
    if (!S().Rec.Active())
        return {};
    if (value == nullptr)
        return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", *value);
    return buf;
}

bool Apply(const std::optional<std::string> &text) {
    Sim &sim = S();
    std::lock_guard configuring(sim.ConfigureMutex);

    SimConfig config;
    std::string error;
    bool ok = ParseSimConfig(text.value_or(""), config, error);
    AppendFile record;
    if (ok && !config.recordPath.empty()) {
        std::string reason;
        record = AppendFile::Open(config.recordPath, reason);
        if (!record) {
            error = "bad item '" + config.recordItem + "': cannot open: " + reason;
            ok = false;
        }
    }
    if (!ok) {
        std::fprintf(stderr, "PELDAQ_SIM: %s\n", error.c_str());
        std::fflush(stderr);
        config = SimConfig::NoDevices();
        record = AppendFile();
    }
    {
        std::lock_guard hold(sim.ErrorMutex);
        sim.ConfigError = ok ? std::string() : "PELDAQ_SIM: " + error;
    }

    sim.Present.store(0);
    uint32_t present = 0;
    for (uint32_t i = 0; i < SimConfig::MaxDevices; ++i) {
        Device &d = sim.Devices[i];
        const SimDevice &c = config.devices[i];
        std::lock_guard lock(d.M);
        ++d.Epoch;
        DeviceState s;
        s.present = c.present;
        s.productId = c.productId;
        s.name = c.name;
        s.kind = KindOfProduct(c.productId);
        s.instant = config.instant;
        s.randomStalls = config.randomStalls;
        s.chance = config.chance;
        s.stallEvery = config.stallEvery;
        s.stallFrames = config.stallFrames;
        s.closeEvery = config.closeEvery;
        s.resetsPerStall = config.resetsPerStall;
        s.spinStalls = config.spinStalls;
        s.goneAt = config.goneAt;
        if (config.faultsDevice >= 0 && static_cast<uint32_t>(config.faultsDevice) != i) {
            s.randomStalls = false;
            s.stallEvery = 0;
            s.stallFrames.clear();
            s.closeEvery = 0;
            s.goneAt = 0;
        }
        std::seed_seq seed{static_cast<uint32_t>(config.seed),
                           static_cast<uint32_t>(config.seed >> 32), i};
        s.random.seed(seed);
        d.S = std::move(s);
        d.Changed.notify_all();
        if (c.present)
            present |= 1u << i;
    }
    sim.Rec.Restart(std::move(record));
    sim.Present.store(present);
    return ok;
}

void Init() {
    std::call_once(S().Once, [] { Apply(SimEnvironment("PELDAQ_SIM")); });
}

// The device an index names, locked; null (and lock empty) when there is none.
Device *Lock(uint32_t index, std::unique_lock<std::mutex> &lock) {
    uint32_t present = S().Present.load();
    uint32_t slot = 0;
    if (index == OnlyDevice) {
        if (std::popcount(present) != 1)
            return nullptr;
        slot = static_cast<uint32_t>(std::countr_zero(present));
    } else if (index < SimConfig::MaxDevices && (present >> index & 1u) != 0) {
        slot = index;
    } else {
        return nullptr;
    }
    Device &d = S().Devices[slot];
    lock = std::unique_lock(d.M);
    if (!d.S.present || d.S.gone) {
        lock.unlock();
        return nullptr;
    }
    return &d;
}

// Caller holds d.M.
void GoAway(Device &d) {
    d.S.gone = true;
    uint32_t slot = static_cast<uint32_t>(&d - S().Devices);
    S().Present.fetch_and(~(1u << slot));
    d.Changed.notify_all();
}

enum class WaitEnd { Elapsed, Released, Reconfigured, Gone };

WaitEnd Ended(const Device &d, uint64_t epoch) {
    if (d.Epoch != epoch)
        return WaitEnd::Reconfigured;
    return d.S.gone ? WaitEnd::Gone : WaitEnd::Released;
}

// Holds a stalled call until the configured number of resets has arrived: blocked, or with
// stall.kind=spin busy on the processor the way a driver polling a wedged chip is, looking at the
// device only now and then so that resets get the lock.
WaitEnd WaitOutStall(Device &d, std::unique_lock<std::mutex> &lock, const char *function,
                     uint32_t index) {
    Log("stall %s %u", function, index);
    uint64_t epoch = d.Epoch;
    uint64_t start = d.S.resets;
    auto released = [&] {
        return d.Epoch != epoch || d.S.gone || d.S.resets - start >= d.S.resetsPerStall;
    };
    if (!d.S.spinStalls) {
        d.Changed.wait(lock, released);
        return Ended(d, epoch);
    }
    while (!released()) {
        lock.unlock();
        const auto until = Clock::now() + std::chrono::microseconds(100);
        while (Clock::now() < until) {
        }
        lock.lock();
    }
    return Ended(d, epoch);
}

// Waits until the frame has gone out. The device buffers one frame ahead: a frame that arrives
// within one frame time of the previous frame's end is played right after it, so the stream is
// continuous although the caller needs a moment to come back; later than that, the device has
// run dry and the frame starts now. Any reset cuts the wait short.
WaitEnd WaitOutFrame(Device &d, std::unique_lock<std::mutex> &lock, uint32_t points) {
    if (d.S.instant)
        return WaitEnd::Elapsed;
    Clock::time_point now = Clock::now();
    double frameNs = std::min(points * 1e9 / d.S.clock, MaxFrameNanoseconds);
    if (d.S.deadline + std::chrono::nanoseconds(static_cast<int64_t>(frameNs)) < now) {
        d.S.deadline = now;
        d.S.deadlineFraction = 0;
    }
    double ns = frameNs + d.S.deadlineFraction;
    double whole = std::floor(ns);
    d.S.deadlineFraction = ns - whole;
    d.S.deadline += std::chrono::nanoseconds(static_cast<int64_t>(whole));

    Clock::time_point deadline = d.S.deadline;
    uint64_t epoch = d.Epoch;
    uint64_t start = d.S.resets;
    bool cut = d.Changed.wait_until(
        lock, deadline, [&] { return d.Epoch != epoch || d.S.gone || d.S.resets != start; });
    return cut ? Ended(d, epoch) : WaitEnd::Elapsed;
}

// Draws for every frame while random stalls are on, so the same seed gives the same stalls.
bool FrameStalls(DeviceState &s, uint64_t frame) {
    bool stall = false;
    if (s.randomStalls) {
        double u = static_cast<double>(s.random() >> 11) * 0x1p-53;
        stall = u < s.chance * s.clock / 4410000.0;
    }
    if (s.stallEvery != 0 && frame % s.stallEvery == 0)
        stall = true;
    if (std::binary_search(s.stallFrames.begin(), s.stallFrames.end(), frame))
        stall = true;
    return stall;
}

bool GoodClock(const double *clock) {
    return clock != nullptr && std::isfinite(*clock) && *clock > 0;
}

// DIO_StreamFrame and DACOutputFrameRaw. A call released by a reconfiguration belongs to the old
// configuration and writes no record line.
uint32_t Frame(const char *function, Kind kind, uint32_t index, uint32_t points,
               const uint16_t *samples, uint32_t *transferred) {
    Init();
    if (transferred != nullptr)
        *transferred = 0;
    char first[8] = "-";
    if (samples != nullptr && points > 0)
        std::snprintf(first, sizeof first, "%u", static_cast<unsigned>(samples[0]));
    auto done = [&](uint32_t status) {
        Log("%s %u %u %s = %u", function, index, points, first, status);
        return status;
    };

    std::unique_lock<std::mutex> lock;
    Device *d = Lock(index, lock);
    if (d == nullptr)
        return done(StatusNoDevice);
    DeviceState &s = d->S;
    if (s.kind != kind)
        return done(StatusNotSupported);
    if (samples == nullptr || points == 0)
        return done(StatusInvalidParameter);
    if (!s.open || s.clock <= 0)
        return done(StatusNotReady);

    uint64_t frame = ++s.frames;
    if (s.goneAt != 0 && frame >= s.goneAt) {
        GoAway(*d);
        return done(StatusNoDevice);
    }
    WaitEnd end = FrameStalls(s, frame) ? WaitOutStall(*d, lock, function, index)
                                        : WaitOutFrame(*d, lock, points);
    switch (end) {
    case WaitEnd::Elapsed:
        if (transferred != nullptr)
            *transferred = points;
        return done(StatusOk);
    case WaitEnd::Released:
        return done(StatusAborted);
    case WaitEnd::Gone:
        return done(StatusNoDevice);
    case WaitEnd::Reconfigured:
        break;
    }
    return StatusAborted;
}

// DIO_StreamClose and DACOutputClose. A close that stalls still closes the stream once a reset
// releases it.
// wait is DACOutputClose's argument, or nullptr for DIO_StreamClose, which has none.
uint32_t Close(const char *function, Kind kind, uint32_t index, const uint32_t *wait) {
    Init();
    auto done = [&](uint32_t status) {
        if (wait != nullptr)
            Log("%s %u %u = %u", function, index, *wait, status);
        else
            Log("%s %u = %u", function, index, status);
        return status;
    };

    std::unique_lock<std::mutex> lock;
    Device *d = Lock(index, lock);
    if (d == nullptr)
        return done(StatusNoDevice);
    if (d->S.kind != kind)
        return done(StatusNotSupported);
    if (!d->S.open)
        return done(StatusNotReady);

    uint64_t close = ++d->S.closes;
    if (d->S.closeEvery == 0 || close % d->S.closeEvery != 0) {
        d->S.open = false;
        return done(StatusOk);
    }
    switch (WaitOutStall(*d, lock, function, index)) {
    case WaitEnd::Elapsed:
    case WaitEnd::Released:
        d->S.open = false;
        return done(StatusAborted);
    case WaitEnd::Gone:
        return done(StatusNoDevice);
    case WaitEnd::Reconfigured:
        break;
    }
    return StatusAborted;
}

// DIO_StreamOpen and DACOutputOpen; clock is null for the digital-I/O stream, whose clock comes
// from DIO_StreamSetClocks.
uint32_t Open(Kind kind, Device *d, const double *clock) {
    if (d == nullptr)
        return StatusNoDevice;
    if (d->S.kind != kind)
        return StatusNotSupported;
    if (kind == Kind::DAC && !GoodClock(clock))
        return StatusInvalidParameter;
    if (d->S.open)
        return StatusBusy;
    d->S.open = true;
    if (kind == Kind::DAC)
        d->S.clock = *clock;
    d->S.deadline = {};
    d->S.deadlineFraction = 0;
    return StatusOk;
}

} // namespace

extern "C" {

uint32_t PELDAQ_CALL GetDevices(void) {
    Init();
    uint32_t present = S().Present.load();
    Log("GetDevices = 0x%08X", present);
    return present;
}

uint32_t PELDAQ_CALL QueryDeviceInfo(uint32_t index, uint32_t *productId, uint32_t *nameSize,
                                     char *name, uint32_t *, uint32_t *) {
    Init();
    char capacity[16] = "-";
    if (name != nullptr && nameSize != nullptr)
        std::snprintf(capacity, sizeof capacity, "%u", *nameSize);

    std::unique_lock<std::mutex> lock;
    Device *d = Lock(index, lock);
    uint32_t status = StatusOk;
    if (d == nullptr) {
        status = StatusNoDevice;
    } else if (productId == nullptr) {
        status = StatusInvalidParameter;
    } else {
        *productId = d->S.productId;
        const std::string &n = d->S.name;
        if (nameSize != nullptr) {
            if (name != nullptr) {
                size_t room = *nameSize;
                size_t copied = std::min(room, n.size());
                std::copy_n(n.data(), copied, name);
                if (room > n.size())
                    name[n.size()] = '\0';
            }
            *nameSize = static_cast<uint32_t>(n.size());
        }
    }
    Log("QueryDeviceInfo %u %s = %u", index, capacity, status);
    return status;
}

uint32_t PELDAQ_CALL PELDAQ_ResetChip(uint32_t index) {
    Init();
    std::unique_lock<std::mutex> lock;
    Device *d = Lock(index, lock);
    if (d == nullptr) {
        Log("PELDAQ_ResetChip %u = %u", index, StatusNoDevice);
        return StatusNoDevice;
    }
    ++d->S.resets;
    d->S.deadline = {};
    d->S.deadlineFraction = 0;
    Log("PELDAQ_ResetChip %u = %u", index, StatusOk);
    d->Changed.notify_all();
    return StatusOk;
}

uint32_t PELDAQ_CALL DIO_Configure(uint32_t index, uint8_t tristate, uint8_t *outMask,
                                   uint32_t *data) {
    Init();
    char mask[8] = "-";
    char word[16] = "-";
    if (outMask != nullptr)
        std::snprintf(mask, sizeof mask, "0x%02X", static_cast<unsigned>(*outMask));
    if (data != nullptr)
        std::snprintf(word, sizeof word, "0x%08X", *data);

    std::unique_lock<std::mutex> lock;
    Device *d = Lock(index, lock);
    uint32_t status = StatusOk;
    if (d == nullptr)
        status = StatusNoDevice;
    else if (d->S.kind != Kind::DIO)
        status = StatusNotSupported;
    else if (outMask == nullptr || data == nullptr)
        status = StatusInvalidParameter;
    Log("DIO_Configure %u 0x%02X %s %s = %u", index, static_cast<unsigned>(tristate), mask, word,
        status);
    return status;
}

uint32_t PELDAQ_CALL DIO_StreamOpen(uint32_t index, uint32_t isRead) {
    Init();
    std::unique_lock<std::mutex> lock;
    Device *d = Lock(index, lock);
    // Only output streams are simulated.
    uint32_t status = d != nullptr && d->S.kind == Kind::DIO && isRead != 0
                          ? StatusNotSupported
                          : Open(Kind::DIO, d, nullptr);
    Log("DIO_StreamOpen %u %u = %u", index, isRead, status);
    return status;
}

uint32_t PELDAQ_CALL DIO_StreamSetClocks(uint32_t index, double *readClockHz,
                                         double *writeClockHz) {
    Init();
    std::string read = Real(readClockHz);
    std::string write = Real(writeClockHz);

    std::unique_lock<std::mutex> lock;
    Device *d = Lock(index, lock);
    uint32_t status = StatusOk;
    if (d == nullptr)
        status = StatusNoDevice;
    else if (d->S.kind != Kind::DIO)
        status = StatusNotSupported;
    else if (!GoodClock(writeClockHz) ||
             (readClockHz != nullptr && !(std::isfinite(*readClockHz) && *readClockHz >= 0)))
        status = StatusInvalidParameter;
    else
        d->S.clock = *writeClockHz;
    Log("DIO_StreamSetClocks %u %s %s = %u", index, read.c_str(), write.c_str(), status);
    return status;
}

uint32_t PELDAQ_CALL DIO_StreamFrame(uint32_t index, uint32_t points, uint16_t *samples,
                                     uint32_t *transferred) {
    return Frame("DIO_StreamFrame", Kind::DIO, index, points, samples, transferred);
}

uint32_t PELDAQ_CALL DIO_StreamClose(uint32_t index) {
    return Close("DIO_StreamClose", Kind::DIO, index, nullptr);
}

uint32_t PELDAQ_CALL DACSetBoardRange(uint32_t index, uint32_t rangeCode) {
    Init();
    std::unique_lock<std::mutex> lock;
    Device *d = Lock(index, lock);
    uint32_t status = StatusOk;
    if (d == nullptr)
        status = StatusNoDevice;
    else if (d->S.kind != Kind::DAC)
        status = StatusNotSupported;
    Log("DACSetBoardRange %u %u = %u", index, rangeCode, status);
    return status;
}

uint32_t PELDAQ_CALL DACOutputOpen(uint32_t index, double *clockHz) {
    Init();
    std::string clock = Real(clockHz);
    std::unique_lock<std::mutex> lock;
    uint32_t status = Open(Kind::DAC, Lock(index, lock), clockHz);
    Log("DACOutputOpen %u %s = %u", index, clock.c_str(), status);
    return status;
}

uint32_t PELDAQ_CALL DACOutputFrameRaw(uint32_t index, uint32_t points, uint16_t *samples) {
    return Frame("DACOutputFrameRaw", Kind::DAC, index, points, samples, nullptr);
}

uint32_t PELDAQ_CALL DACOutputClose(uint32_t index, uint32_t wait) {
    return Close("DACOutputClose", Kind::DAC, index, &wait);
}

uint32_t PELDAQSIM_CALL PELDAQSim_ConfigError(char *buffer, uint32_t capacity) {
    Init();
    Sim &sim = S();
    std::lock_guard hold(sim.ErrorMutex);
    if (buffer != nullptr && capacity > 0) {
        const size_t n = std::min<size_t>(sim.ConfigError.size(), capacity - 1);
        sim.ConfigError.copy(buffer, n);
        buffer[n] = '\0';
    }
    return static_cast<uint32_t>(sim.ConfigError.size());
}

int PELDAQSIM_CALL PELDAQSim_Configure(const char *config) {
    // The environment is not read for a first call any more: this configuration replaces it.
    std::call_once(S().Once, [] {});
    return Apply(config != nullptr ? std::optional<std::string>(config)
                                   : SimEnvironment("PELDAQ_SIM"))
               ? 0
               : 1;
}

} // extern "C"
