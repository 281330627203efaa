// Which files make up one run as a person opens it: a run log "<stem>.log" goes with the events
// file "<stem>.events.jsonl" beside it, and an events file opened by itself brings its log when
// that is beside it. Only names and whether files are there; reading them is LogReader's and
// RunEvents'. Free of Qt.
#pragma once

#include <filesystem>
#include <map>
#include <string>

struct TRunFiles {
    // The run log to read; empty when an events file was opened and no log is beside it.
    std::filesystem::path Log;
    // The events file that belongs with the run.
    std::filesystem::path Events;
    // The events file is to be read: it was opened itself, or it is there beside the log.
    bool ReadEvents = false;
    // The events file was opened itself without a log: it is all there is of the run, so a
    // failure to read it is the run's failure rather than a missing extra.
    bool EventsOnly = false;
};

TRunFiles PairRunFiles(const std::filesystem::path &opened);

// The run's labels ("firmware" = "2.3.1-rc2"), from the "labels" object of the events file's
// first line, its start event; only that line is read. Empty when the file, the line, the object
// or a string value is not there.
std::map<std::string, std::string> ReadRunLabels(const std::filesystem::path &events);
// "firmware=2.3.1-rc2, serial=PEL0042"
std::string LabelsText(const std::map<std::string, std::string> &labels);
