// The end of a stop, once the worker is done: the final log, the provisional log's removal, the
// events file's stop record and its rename to the final log's name.
#include "FileOps.h"
#include "SoakRun.h"
#include "SoakRunParts.h"

#include <system_error>

namespace fs = std::filesystem;
using SoakRunParts::PathText;

void TSoakRun::FinishStop(TStopResult &result) {
    std::string name = FStartStamp;
    std::string tried;
    result.Written = WriteRunReport(name, FStats->RateStats, &result.Error, FSettings.LogDir,
                                    FSettings.LogSuffix, &tried);
    // Without a log, the name the message gives is the one that was tried.
    result.LogName = result.Written ? name : tried;
    std::error_code ec;
    const fs::path dir = FSettings.LogDir.empty() ? fs::current_path(ec) : FSettings.LogDir;
    result.LogPath = fs::absolute(dir / result.LogName, ec);
    if (!result.Written)
        FEvents.Post(
            "log_write_failed",
            {{"log", "final"}, {"file", PathText(result.LogPath)}, {"error", result.Error}});
    // The provisional log stays as the run's record unless the final one is on disk.
    if (!FProvisional.Stop(result.Written)) {
        result.ProvisionalError = FProvisional.Error();
        FEvents.Post(
            "log_write_failed",
            {{"log", "provisional"}, {"action", "remove"}, {"error", result.ProvisionalError}});
    }

    std::string why = FStopWhy.empty() ? "stopped" : FStopWhy;
    if (result.End == weTestLimit)
        why = "tests";
    else if (result.End == weNotAnswering)
        why = "not_answering";
    nlohmann::json stop = {{"why", why},
                           {"tests", FStats->Tests.load()},
                           {"resets", FStats->ChargedResets.load()},
                           {"resets_while_stopping", result.StopResets},
                           {"failed_tests", FStats->FailedTests.load()},
                           {"log", result.LogName},
                           {"log_written", result.Written}};
    if (FEvents.Dropped() > 0)
        stop["events_dropped"] = FEvents.Dropped();
    FEvents.Post("stop", std::move(stop));
    FEvents.Close();
    result.EventsPath = FEvents.Path();
    // The events file follows the log to its final name; without a final log it pairs with the
    // provisional one that stays.
    if (result.Written && !result.EventsPath.empty()) {
        const fs::path final = result.LogPath.parent_path() / EventsNameOf(result.LogName);
        std::string reason;
        switch (FileOps::PlaceNoReplace(result.EventsPath, final, reason)) {
        case FileOps::TPlaced::Placed:
            result.EventsPath = final;
            FileOps::SyncDirectory(final.parent_path());
            break;
        case FileOps::TPlaced::Taken:
            result.EventsError = "Cannot rename \"" + PathText(result.EventsPath) + "\" to \"" +
                                 PathText(final) + "\": " + FileOps::ExistsReason();
            break;
        case FileOps::TPlaced::Failed:
            result.EventsError = "Cannot rename \"" + PathText(result.EventsPath) + "\" to \"" +
                                 PathText(final) + "\": " + reason;
            break;
        }
    }
}
