// Parsing of the stand-in library's configuration string.
#include "SimConfig.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <set>

namespace {

// KindOfProduct in PELDAQSim.cpp maps this id to Kind::DAC, so the default device answers the DAC
// calls and refuses the DIO ones as not supported.
constexpr uint32_t DefaultProductId = 0x8068;

// Returns a view into the caller's text, not a copy. Text of nothing but white space gives an
// empty view, which ParseSimConfig skips.
std::string_view Trim(std::string_view s) {
    const char *space = " \t\r\n\f\v";
    size_t first = s.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    size_t last = s.find_last_not_of(space);
    return s.substr(first, last - first + 1);
}

// Plain decimal digits only: no sign, no spaces, no overflow.
std::optional<uint64_t> Decimal(std::string_view s) {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    // from_chars stops at the first character it cannot use and still reports success, so "12x" is
    // refused only by the end check; ec catches a missing digit and values beyond 64 bits.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

// Decimal, or hexadecimal after 0x.
std::optional<uint64_t> DecimalOrHex(std::string_view s) {
    // A bare "0x" is too short for this branch and fails in Decimal at the 'x'.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        uint64_t v = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
        if (ec != std::errc() || end != s.data() + s.size())
            return std::nullopt;
        return v;
    }
    return Decimal(s);
}

std::optional<double> Real(std::string_view s) {
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars also accepts "inf" and "nan", hence the isfinite test. Negative numbers pass
    // here; the caller has to refuse them.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// Writes each item straight into the caller's SimConfig, which must outlive the parser. Item is
// called in text order until one fails, then Finish once if none did; after a failure the
// configuration is half filled and must not be used.
class Parser {
public:
    explicit Parser(SimConfig &config) : Config(config) {}

    // Applies one trimmed, non-empty item; on failure returns the reason.
    std::optional<std::string> Item(std::string_view item) {
        size_t eq = item.find('=');
        if (eq == std::string_view::npos)
            return "expected key=value";
        // Only the first '=' splits, so a record path may itself contain '='. The two halves are
        // not trimmed: "seed = 5" is refused for the unknown key "seed ".
        std::string_view key = item.substr(0, eq);
        std::string_view value = item.substr(eq + 1);
        if (!IsKnown(key))
            return "unknown key '" + std::string(key) + "'";
        if (value.empty())
            return "empty value";
        // Only device may repeat, once per index; Device does its own check for duplicates.
        if (key != "device" && !Seen.insert(std::string(key)).second)
            return "key '" + std::string(key) + "' given twice";

        if (key == "device")
            return Device(value);
        if (key == "devices") {
            if (value != "none")
                return "expected 'none'";
            if (DeviceGiven)
                return "devices=none together with device items";
            NoneGiven = true;
        } else if (key == "instant") {
            if (value != "0" && value != "1")
                return "expected 0 or 1";
            Config.instant = value == "1";
        } else if (key == "seed") {
            auto n = Decimal(value);
            if (!n)
                return BadNumber(value);
            Config.seed = *n;
        } else if (key == "stall") {
            if (value != "random" && value != "none")
                return "expected 'random' or 'none'";
            // Switches only the random stalls: with stall=none, stall.every and stall.frames still
            // take effect, because FrameStalls tests each source separately.
            Config.randomStalls = value == "random";
        } else if (key == "stall.kind") {
            if (value != "block" && value != "spin")
                return "expected 'block' or 'spin'";
            Config.spinStalls = value == "spin";
        } else if (key == "chance") {
            auto p = Real(value);
            // There is no upper limit of 1, because FrameStalls scales the value by clock /
            // 4410000: at 44100 Hz a chance of 1 stalls about one frame in 100.
            if (!p || *p < 0)
                return BadNumber(value);
            Config.chance = *p;
        } else if (key == "stall.frames") {
            return Frames(value);
        } else if (key == "faults.device") {
            auto n = Decimal(value);
            if (!n)
                return BadNumber(value);
            if (*n >= SimConfig::MaxDevices)
                return "index above 31";
            // The bound above keeps the cast exact. Apply reads a negative faultsDevice as no
            // restriction, so 0 really selects device 0.
            Config.faultsDevice = static_cast<int>(*n);
        } else if (key == "record") {
            // The file is opened later by Apply, once the whole text has parsed; recordItem is
            // kept so that a failed open can quote the item.
            Config.recordPath = std::string(value);
            Config.recordItem = std::string(item);
        } else {
            // The remaining keys all take a count of at least 1.
            auto n = Decimal(value);
            if (!n)
                return BadNumber(value);
            // Zero is how the simulation marks stallEvery, closeEvery and goneAt as off, and with
            // zero resets a stall would end at once.
            if (*n == 0)
                return "must be at least 1";
            if (key == "stall.every")
                Config.stallEvery = *n;
            else if (key == "close.every")
                Config.closeEvery = *n;
            else if (key == "resets")
                Config.resetsPerStall = *n;
            else
                Config.goneAt = *n;
        }
        return std::nullopt;
    }

    // Without device items and without devices=none, the default device is offered.
    void Finish() {
        // Only the devices are taken from the default, so "seed=5" alone gives the default device
        // with seed 5.
        if (!DeviceGiven && !NoneGiven)
            Config.devices = SimConfig::Default().devices;
    }

private:
    static bool IsKnown(std::string_view key) {
        // A key added here also needs its own branch in Item; otherwise it falls through to the
        // count keys and overwrites goneAt.
        static constexpr std::string_view Keys[] = {
            "device", "devices", "instant",       "seed",        "stall",
            "chance", "record",  "stall.frames",  "stall.every", "close.every",
            "resets", "gone.at", "faults.device", "stall.kind"};
        return std::find(std::begin(Keys), std::end(Keys), key) != std::end(Keys);
    }

    static std::string BadNumber(std::string_view value) {
        return "bad number '" + std::string(value) + "'";
    }

    // <index>:<product id>:<name>, the name being the rest (it may hold ':').
    std::optional<std::string> Device(std::string_view value) {
        if (NoneGiven)
            return "device item together with devices=none";
        size_t c1 = value.find(':');
        // A missing first colon carries over into c2, so one test covers both. "3:0x800C:A:B"
        // gives index 3, id 0x800C and name "A:B".
        size_t c2 = c1 == std::string_view::npos ? c1 : value.find(':', c1 + 1);
        if (c2 == std::string_view::npos)
            return "expected <index>:<product id>:<name>";
        std::string_view indexText = value.substr(0, c1);
        std::string_view idText = value.substr(c1 + 1, c2 - c1 - 1);
        auto index = Decimal(indexText);
        if (!index)
            return BadNumber(indexText);
        if (*index >= SimConfig::MaxDevices)
            return "index " + std::string(indexText) + " is out of range 0..31";
        auto id = DecimalOrHex(idText);
        // The limit makes the cast to 32 bits below lossless.
        if (!id || *id > UINT32_MAX)
            return BadNumber(idText);
        SimDevice &d = Config.devices[*index];
        // The present flag doubles as the duplicate marker, which works because ParseSimConfig
        // starts from a fresh configuration.
        if (d.present)
            return "duplicate index " + std::to_string(*index);
        d.present = true;
        d.productId = static_cast<uint32_t>(*id);
        d.name = std::string(value.substr(c2 + 1));
        DeviceGiven = true;
        return std::nullopt;
    }

    // k1,k2,...
    std::optional<std::string> Frames(std::string_view value) {
        std::vector<uint64_t> frames;
        while (true) {
            size_t comma = value.find(',');
            // Without a comma this takes the rest. Empty parts reach Decimal and are refused, so
            // "3,,5" and "3," both fail, as does "3, 5" for its space.
            std::string_view part = value.substr(0, comma);
            auto k = Decimal(part);
            if (!k)
                return BadNumber(part);
            if (*k == 0)
                return "frames are counted from 1";
            frames.push_back(*k);
            if (comma == std::string_view::npos)
                break;
            value.remove_prefix(comma + 1);
        }
        // FrameStalls looks frames up with binary_search, so the list must be sorted: "7,3,7"
        // becomes 3, 7.
        std::sort(frames.begin(), frames.end());
        frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
        Config.stallFrames = std::move(frames);
        return std::nullopt;
    }

    SimConfig &Config;
    std::set<std::string> Seen;
    // At most one of these two flags becomes true: Item and Device each check the other's flag, so
    // the conflict is found in either order.
    bool DeviceGiven = false;
    bool NoneGiven = false;
};

} // namespace

SimConfig SimConfig::Default() {
    SimConfig c;
    c.devices[0] = {true, DefaultProductId, "Simulated DAC"};
    return c;
}

// Apply falls back on this when it refuses a configuration, so a mistake does not bring up the
// default device.
SimConfig SimConfig::NoDevices() {
    return SimConfig();
}

// Resets out, then applies the items separated by ';', stopping at the first bad one. error is
// written only on failure. Empty text succeeds and gives the default device.
bool ParseSimConfig(std::string_view text, SimConfig &out, std::string &error) {
    out = SimConfig();
    Parser parser(out);
    while (!text.empty()) {
        size_t semi = text.find(';');
        std::string_view item = Trim(text.substr(0, semi));
        text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
        // Lets a trailing or doubled ';' pass.
        if (item.empty())
            continue;
        if (auto reason = parser.Item(item)) {
            error = "bad item '" + std::string(item) + "': " + *reason;
            return false;
        }
    }
    parser.Finish();
    return true;
}
