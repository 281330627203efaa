// The end of a stop, once the worker is done: the final log in place of the provisional log, the
// events file renamed to the final log's stem before that, and the events file's stop record.
#include "FileOps.h"
#include "SoakRun.h"
#include "SoakRunParts.h"

#include <cmath>
#include <system_error>

namespace fs = std::filesystem;
using SoakRunParts::PathText;

namespace {

std::string RenameError(const fs::path &from, const fs::path &to, const std::string &reason) {
    return "Cannot rename \"" + PathText(from) + "\" to \"" + PathText(to) + "\": " + reason;
}

// Seconds to the millisecond, as the events file's other lengths.
double Millis(std::chrono::steady_clock::duration d) {
    return std::round(std::chrono::duration<double>(d).count() * 1000.0) / 1000.0;
}

} // namespace

void TSoakRun::FinishStop(TStopResult &result) {
    const auto step = [this](const char *name) {
        if (FSettings.OnStopStep)
            FSettings.OnStopStep(name);
    };
    // The writer ends first, its file holding the latest table, and replaces it no more.
    FProvisional.Stop(false);
    step("provisional_stopped");

    // The events file takes the final log's stem before the log appears (while still open, so
    // that its stop record tells how the log went).
    const fs::path running = FEvents.Path();
    std::error_code ec;
    const bool hasEvents = !running.empty() && fs::exists(running, ec);
    fs::path events = running;
    TLogPlacing placing;
    placing.Provisional = FProvisional.Path();
    placing.Step = step;
    placing.ProvisionalError = &result.ProvisionalError;
    placing.BeforePlacing = [&](const std::string &logName) {
        if (!hasEvents || !result.EventsError.empty())
            return true;
        const fs::path final = events.parent_path() / EventsNameOf(logName);
        std::string reason;
        switch (FileOps::PlaceNoReplace(events, final, reason)) {
        case FileOps::TPlaced::Placed:
            events = final;
            FEvents.Renamed(final);
            FileOps::SyncDirectory(final.parent_path());
            step("events_renamed");
            return true;
        case FileOps::TPlaced::Taken:
            return false; // the pair goes on to the next copy number
        case FileOps::TPlaced::Failed:
            result.EventsError = RenameError(events, final, reason);
            return true;
        }
        return true;
    };
    std::string name = FStartStamp;
    std::string tried;
    result.Written = WriteRunReport(name, FStats->RateStats, &result.Error, FSettings.LogDir,
                                    FSettings.LogSuffix, &tried, &placing);
    // Without a log, the name the message gives is the one that was tried.
    result.LogName = result.Written ? name : tried;
    const fs::path dir = FSettings.LogDir.empty() ? fs::current_path(ec) : FSettings.LogDir;
    result.LogPath = fs::absolute(dir / result.LogName, ec);
    if (result.Written) {
        step("log_placed");
    } else if (events != running) {
        // Without a final log the events file pairs with the provisional log that stays.
        std::string reason;
        if (FileOps::PlaceNoReplace(events, running, reason) == FileOps::TPlaced::Placed) {
            events = running;
            FEvents.Renamed(running);
        } else {
            result.EventsError = RenameError(events, running, reason);
        }
    }
    if (!result.Written)
        FEvents.Post(
            "log_write_failed",
            {{"log", "final"}, {"file", PathText(result.LogPath)}, {"error", result.Error}});
    if (!result.ProvisionalError.empty())
        FEvents.Post(
            "log_write_failed",
            {{"log", "provisional"}, {"action", "remove"}, {"error", result.ProvisionalError}});

    std::string why = FStopWhy.empty() ? "stopped" : FStopWhy;
    if (result.End == weTestLimit)
        why = "tests";
    else if (result.End == weNotAnswering)
        why = "not_answering";
    nlohmann::json stop = {{"why", why},
                           {"tests", FStats->Tests.load()},
                           {"resets", FStats->ChargedResets.load()},
                           {"resets_while_stopping", result.StopResets},
                           {"cut_test_resets", result.CutTestResets},
                           {"failed_tests", FStats->FailedTests.load()},
                           {"stalls", Stalls()},
                           {"stall_s", Millis(StallTime())},
                           {"longest_stall_s", Millis(LongestStall())},
                           {"log", result.LogName},
                           {"log_written", result.Written}};
    if (FEvents.Dropped() > 0)
        stop["events_dropped"] = FEvents.Dropped();
    FEvents.Post("stop", std::move(stop));
    FEvents.Close();
    result.EventsPath = events;
    step("events_closed");
}
