// What a run's events file says about the run as a whole, for a report: who ran it where and on
// what (the start event), how and when it ended (the stop event), resets and stalls per hour of
// the run, its longest stalls and the host's lateness. Built one event at a time, so that any
// reader of the file can feed it without keeping the events. Free of Qt.
#pragma once

#include "RunEvents.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One stall of the stream: when it began (seconds since the run's start) and how long it lasted.
struct TStallFact {
    double StartS = 0;
    double LengthS = 0;
    bool Ended = true; // false: still going when the file ends
};

struct TRunFacts {
    // From the start event; empty where the file does not say.
    std::string Program, Host, Device, ProductId, DeviceName, Kind, Library, StartUtc, Seed;
    std::map<std::string, std::string> Labels;
    double StartHz = 0;
    bool HasStart = false;
    // From the stop event.
    std::string StopUtc, StopWhy;
    bool HasStop = false;
    int64_t StopTests = 0;
    int64_t StopResets = 0;
    // Counted over the file.
    int64_t Resets = 0;   // "reset" events, folded repeats included
    int64_t HostLate = 0; // "host_late" events
    int64_t FailedTests = 0;
    double LastT = 0;        // the latest "t" seen: the run's length as far as the file goes
    double StallSeconds = 0; // the stalls' lengths added up
    // Per whole hour since the start: index 0 is the first hour.
    std::vector<int64_t> ResetsPerHour;
    std::vector<int64_t> StallsPerHour;
    // The longest stalls, longest first, at most MaxLongestStalls.
    std::vector<TStallFact> LongestStalls;
    int64_t Stalls = 0;
    int64_t BadLines = 0;
};

class TRunFactsBuilder {
public:
    static constexpr size_t MaxLongestStalls = 10;
    // An hour beyond this is a broken line, not a reason to grow the tables without bound.
    static constexpr int64_t MaxHours = 24 * 366;

    void Add(const TReadEvent &event);
    // Lines of the file that were not events.
    void AddBadLines(int64_t count) { FFacts.BadLines += count; }
    // The facts so far; a stall still going is counted up to the last event seen.
    TRunFacts Result() const;

private:
    void AddStall(const TStallFact &stall);
    void CountAt(std::vector<int64_t> &perHour, double t, int64_t count = 1);

    TRunFacts FFacts;
    bool FStalled = false;
    double FStallStart = 0;
};

// The facts of everything read from an events file.
TRunFacts FactsOf(const TEventsRead &read);
// The facts of the events file at path, read line by line without keeping the events; false
// with the reason when it is refused (see ReadEvents).
bool ReadRunFacts(const std::filesystem::path &path, TRunFacts &facts, std::string &error);
