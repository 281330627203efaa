// An events file read on a thread of its own, so that the results view goes on with the log and
// its plot meanwhile and waits only for what is left when the timeline needs the counts. The
// reading is the engine's (ReadEventCounts); the thread touches nothing else.
#pragma once

#include "RunEvents.h"

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

class TEventsReading {
public:
    // Starts reading the file at path; where no thread can be started, it is read by Take.
    explicit TEventsReading(std::filesystem::path path);
    TEventsReading(TEventsReading &&) noexcept = default;
    TEventsReading &operator=(TEventsReading &&) = delete;
    // A reading not taken is stopped (at the next piece of the file) and waited for.
    ~TEventsReading();

    // Waits for the reading to end: the counts, or null with why the file was refused. Once.
    std::unique_ptr<TEventCounts> Take(std::string &why);

private:
    struct TResult {
        std::unique_ptr<TEventCounts> Counts; // null when refused
        std::string Why;
    };
    static TResult Read(const std::filesystem::path &path, const std::atomic<bool> *stop);

    // On the heap, so that it stays where the reading thread looks while this is moved.
    std::unique_ptr<std::atomic<bool>> FStop = std::make_unique<std::atomic<bool>>(false);
    std::future<TResult> FResult;
    bool FDeferred = false; // no thread: read by Take, or never
};
