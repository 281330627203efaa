// Run-time loading of the device library into the function table. Where the library is looked
// for and how is the platform loader's business (LibraryLoader.h).
#include "PELDAQ.h"

#include "LibraryLoader.h"

#include <algorithm>
#include <cstring>

namespace {

uint32_t PELDAQ_CALL NoGetDevices(void) {
    return 0;
}
uint32_t PELDAQ_CALL NoQueryDeviceInfo(uint32_t, uint32_t *, uint32_t *, char *, uint32_t *,
                                       uint32_t *) {
    return 1;
}
// Shared by the entries that take only an index: PELDAQ_ResetChip and DIO_StreamClose.
uint32_t PELDAQ_CALL NoIndex(uint32_t) {
    return 1;
}
uint32_t PELDAQ_CALL NoDIO_Configure(uint32_t, uint8_t, uint8_t *, uint32_t *) {
    return 1;
}
uint32_t PELDAQ_CALL NoIndexWord(uint32_t, uint32_t) {
    return 1;
}
uint32_t PELDAQ_CALL NoSetClocks(uint32_t, double *, double *) {
    return 1;
}
uint32_t PELDAQ_CALL NoDIO_StreamFrame(uint32_t, uint32_t, uint16_t *, uint32_t *) {
    return 1;
}
uint32_t PELDAQ_CALL NoDACOutputOpen(uint32_t, double *) {
    return 1;
}
uint32_t PELDAQ_CALL NoDACOutputFrameRaw(uint32_t, uint32_t, uint16_t *) {
    return 1;
}

// Starts non-empty because an empty text means a successful load.
std::string LoadError = "the device library has not been loaded yet";
std::string LoadedPath;
bool Tried = false;
bool Loaded = false;

// F is deduced from the slot, so the cast always yields that slot's own pointer type. An absent
// function leaves the slot as it was, and missing keeps only the first name that failed.
template <typename F>
bool Resolve(const TLibrary &lib, const char *name, F &slot, std::string &missing) {
    void *sym = lib.Function(name);
    if (sym == nullptr) {
        if (missing.empty())
            missing = name;
        return false;
    }
    slot = reinterpret_cast<F>(sym);
    return true;
}

// Resolves every entry into a scratch table, so the live one changes only when all are there.
bool ResolveAll(const TLibrary &lib, TPELDAQ &t, std::string &missing) {
    // &= does not short-circuit, so the remaining entries are still looked up after a failure.
    // With DIO_StreamOpen and DACOutputClose both absent, missing names DIO_StreamOpen.
    bool ok = true;
    ok &= Resolve(lib, "GetDevices", t.GetDevices, missing);
    ok &= Resolve(lib, "QueryDeviceInfo", t.QueryDeviceInfo, missing);
    ok &= Resolve(lib, "PELDAQ_ResetChip", t.PELDAQ_ResetChip, missing);
    ok &= Resolve(lib, "DIO_Configure", t.DIO_Configure, missing);
    ok &= Resolve(lib, "DIO_StreamOpen", t.DIO_StreamOpen, missing);
    ok &= Resolve(lib, "DIO_StreamSetClocks", t.DIO_StreamSetClocks, missing);
    ok &= Resolve(lib, "DIO_StreamFrame", t.DIO_StreamFrame, missing);
    ok &= Resolve(lib, "DIO_StreamClose", t.DIO_StreamClose, missing);
    ok &= Resolve(lib, "DACSetBoardRange", t.DACSetBoardRange, missing);
    ok &= Resolve(lib, "DACOutputOpen", t.DACOutputOpen, missing);
    ok &= Resolve(lib, "DACOutputFrameRaw", t.DACOutputFrameRaw, missing);
    ok &= Resolve(lib, "DACOutputClose", t.DACOutputClose, missing);
    return ok;
}

TPELDAQ Unloaded() {
    TPELDAQ t;
    UnloadedPELDAQ(t);
    return t;
}

} // namespace

TPELDAQ PELDAQ = Unloaded();
TConfigErrorProc PELDAQConfigErrorEntry = nullptr;

void UnloadedPELDAQ(TPELDAQ &t) {
    t.GetDevices = NoGetDevices;
    t.QueryDeviceInfo = NoQueryDeviceInfo;
    t.PELDAQ_ResetChip = NoIndex;
    t.DIO_Configure = NoDIO_Configure;
    t.DIO_StreamOpen = NoIndexWord;
    t.DIO_StreamSetClocks = NoSetClocks;
    t.DIO_StreamFrame = NoDIO_StreamFrame;
    t.DIO_StreamClose = NoIndex;
    t.DACSetBoardRange = NoIndexWord;
    t.DACOutputOpen = NoDACOutputOpen;
    t.DACOutputFrameRaw = NoDACOutputFrameRaw;
    t.DACOutputClose = NoIndexWord;
}

bool LoadPELDAQ() {
    if (Tried)
        return Loaded;
    // Set before the attempt, so a failure is final too: later calls return false without
    // searching again.
    Tried = true;

    TLibrary lib;
    std::string reason;
    if (!lib.OpenDeviceLibrary(reason)) {
        LoadError = std::string("the device library ") + PELDAQLibraryName +
                    " could not be loaded: " + reason;
        return false;
    }

    // Pointers are collected here because a failed resolve returns while lib still owns the
    // library; the live table must not point into it then.
    TPELDAQ table = Unloaded();
    std::string missing;
    if (!ResolveAll(lib, table, missing)) {
        LoadError = std::string("the device library ") + PELDAQLibraryName +
                    " could not be used: it has no function " + missing;
        return false;
    }

    LoadedPath = lib.Path();
    PELDAQ = table;
    // Optional: a library without it (the vendor's) is used all the same.
    std::string optional;
    // The result is ignored and the name goes to a separate string, so a library without this
    // entry still loads and the pointer keeps its earlier value.
    Resolve(lib, "PELDAQSim_ConfigError", PELDAQConfigErrorEntry, optional);
    LoadError.clear();
    Loaded = true;
    // The library stays loaded for the life of the process: worker threads may still be inside
    // it while the program ends.
    lib.Keep();
    return true;
}

const std::string &PELDAQLoadError() {
    return LoadError;
}

std::string PELDAQConfigError() {
    if (PELDAQConfigErrorEntry == nullptr)
        return {};
    // Zero-filled, so the text is terminated even if the entry writes nothing.
    char buffer[1024] = {};
    const uint32_t length = PELDAQConfigErrorEntry(buffer, sizeof buffer);
    // The entry returns the full length, which can exceed what was copied: for a 3000-byte reason,
    // min(3000, 1023) keeps 1023 bytes.
    return std::string(buffer, std::min<size_t>(length, strnlen(buffer, sizeof buffer - 1)));
}

const std::string &PELDAQPath() {
    return LoadedPath;
}

bool PELDAQIsStandIn() {
    // Loaded is checked as well because tests may set the entry with no library present.
    return Loaded && PELDAQConfigErrorEntry != nullptr;
}

const char *PELDAQLibraryKind() {
    return !Loaded ? "" : PELDAQIsStandIn() ? "stand-in" : "device library";
}
