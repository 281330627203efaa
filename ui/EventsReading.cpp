/*
 * Runs ReadEventCounts behind a std::future: the constructor starts it, Take collects its result
 * once, and the destructor stops a reading that was not taken.
 */
#include "EventsReading.h"

#include <system_error>
#include <utility>

TEventsReading::TEventsReading(std::filesystem::path path) {
    try {
        // Passes a copy of path, so that path is still whole for the deferred attempt if this one
        // throws.
        FResult = std::async(std::launch::async, &TEventsReading::Read, path, FStop.get());
    } catch (const std::system_error &) {
        FDeferred = true;
        FResult =
            std::async(std::launch::deferred, &TEventsReading::Read, std::move(path), FStop.get());
    }
}

TEventsReading::~TEventsReading() {
    // The future is invalid after Take or a move, and a move also leaves FStop null; a deferred
    // reading not taken has never begun, so there is nothing to stop.
    if (!FResult.valid() || FDeferred)
        return;
    FStop->store(true, std::memory_order_relaxed);
    FResult.wait();
}

TEventsReading::TResult TEventsReading::Read(const std::filesystem::path &path,
                                             const std::atomic<bool> *stop) {
    TResult result;
    result.Counts = std::make_unique<TEventCounts>();
    if (!ReadEventCounts(path, *result.Counts, result.Why, stop))
        result.Counts.reset();
    return result;
}

std::unique_ptr<TEventCounts> TEventsReading::Take(std::string &why) {
    TResult result = FResult.get();
    why = std::move(result.Why);
    return std::move(result.Counts);
}
